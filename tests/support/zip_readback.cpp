/*
 * Runs a Python script over an archive and turns its JSON answer into a ZipReadback. The script is
 * written to the temporary folder, started through the shell with the archive's path, and removed
 * once its output has been read. Failures inside Python come back as JSON too, so the caller finds
 * every outcome in ok and error. A separate helper runs any shell command and returns its text.
 */
#include "zip_readback.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "temp_home.h"

namespace tessary::test {

namespace {

// Prints one JSON object in either case. Contents travel as hex because JSON text cannot carry
// arbitrary bytes; size and digest cover the full entry even where the contents are left out. The
// loop over the extra field steps by 4 header bytes plus the stated length, and tag 1 marks ZIP64.
constexpr const char* SCRIPT = R"PY(
import hashlib, json, struct, sys, zipfile
try:
    out = []
    with zipfile.ZipFile(sys.argv[1]) as z:
        for i in z.infolist():
            size = 0
            data = bytearray()
            digest = hashlib.sha256()
            with z.open(i) as f:  # zipfile checks the CRC at the end of each entry
                while True:
                    chunk = f.read(1 << 20)
                    if not chunk:
                        break
                    size += len(chunk)
                    digest.update(chunk)
                    if size < (1 << 20):
                        data += chunk
            extra, zip64, pos = i.extra, False, 0
            while pos + 4 <= len(extra):
                tag, length = struct.unpack('<HH', extra[pos:pos + 4])
                zip64 = zip64 or tag == 1
                pos += 4 + length
            out.append({'name': i.filename, 'mode': i.external_attr >> 16, 'date_time': list(i.date_time),
                        'method': i.compress_type, 'size': size, 'zip64': zip64, 'sha256': digest.hexdigest(),
                        'data': bytes(data).hex() if size < (1 << 20) else ''})
    print(json.dumps({'ok': True, 'entries': out}))
except Exception as e:
    print(json.dumps({'ok': False, 'error': type(e).__name__ + ': ' + str(e)}))
)PY";

// Takes two digits at a time: "4a6f" gives "Jo".
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose gives the wait status, not the bare exit code: a command that exits with 1 is shown as
  // 256.
  const int status = ::pclose(pipe);
  if (status != 0) out += "\n(exit " + std::to_string(status) + ")";
  return out;
}

ZipReadback read_back_zip(const std::filesystem::path& archive) {
  ZipReadback result;
  // The process id keeps test processes that run side by side from overwriting each other's
  // script.
  const auto script = std::filesystem::temp_directory_path() / ("zip_readback_" + std::to_string(::getpid()) + ".py");
  write_file(script, SCRIPT);
  const std::string command = "python3 '" + script.string() + "' '" + archive.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.error = "cannot run python3";
    return result;
  }
  std::string text;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  ::pclose(pipe);
  std::filesystem::remove(script);
  // With exceptions off, unreadable or empty output gives a discarded value, which the object
  // check below catches.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    result.error = "no answer from the reader: " + text;
    return result;
  }
  result.ok = doc.value("ok", false);
  result.error = doc.value("error", "");
  // A failure answer has no "entries", so the empty default leaves the list empty.
  for (const auto& e : doc.value("entries", nlohmann::json::array())) {
    ZipEntryInfo info;
    info.name = e["name"];
    info.mode = e["mode"];
    for (std::size_t k = 0; k < 6; ++k) info.date_time[k] = e["date_time"][k];
    info.method = e["method"];
    info.size = e["size"];
    info.zip64 = e["zip64"];
    info.data = unhex(e["data"]);
    info.sha256 = e["sha256"];
    result.entries.push_back(std::move(info));
  }
  return result;
}

ZipReadback read_back_zip_bytes(const std::string& bytes, const std::filesystem::path& scratch) {
  write_file(scratch, bytes);
  return read_back_zip(scratch);
}

}  // namespace tessary::test
