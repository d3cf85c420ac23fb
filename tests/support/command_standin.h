#pragma once
// Recording stand-ins for external programs (powershell, net, gio, ...): small scripts put first on PATH that
// record each call's argument vector and environment and answer what the test queued. A call of an elevated
// batch file (TSY_TARGET naming a .bat) also keeps a copy of the batch file and the mode of its folder, and an
// answer may write the batch's result file or touch the shortcut file named by TSY_LNK, as the real run would.
// A call given a Debian package (an absolute path ending in ".deb") keeps a copy of it and the mode and owner of
// its folder, as they were during the call.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_home.h"

namespace tessary::test {

struct StandInAnswer {
  std::string out;
  std::string err;
  int code = 0;
  std::string match;                        // used only for a call whose arguments contain this text
  bool keep = false;                        // answers every matching call, not only the next one
  std::optional<std::string> batch_result;  // written to the batch line's "> \"...\"" target
  bool touch_lnk = false;                   // creates the file named by TSY_LNK
};

struct StandInFile {
  std::string bytes;
  std::string mode;  // octal, e.g. "600"
};

struct StandInCall {
  std::string program;
  std::vector<std::string> argv;  // after the program name
  std::map<std::string, std::string> env;
  std::map<std::size_t, StandInFile> files;   // argv index → the file that argument named, as it was then
  std::optional<std::string> batch;           // the batch file's bytes when the call ran one
  std::optional<std::string> batch_path;      // its path
  std::optional<std::string> batch_dir_mode;  // octal mode of its folder, e.g. "700"
  std::optional<std::string> deb;             // the package's bytes when the call was given one
  std::optional<std::string> deb_path;        // its path
  std::optional<std::string> deb_dir;         // mode and owner of its folder, e.g. "700 root"
  std::string env_or(const std::string& name, const std::string& fallback = "") const {
    const auto it = env.find(name);
    return it == env.end() ? fallback : it->second;
  }
};

class CommandStandIn {
 public:
  // Makes the stand-ins for `programs` the only programs on PATH until `home` ends. A call with no queued answer exits 1
  // and prints nothing.
  CommandStandIn(TempHome& home, const std::vector<std::string>& programs);

  void answer(const std::string& program, const StandInAnswer& a);
  std::vector<StandInCall> calls() const;
  std::vector<StandInCall> calls_of(const std::string& program) const;
  // The program is no longer found (its start fails).
  void remove(const std::string& program);
  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path bin_;
  int answers_ = 0;
};

}  // namespace tessary::test
