/*
 * Answers the node's general API requests: status and device facts, settings, rename, the folder
 * picker, the installer download and saving one of this server's own paths to disk. The handlers
 * read settings and account state through the config and auth modules; the state kept here is the
 * node facts, which set_node_facts stores under a lock and a handler copies before use. A save
 * checks the path and the file name, fetches the path over loopback, feeds the body to a
 * SaveTarget piece by piece and calls finish after a 2xx answer. If it stops earlier, the target's
 * destructor clears what was left on disk.
 */
#include "app/handlers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "access/callers.h"
#include "app/records.h"
#include "auth/account_client.h"
#include "auth/account_session.h"
#include "auth/device_credentials.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "discovery/local_address.h"
#include "platform/dialogs.h"
#include "server/error_response.h"
#include "server/file_body.h"
#include "server/shared_records.h"
#include "server/unique_path.h"
#include "util/encoding.h"
#include "util/http_client.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::app {

using namespace server;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Facts owned by other modules.

std::mutex facts_lock;
// Guarded by facts_lock. A member may be an empty function; the three helpers below test for that
// and use a default.
NodeFacts node_facts;

// Copies the facts under the lock, so the functions in them run after it is released and a slow
// address lookup holds up neither set_node_facts nor another request.
NodeFacts current_facts() {
  std::lock_guard guard(facts_lock);
  return node_facts;
}

std::string lan_address(const NodeFacts& facts) {
  return facts.local_lan_address ? facts.local_lan_address() : discovery::local_lan_address();
}

// Works from a snapshot the caller has already read; in handle_status it is the one that supplies
// the other settings of the same answer.
std::optional<std::string> vpn_address(const NodeFacts& facts, const config::SettingsSnapshot& settings) {
  return facts.detect_vpn_address ? facts.detect_vpn_address(settings.vpn_ip()) : settings.vpn_ip();
}

std::size_t device_node_count(const NodeFacts& facts) {
  return facts.device_node_count ? facts.device_node_count() : 1;
}

// An absent value becomes JSON null, so the key stays in the answer; an empty string stays an
// empty string.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A POSIX path may hold bytes that are not UTF-8, and nlohmann::json by default throws when it
// dumps such a string.
std::string path_text(const fs::path& p) { return util::to_valid_utf8(p.native()); }

// Takes the number as an argument, so callers read errno right after the failed call, before
// another call can change it.
std::string os_error(int err) { return std::generic_category().message(err); }

// ---------------------------------------------------------------------------------------------------------------
// Save from URL.

constexpr std::chrono::seconds SAVE_TIMEOUT{300};
// Error answers of this server are small; a body is kept in memory up to this size, so a refused fetch
// touches nothing on disk. Anything longer goes to the temporary file as it arrives.
constexpr std::size_t SAVE_MEMORY_LIMIT = 1u << 20;

// For URLs, where a space or line break would end the target inside the request line. The loop
// variable is unsigned so that UTF-8 bytes of 0x80 and above do not turn negative and count as
// control characters.
bool has_control_or_blank(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

// For file names: unlike the URL test, it lets the space (0x20) through.
bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The last plain name of `filename`, folders and parent steps in front of it dropped (either separator);
// none when it is empty or ".", ends in "..", or is only a root or a drive.
std::optional<std::string> plain_file_name(std::string_view filename) {
  std::string_view rest = filename;
  // A drive prefix goes first, with or without a separator after it: "C:a.txt" and "C:\a.txt" both
  // give "a.txt".
  if (rest.size() >= 2 && rest[1] == ':' && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')))
    rest.remove_prefix(2);
  std::string_view last;
  // Keeps the last part that is neither empty nor ".", so "docs/a.txt/" and "docs/a.txt/." both
  // give "a.txt". A ".." is remembered like a name: "x/../b" gives "b", while "x/.." ends on ".."
  // and is refused below.
  while (!rest.empty()) {
    const auto sep = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, sep);
    if (!part.empty() && part != ".") last = part;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

// The download folder side of one save: the body arrives in pieces, first into memory and past the limit into
// an exclusive temporary file in the target folder, which is finally moved to a free name without ever
// replacing a file. Whatever is left unfinished (temporary file, folders created for it) goes away with it.
class SaveTarget {
 public:
  // Touches nothing on disk; the folder and the temporary file are made when the body outgrows the
  // memory limit, or in finish.
  explicit SaveTarget(fs::path folder) : folder_(std::move(folder)) {}
  // A copy would delete the same temporary file and folders a second time, and the fetch callback
  // holds a reference to this one object.
  SaveTarget(const SaveTarget&) = delete;
  SaveTarget& operator=(const SaveTarget&) = delete;

  // The temporary file must go before the folders, as rmdir removes only empty ones. created_
  // lists parents first, so it is walked backwards; a folder that something else has put a file
  // into meanwhile simply stays.
  ~SaveTarget() {
    file_fd_.reset();
    if (!temp_name_.empty() && dir_fd_) ::unlinkat(dir_fd_.get(), temp_name_.c_str(), 0);
    if (!kept_)
      for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  }

  // Lets handle_save tell a transfer that broke midway ("read failed") from one that never
  // delivered a piece ("fetch failed").
  bool got_body() const { return got_body_; }
  const std::optional<HttpResponse>& failure() const { return failure_; }

  // The body sink: false stops the transfer (the failure is kept).
  bool accept(std::string_view chunk) {
    got_body_ = true;
    if (!file_fd_) {
      // The piece is appended before the size is tested, so flush_buffer writes it along with the
      // rest. A body of exactly 1,048,576 bytes stays in memory; one byte more opens the file.
      buffer_.append(chunk);
      if (buffer_.size() <= SAVE_MEMORY_LIMIT) return true;
      if (!open_temp()) return false;
      return flush_buffer();
    }
    return write_all(chunk);
  }

  // After a complete 2xx answer: writes what is left and gives the file its name. The written path, or the
  // error answer.
  Result<fs::path, HttpResponse> finish(const std::string& name) {
    // No file yet means the body fitted in memory or was empty; an empty body still ends as an
    // empty file.
    if (!file_fd_ && (!open_temp() || !flush_buffer())) return *failure_;
    // The data is synced before the rename, so the final name does not appear for content that
    // failed to reach the disk.
    if (::fsync(file_fd_.get()) != 0) return fail(500, "write failed: " + os_error(errno));
    // close can report a late write error, so its result counts. release gives up ownership first,
    // or the destructor would close the same descriptor number again.
    if (::close(file_fd_.release()) != 0) return fail(500, "write failed: " + os_error(errno));

    auto chosen = util::rename_to_free_name(dir_fd_.get(), temp_name_, dir_fd_.get(), name, false);
    if (chosen) return placed(*chosen);
    // file_exists here means that no free name was found, which is a conflict for the caller (409)
    // and not a disk failure (500).
    if (chosen.error() != std::errc::file_exists) return fail(500, "write failed: " + os_error(chosen.error().value()));
    return fail(409, fmt::format("No free file name for {} in the download folder", name));
  }

 private:
  // Once the file has its final name, clearing temp_name_ and setting kept_ turns off both
  // clean-ups in the destructor.
  fs::path placed(const std::string& candidate) {
    temp_name_.clear();
    kept_ = true;
    return folder_ / candidate;
  }

  // Stores the answer as well as returning it: the steps that return bool drop the result, and
  // their callers read it from failure_.
  HttpResponse fail(std::uint16_t status, const std::string& text) {
    failure_ = error_response(status, text);
    return *failure_;
  }

  // Creates the folder with its missing parents, remembering which ones this save made.
  bool create_folder() {
    std::vector<fs::path> missing;
    // Climbs from the target to the nearest existing ancestor. For /a/b/c where only /a exists,
    // missing becomes /a/b/c, /a/b, and the second loop creates them in reverse, parent first.
    for (fs::path p = folder_; !p.empty();) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          fail(500, "cannot create folder: " + os_error(ENOTDIR));
          return false;
        }
        break;
      }
      if (errno != ENOENT) {
        fail(500, "cannot create folder: " + os_error(errno));
        return false;
      }
      missing.push_back(p);
      const fs::path parent = p.parent_path();
      // The parent of "/" is "/" itself; without this test the climb would not end there.
      if (parent == p) break;
      p = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) == 0) {
        // Only folders made by this call are recorded. With EEXIST another process was faster, and
        // its folder must survive a failed save.
        created_.push_back(*it);
      } else if (errno != EEXIST) {
        fail(500, "cannot create folder: " + os_error(errno));
        return false;
      }
    }
    return true;
  }

  bool open_temp() {
    if (!create_folder()) return false;
    // The temporary file, the rename and the clean-up all go through this descriptor, so they act
    // on the same folder even if its path is renamed during the download.
    dir_fd_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd_) {
      fail(500, "cannot create folder: " + os_error(errno));
      return false;
    }
    // O_EXCL refuses a name that is already taken, and just that error leads to another random
    // name, eight tries in all; other errors end the loop at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = ".tessary-save-" + util::random_hex(8) + ".part";
      file_fd_.reset(::openat(dir_fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file_fd_) {
        temp_name_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) break;
    }
    fail(500, "write failed: " + os_error(errno));
    return false;
  }

  // Needs an open file. The buffer's memory is given up as well, since the rest of a long body
  // goes straight to disk.
  bool flush_buffer() {
    const bool ok = write_all(buffer_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    return ok;
  }

  // write may take fewer bytes than offered: if it takes 4 of 10, the loop goes on with the
  // remaining 6. A call interrupted by a signal is repeated.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(file_fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(500, "write failed: " + os_error(errno));
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  fs::path folder_;
  // Folders made by this save, parents before children; the destructor depends on that order.
  std::vector<fs::path> created_;
  std::string buffer_;
  // Empty while there is no temporary file to delete: before open_temp succeeds and after the
  // rename.
  std::string temp_name_;
  util::UniqueFd dir_fd_;
  // Holding a descriptor is what switches accept from memory to disk.
  util::UniqueFd file_fd_;
  bool got_body_ = false;
  bool kept_ = false;
  // The last failure; handle_save reads it once the transfer has stopped.
  std::optional<HttpResponse> failure_;
};

// ---------------------------------------------------------------------------------------------------------------
// Installer download.

constexpr const char* INSTALLER_FALLBACK_NAME = "Tessary_Installer";
constexpr std::size_t INSTALLER_CHUNK = 256 * 1024;

// The name as it can stand between the quotes of a Content-Disposition value.
std::string disposition_name(const fs::path& path) {
  const std::string raw = util::to_valid_utf8(path.filename().native());
  std::string name;
  // Quotes, backslashes and control characters could end or split the header value, so they are
  // dropped: My "App".exe becomes My App.exe. If nothing usable is left, the fallback name is
  // sent.
  for (unsigned char c : raw)
    if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7F) name.push_back(static_cast<char>(c));
  if (name.empty() || name == "." || name == "..") return INSTALLER_FALLBACK_NAME;
  return name;
}

// Shared by the unset variable, the path that cannot be opened and the path that is not a regular
// file.
HttpResponse no_installer() {
  return json_response(
      json{{"detail",
            "Build an installer with the desktop shell's build command, then set TESSARY_INSTALLER to its path."},
           {"error", "No installer available"}},
      404);
}

}  // namespace

// Replaces the whole set; a request already running keeps the copy it took.
void set_node_facts(NodeFacts facts) {
  std::lock_guard guard(facts_lock);
  node_facts = std::move(facts);
}

// ---------------------------------------------------------------------------------------------------------------
// Status and device information.

HttpResponse handle_status(RequestContext& ctx) {
  const NodeFacts facts = current_facts();
  const bool is_loopback = access::is_own_device_caller(ctx.request, ctx.server_port);
  // One look at each state file: the session, its account's device login and the settings.
  const auto session = auth::load_account_session();
  // The login flag follows the session and not the email, so a session without an account key is
  // reported as logged in with a null account_email.
  const auto email = auth::account_key(session);
  const bool logged_in = session.has_value();
  const auto creds = email ? auth::load_device_credentials(*email) : std::nullopt;
  const auto settings = config::read_settings();
  // The cached name comes first; handle_device_update fills it after a successful rename, so the
  // new name shows here.
  const std::string device_name = auth::cached_effective_name().value_or(settings.effective_device_name());
  const std::string device_id = config::local_device_id();

  json status;
  status["account_email"] = text_or_null(email);
  status["account_logged_in"] = logged_in;
  status["default_folder"] = "Default";
  status["device_id"] = device_id;
  status["device_lock_enabled"] = settings.device_lock_enabled();
  status["device_login_onboarded"] = settings.device_login_onboarded();
  status["device_name"] = device_name;
  status["discoverable"] = settings.discoverable();
  status["has_device_credentials"] = creds.has_value() && creds->is_complete();
  status["ip_address"] = lan_address(facts);
  status["is_loopback"] = is_loopback;
  status["platform"] = "Windows";
  status["self_node_id"] = device_id;
  status["vpn_ip"] = text_or_null(vpn_address(facts, settings));
  return json_response(status);
}

HttpResponse handle_device_info(RequestContext& ctx) {
  const NodeFacts facts = current_facts();
  json info;
  info["device_id"] = config::local_device_id();
  info["device_name"] = config::effective_device_name();
  info["hostname"] = config::host_name();
  info["ip_address"] = lan_address(facts);
  info["port"] = config::server_port();
  info["network_size"] = device_node_count(facts);
  info["platform_type"] = "Windows";
  info["server"] = "Tessary - Distributed Network";
  info["version"] = "2.0.4";
  return json_response(info);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings.

json build_settings_view() {
  // Used for both reading and updating. An unset address gives "" in vpn_ip, but a missing
  // detected address gives null in vpn_detected.
  json view;
  view["download_dir"] = path_text(config::effective_download_dir());
  view["accept_incoming"] = config::accepts_incoming();
  view["accept_backups"] = config::accepts_backups();
  view["vpn_ip"] = config::vpn_ip_setting().value_or("");
  view["vpn_detected"] = text_or_null(vpn_address(current_facts(), config::read_settings()));
  return view;
}

HttpResponse handle_get_settings(RequestContext& ctx) { return json_response(build_settings_view()); }

HttpResponse handle_update_settings(RequestContext& ctx) {
  // Each test asks whether the member was sent, not what it holds: accept_incoming set to false is
  // stored, while a missing member leaves its setting alone.
  const auto& body = ctx.body_as<SettingsBody>();
  // In order; the first failure ends the request and the changes before it stay.
  if (body.download_dir)
    if (auto r = config::set_download_dir(*body.download_dir); !r) return error_response(400, r.error());
  if (body.accept_incoming)
    if (auto r = config::set_accept_incoming(*body.accept_incoming); !r) return error_response(400, r.error());
  if (body.accept_backups)
    if (auto r = config::set_accept_backups(*body.accept_backups); !r) return error_response(400, r.error());
  if (body.vpn_ip)
    if (auto r = config::set_vpn_ip(*body.vpn_ip); !r) return error_response(400, r.error());
  // Reads the settings again, so the answer shows what is in force after the setters.
  return json_response(build_settings_view());
}

HttpResponse handle_set_discoverable(RequestContext& ctx) {
  const bool enabled = ctx.body_as<EnabledBody>().enabled;
  if (auto r = config::set_discoverable(enabled); !r) return error_response(400, r.error());
  return json_response(json{{"discoverable", enabled}, {"status", "success"}});
}

// ---------------------------------------------------------------------------------------------------------------
// Device rename.

HttpResponse handle_device_update(RequestContext& ctx) {
  const auto& body = ctx.body_as<json>();
  // A body that is no object, a missing device_name and one that is no string all leave this empty
  // and share the 400 answer below.
  std::string requested;
  if (body.is_object())
    if (const auto it = body.find("device_name"); it != body.end() && it->is_string())
      requested = it->get<std::string>();
  const std::string name = util::trim_unicode_copy(requested);
  if (name.empty()) return error_response(400, "Device name cannot be empty");

  // Fetched after the name check, so a blank name gets its 400 even when nobody is logged in.
  const auto token = auth::account_access_token();
  if (!token) return error_response(502, "Not logged in");

  util::HttpRequest request = auth::account_http_client();
  request.method = "PATCH";
  request.url = fmt::format("{}/api/devices/{}/name", config::account_server_url(),
                            util::percent_encode_segment(config::local_device_id()));
  request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  // The replace handler turns invalid UTF-8 in the name into replacement characters; the default
  // would throw.
  request.body = json{{"display_name", name}}.dump(-1, ' ', false, json::error_handler_t::replace);
  request.max_response_bytes = 1u << 20;

  const auto response = util::http_request(request);
  if (!response) return error_response(502, response.error());
  if (response->status < 200 || response->status > 299)
    return error_response(502, fmt::format("rename failed (HTTP {})", response->status));

  // Cached only after a 2xx answer, so a refused rename leaves the name in handle_status as it
  // was.
  auth::set_cached_effective_name(name);
  return json_response(json{{"device_name", name}, {"status", "success"}});
}

// ---------------------------------------------------------------------------------------------------------------
// Save from URL.

// The fetch below comes from this device itself, so it must not reach what only this device may read: the
// account token and the save operation itself. Judged on the path as the router would see it (decoded, dot
// segments and repeated slashes resolved, any case).
bool is_forbidden_save_target(std::string_view url) {
  // The query and fragment are cut off before decoding, so an encoded question mark stays part of
  // the path. "/API//x/../%61uth/me?y=1" becomes "/api//x/../auth/me", keeps api, auth, me and is
  // refused.
  std::string path = util::percent_decode(url.substr(0, url.find_first_of("?#")));
  for (char& c : path) c = static_cast<char>(c == '\\' ? '/' : std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    // With no further slash the segment runs to the end, and pos then becomes size + 1, which ends
    // the loop.
    const auto slash = std::min(path.find('/', pos), path.size());
    const std::string segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    pos = slash + 1;
  }
  // Whole segments are compared, so "/api/authors" is not caught by the rule for "auth".
  return kept.size() >= 2 && kept[0] == "api" && (kept[1] == "auth" || kept[1] == "save");
}

HttpResponse handle_save(RequestContext& ctx) {
  const auto& body = ctx.body_as<SaveBody>();
  // Only a path of this server: nothing in it may name another host or break the request line.
  if (!body.url.starts_with('/') || has_control_or_blank(body.url))
    return error_response(400, "url must be a path on this server");
  if (is_forbidden_save_target(body.url)) return error_response(403, "That address cannot be saved");
  const auto name = plain_file_name(body.filename);
  if (!name || has_control(*name)) return error_response(400, "filename must end in a valid file name");

  const std::uint16_t port = ctx.server_port != 0 ? ctx.server_port : config::server_port();
  // Declared before the fetch, whose callback refers to it, so it outlives the request object.
  SaveTarget target(config::effective_download_dir());
  util::HttpRequest fetch;
  fetch.url = fmt::format("http://127.0.0.1:{}{}", port, body.url);
  fetch.timeout = SAVE_TIMEOUT;
  fetch.on_body = [&target](std::string_view chunk) { return target.accept(chunk); };

  const auto response = util::http_request(fetch);
  // Checked first: a false from accept also breaks off the transfer, and the disk error is the
  // real cause.
  if (target.failure()) return *target.failure();
  if (!response)
    return error_response(502, (target.got_body() ? "read failed: " : "fetch failed: ") + response.error());
  // An error page is not saved; if it was long enough to reach the disk, the target's destructor
  // removes it.
  if (response->status < 200 || response->status > 299) return error_response(502, "source returned an error");

  auto placed = target.finish(*name);
  if (!placed) return std::move(placed.error());
  // The name may differ from the requested one when that was taken, so the caller needs the path
  // that was really written.
  return json_response(json{{"path", path_text(*placed)}});
}

// ---------------------------------------------------------------------------------------------------------------
// Folder picker.

HttpResponse handle_pick_folder(RequestContext& ctx) {
  const auto& query = ctx.query_as<PickFolderQuery>();
  // A title of blanks alone counts as missing; any other is passed on untrimmed.
  const std::string title =
      query.title && !util::trim_unicode(*query.title).empty() ? *query.title : std::string("Choose a folder");
  std::optional<fs::path> chosen;
  try {
    chosen = platform::pick_folder_dialog(title, config::effective_download_dir());
  } catch (const std::exception&) {
    chosen.reset();  // a failed dialog answers like a cancelled one
  }
  return json_response(json{{"path", chosen ? json(path_text(*chosen)) : json(nullptr)}});
}

// ---------------------------------------------------------------------------------------------------------------
// Installer download.

HttpResponse handle_download_installer(RequestContext&) {
  const char* value = std::getenv("TESSARY_INSTALLER");
  if (value == nullptr || *value == '\0' || !util::is_valid_utf8(value)) return no_installer();
  const fs::path path(value);
  // Opened before it is examined, so the type check, the size and the bytes sent belong to the
  // same file even if the path is replaced meanwhile.
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return no_installer();

  HttpResponse r;
  r.status = 200;
  r.headers.set("content-type", "application/octet-stream");
  r.headers.set("content-disposition", fmt::format("attachment; filename=\"{}\"", disposition_name(path)));
  // The stream takes over the descriptor, because the body is sent after this function has
  // returned.
  auto stream = file_body(std::move(file), static_cast<std::uint64_t>(st.st_size), INSTALLER_CHUNK);
  r.stream = std::move(stream);
  return r;
}

}  // namespace tessary::app
