#pragma once
// A stand-in NetworkManager for one test: a private message bus (dbus-daemon) with the settings service of
// `tessary-nm-standin` on it, reached by the node through DBUS_SYSTEM_BUS_ADDRESS until the test's home ends.
// It holds one profile, "Home", at first; the test reads back every call it got and every profile it was asked
// to add.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.h"
#include "temp_home.h"

namespace tessary::test {

class NetworkManagerStandIn {
 public:
  enum class Mode {
    answers,  // adds what it is given
    refuses,  // turns every profile down with a bus error
    absent,   // the bus runs, but nothing owns NetworkManager's name
  };
  NetworkManagerStandIn(TempHome& home, Mode mode = Mode::answers);

  // Why the stand-in could not start (no dbus-daemon, ...); empty when it runs.
  const std::string& trouble() const { return trouble_; }
  // Every method call it received, in order, as "<member> <object path>".
  std::vector<std::string> calls() const;
  // Each profile it was asked to add: {"settings", "flags", "args"}, every value as {"type", "value"}.
  std::vector<nlohmann::json> additions() const;

  static constexpr const char* HOME_PATH = "/org/freedesktop/NetworkManager/Settings/1";

 private:
  std::vector<nlohmann::json> records() const;

  std::filesystem::path dir_;
  std::filesystem::path record_;
  std::string trouble_;
  std::optional<Helper> bus_;
  std::optional<Helper> service_;
};

}  // namespace tessary::test
