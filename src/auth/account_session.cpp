#include "auth/account_session.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "config/data_folders.h"
#include "config/settings.h"
#include "util/json_store.h"

namespace fs = std::filesystem;

namespace tessary::auth {

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

}  // namespace

fs::path account_session_path() { return config::app_data_dir() / ACCOUNT_SESSION_FILE; }

void ensure_app_data_dir() { util::ensure_private_dir(config::app_data_dir()); }

std::optional<TokenData> load_account_session() {
  const auto text = read_text(account_session_path());
  if (!text) return std::nullopt;
  return parse_account_session(*text);
}

Result<void> save_account_session(const TokenData& session) {
  ensure_app_data_dir();
  if (auto written = util::write_file_atomic(account_session_path(), session.to_text()); !written)
    return error("save token: " + written.error());
  return ok();
}

void delete_account_session() {
  std::error_code ec;
  fs::remove(account_session_path(), ec);
}

bool has_account_session() { return load_account_session().has_value(); }

std::optional<std::string> account_access_token() {
  auto session = load_account_session();
  if (!session || session->access_token.empty()) return std::nullopt;
  return std::move(session->access_token);
}

std::optional<std::string> account_key() {
  auto session = load_account_session();
  if (!session || !session->email || session->email->empty()) return std::nullopt;
  return std::move(session->email);
}

AccountSummary account_summary() {
  const auto session = load_account_session();
  AccountSummary summary;
  summary.device_id = config::local_device_id();
  summary.server_url = config::account_server_url();
  if (session) {
    summary.email = session->email;
    summary.user_id = session->user_id;
  }
  summary.logged_in = session.has_value();
  return summary;
}

std::uint64_t unix_time_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string account_folder_name(std::string_view account_key) {
  std::string name = "TSY_";
  for (const char c : account_key) {
    const auto byte = static_cast<unsigned char>(c);
    name += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) ? '_' : c;
  }
  return name;
}

}  // namespace tessary::auth
