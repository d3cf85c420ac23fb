/*
 * Calls the app's HTTP handlers directly, without a listening node, and checks the replies and
 * what they leave on disk. The base fixture fixes the host name, network adapter and node facts so
 * that replies can be compared whole, and its call() applies the caller check of the handler's
 * route before running it. Account requests go to a local stub, and saves fetch from a small
 * server on 127.0.0.1. The replaced sources, the cached device name and the session tokens outlive
 * a single test, so TearDown resets them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "access/callers.h"
#include "account_stub.h"
#include "app/handlers.h"
#include "app/records.h"
#include "app/routes.h"
#include "auth/account_client.h"
#include "auth/account_session.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "lib/error_reports.h"
#include "platform/dialogs.h"
#include "platform/system.h"
#include "server/query_records.h"
#include "server/shared_records.h"
#include "server/unique_path.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;
using server::HttpRequest;
using server::HttpResponse;

namespace {

constexpr std::uint16_t PORT = 8080;
// The host name and the adapter's hardware address, joined by an underscore, exactly as SetUp
// provides them; changing either there changes this identity.
const std::string DEVICE_ID = "testhost_02:00:00:00:00:01";

// Both the peer address and the Host header name the loopback address, which together make the
// caller this device's own window. The handler is handed to call() directly, so method and target
// do not select it.
HttpRequest own_ui_request(std::uint16_t port = PORT) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/";
  r.peer = {"127.0.0.1", 50000};
  r.headers.add("Host", "127.0.0.1:" + std::to_string(port));
  r.body = std::make_shared<server::StringBody>("");
  return r;
}

HttpRequest other_computer_request(std::uint16_t port = PORT) {
  HttpRequest r = own_ui_request(port);
  r.peer = {"192.168.1.20", 50000};
  // Replaces the loopback Host instead of adding a second one, so the request looks like one sent
  // to this device's network address.
  r.headers.set("Host", "192.168.1.50:" + std::to_string(port));
  return r;
}

// A port on 127.0.0.1 that nothing listens on: bound by the system, then released.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system to pick a free one; getsockname then reads back
  // which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // The socket address holds the port in network byte order, so it has to be converted before use
  // in a URL.
  return ntohs(addr.sin_port);
}

// Waits until every error report has been delivered or given up (they travel on threads of their own).
void settle_reports() {
  // Gives up after 1000 rounds of 10 ms, about ten seconds, and then returns even if reports are
  // still under way; the checks after it would show that.
  for (int i = 0; i < 1000 && lib::reports_in_flight() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A body that is not JSON makes the parser throw, which fails the running test.
json body_of(const HttpResponse& r) { return json::parse(r.body); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // The directory iterator gives no fixed order, so sorting makes the lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the whole content of a reply, whether it is held in the body or written in chunks by a
// stream.
std::string streamed(const HttpResponse& r) {
  if (!r.stream) return r.body;
  std::string out;
  EXPECT_TRUE(r.stream->write([&](std::string_view chunk) {
    out.append(chunk);
    return true;
  }));
  // The length is optional; when a stream announces one, it has to equal the bytes actually
  // written.
  if (r.stream->length) {
    EXPECT_EQ(*r.stream->length, out.size());
  }
  return out;
}

// Common ground for the handler tests: a temporary home, a fresh ApiState and the app's own route
// table, so the caller rules under test are those of the real routes.
class ServerHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_host_name_source([] { return std::string("testhost"); });
    platform::set_adapter_source([] {
      return std::vector<platform::NetworkAdapter>{
          {"eth0", {0x02, 0, 0, 0, 0, 0x01}, {"192.168.1.50"}, {}, true, false}};
    });
    // The address and the count of three come back in the replies as ip_address and network_size.
    app::set_node_facts({[] { return std::string("192.168.1.50"); }, {}, [] { return std::size_t{3}; }});
  }
  void TearDown() override {
    platform::set_host_name_source({});
    platform::set_adapter_source({});
    platform::set_folder_dialog_source({});
    app::set_node_facts({});
    // A successful rename leaves its name in this cache, where the next test's status would pick
    // it up.
    auth::set_cached_effective_name(std::nullopt);
    access::clear_ui_session_tokens();
  }

  // Runs a handler as the router would. Body and query travel as std::any, so a test must pass the
  // very type the handler expects, such as app::SettingsBody or parsed JSON. The port goes into
  // the context separately from the Host header, and a test that changes one usually has to change
  // the other.
  HttpResponse call(const server::Handler& handler, const HttpRequest& request, std::any body = {}, std::any query = {},
                    std::uint16_t port = PORT) {
    server::RequestContext ctx{request, state, port, {}, std::move(query), std::move(body)};
    // The caller policy of the handler's route, as the router applies it.
    using Function = HttpResponse (*)(server::RequestContext&);
    // std::function cannot be compared directly, so the plain function pointers inside are
    // compared. target() returns null when something else is stored, and such a row is skipped.
    // The first row with the same function decides; a handler found in no row runs without a
    // caller check.
    for (const auto& route : routes) {
      const Function* in_row = route.handler.target<Function>();
      const Function* called = handler.target<Function>();
      if (in_row == nullptr || called == nullptr || *in_row != *called) continue;
      // A refusal ends the call here, so a refused handler has not run at all and can have left no
      // side effects.
      if (auto refusal = app::check_caller(route, ctx)) return std::move(*refusal);
      break;
    }
    return handler(ctx);
  }

  // Takes raw text rather than fields, so that broken and incomplete session files can be written
  // too.
  void sign_in(const std::string& session_text) { test::write_file(auth::account_session_path(), session_text); }
  void sign_in_as(const std::string& email, const std::string& token = "acc-token-1") {
    sign_in(json{{"access_token", token}, {"email", email}, {"token_type", "bearer"}}.dump());
  }

  // Declared first in the base class, so it is ready before the members after it and before those
  // of derived fixtures, one of which builds a path from it.
  test::TempHome home;
  server::ApiState state;
  const std::vector<server::Route> routes = app::route_table();
};

// ---------------------------------------------------------------------------------------------------------------
// Status and device information.

TEST_F(ServerHandlers, StatusWithoutAccountHasEveryKeyInOrder) {
  const auto r = call(app::handle_status, own_ui_request());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // Comparing parsed objects ignores the order of keys, so the raw text is checked at both ends as
  // well.
  EXPECT_THAT(r.body, ::testing::StartsWith("{\"account_email\":null,"));
  EXPECT_THAT(r.body, ::testing::EndsWith(",\"vpn_ip\":null}"));
  const json expected = {{"account_email", nullptr},
                         {"account_logged_in", false},
                         {"default_folder", "Default"},
                         {"device_id", DEVICE_ID},
                         {"device_lock_enabled", false},
                         {"device_login_onboarded", false},
                         {"device_name", "testhost"},
                         {"discoverable", true},
                         {"has_device_credentials", false},
                         {"ip_address", "192.168.1.50"},
                         {"is_loopback", true},
                         {"platform", "Windows"},
                         {"self_node_id", DEVICE_ID},
                         {"vpn_ip", nullptr}};
  EXPECT_EQ(body_of(r), expected);
}

// A session counts as signed in when it parses and has a non-empty access_token; a repeated token
// or an expires_in of the wrong type discards it whole. An empty e-mail is reported as null but
// does not sign the user out. Credentials count with a user name, a hash or non-empty plain
// password, and an account_email.
TEST_F(ServerHandlers, StatusReadsSessionAndCredentialsFiles) {
  const std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaA";
  struct Case {
    std::string name, session, credentials;
    bool logged_in;
    json email;
    bool has_credentials;
  };
  const std::vector<Case> cases = {
      {"hashed credentials", R"({"access_token":"t","email":"a@b.c"})",
       json{{"username", "admin"}, {"password_hash", hash}, {"account_email", "a@b.c"}}.dump(), true, "a@b.c", true},
      {"older plain password", R"({"access_token":"t","email":"a@b.c","extra":1})",
       R"({"username":"admin","password":"pw","account_email":"a@b.c"})", true, "a@b.c", true},
      {"empty plain password", R"({"access_token":"t","email":"a@b.c"})",
       R"({"username":"admin","password":"","account_email":"a@b.c"})", true, "a@b.c", false},
      {"empty username", R"({"access_token":"t","email":"a@b.c"})",
       json{{"username", ""}, {"password_hash", hash}, {"account_email", "a@b.c"}}.dump(), true, "a@b.c", false},
      {"credentials without account_email", R"({"access_token":"t","email":"a@b.c"})",
       R"({"username":"admin","password":"pw"})", true, "a@b.c", false},
      {"credentials not JSON", R"({"access_token":"t","email":"a@b.c"})", "{oops", true, "a@b.c", false},
      {"empty e-mail", R"({"access_token":"t","email":""})", "", true, nullptr, false},
      {"null e-mail", R"({"access_token":"t","email":null,"expires_in":-5})", "", true, nullptr, false},
      {"empty token", R"({"access_token":"","email":"a@b.c"})", "", false, nullptr, false},
      {"token given twice", R"({"access_token":"t","access_token":"u","email":"a@b.c"})", "", false, nullptr, false},
      {"expires_in of the wrong type", R"({"access_token":"t","email":"a@b.c","expires_in":"soon"})", "", false,
       nullptr, false},
      {"no token", R"({"email":"a@b.c"})", "", false, nullptr, false},
      {"not JSON", "not json", "", false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the data folder so that a credentials file from the case before cannot make this one
    // pass.
    fs::remove_all(config::data_dir());
    sign_in(c.session);
    // Empty text means that no credentials file exists, which is a different case from a file that
    // cannot be parsed.
    if (!c.credentials.empty()) test::write_file(config::device_credentials_path("a@b.c"), c.credentials);
    const json status = body_of(call(app::handle_status, own_ui_request()));
    EXPECT_EQ(status["account_logged_in"], c.logged_in);
    EXPECT_EQ(status["account_email"], c.email);
    EXPECT_EQ(status["has_device_credentials"], c.has_credentials);
  }
}

TEST_F(ServerHandlers, StatusLoopbackFlagFollowsTheCaller) {
  struct Case {
    std::string name, ip, host;
    std::optional<std::string> origin;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"own window", "127.0.0.1", "127.0.0.1:8080", std::nullopt, true},
      {"any 127/8 address", "127.0.0.5", "localhost:8080", std::nullopt, true},
      {"IPv6 loopback", "::1", "[::1]:8080", "http://[::1]:8080", true},
      {"IPv4-mapped loopback", "::ffff:127.0.0.1", "127.0.0.1:8080", std::nullopt, false},
      {"another computer", "192.168.1.20", "192.168.1.50:8080", std::nullopt, false},
      {"page of another site", "127.0.0.1", "127.0.0.1:8080", "http://evil.example", false},
      {"rebound host name", "127.0.0.1", "evil.example:8080", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = own_ui_request();
    r.peer.ip = c.ip;
    r.headers.set("Host", c.host);
    if (c.origin) r.headers.set("Origin", *c.origin);
    const auto response = call(app::handle_status, r);
    ASSERT_EQ(response.status, 200);  // open to every caller
    const json status = body_of(response);
    // The key set is the same for every caller in the table; only the value of the flag differs.
    EXPECT_EQ(status.size(), 14u);
    EXPECT_EQ(status["is_loopback"], c.loopback);
  }
}

TEST_F(ServerHandlers, StatusSettingsFlagsAndVpnAddress) {
  struct Case {
    std::string settings;
    bool discoverable, lock, onboarded;
    json vpn;
  };
  const std::vector<Case> cases = {
      {R"({"discoverable":"no"})", true, false, false, nullptr},
      {R"({"discoverable":false,"device_lock_enabled":true})", false, true, false, nullptr},
      {R"({"device_login_onboarded":true,"device_lock_enabled":1,"vpn_ip":" 10.8.0.2 "})", true, false, true,
       "10.8.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // The file is rewritten behind the app's back between requests, so this also requires status
    // to notice a changed file.
    test::write_file(config::settings_path(), c.settings);
    const json status = body_of(call(app::handle_status, own_ui_request()));
    EXPECT_EQ(status["discoverable"], c.discoverable);
    EXPECT_EQ(status["device_lock_enabled"], c.lock);
    EXPECT_EQ(status["device_login_onboarded"], c.onboarded);
    EXPECT_EQ(status["vpn_ip"], c.vpn);
  }
}

TEST_F(ServerHandlers, DeviceInfoReply) {
  // The reply takes its port from this setting, not from the 8080 that call() puts into the
  // context.
  home.set_env("TESSARY_PORT", "9123");
  test::write_file(config::settings_path(), R"({"device_name":"Studio PC"})");
  auth::set_cached_effective_name("Renamed");  // the override is the status's alone
  const auto r = call(app::handle_device_info, own_ui_request());
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, ::testing::StartsWith("{\"device_id\":"));
  EXPECT_THAT(r.body, ::testing::EndsWith(",\"version\":\"2.0.4\"}"));
  const json expected = {{"device_id", DEVICE_ID}, {"device_name", "Studio PC"},
                         {"hostname", "testhost"}, {"ip_address", "192.168.1.50"},
                         {"network_size", 3},      {"platform_type", "Windows"},
                         {"port", 9123},           {"server", "Tessary - Distributed Network"},
                         {"version", "2.0.4"}};
  EXPECT_EQ(body_of(r), expected);

  app::set_node_facts({});  // the defaults: this device alone, an address or the loopback fallback
  const json alone = body_of(call(app::handle_device_info, own_ui_request()));
  EXPECT_EQ(alone["network_size"], 1);
  EXPECT_FALSE(alone["ip_address"].get<std::string>().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Caller checks.

TEST_F(ServerHandlers, OtherComputersNeedASession) {
  test::AccountStub stub;
  home.set_env("AUTH_SERVER_URL", stub.base_url());
  sign_in_as("a@b.c");
  // Set by the dialog itself, so it would give away a picker that opened before the caller was
  // refused.
  bool dialog_shown = false;
  platform::set_folder_dialog_source([&](const std::string&, const fs::path&) {
    dialog_shown = true;
    return std::optional<fs::path>("/chosen");
  });
  // The bodies are valid ones, so a 403 can come only from the caller check and not from a
  // rejected argument.
  app::SettingsBody settings;
  settings.accept_incoming = true;
  server::EnabledBody enabled;
  enabled.enabled = false;
  app::SaveBody save;
  save.url = "/api/status";
  save.filename = "status.json";
  struct Case {
    std::string name;
    server::Handler handler;
    std::any body, query;
  };
  const std::vector<Case> cases = {
      {"device info", app::handle_device_info, {}, {}},
      {"get settings", app::handle_get_settings, {}, {}},
      {"update settings", app::handle_update_settings, settings, {}},
      {"discoverable", app::handle_set_discoverable, enabled, {}},
      {"rename", app::handle_device_update, json{{"device_name", "X"}}, {}},
      {"save", app::handle_save, save, {}},
      {"pick folder", app::handle_pick_folder, {}, app::PickFolderQuery{}},
      {"telemetry", app::handle_telemetry_error, json{{"message", "m"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = call(c.handler, other_computer_request(), c.body, c.query);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"Local access only"})");
  }
  // Error reports leave on other threads; without this wait, a report sent by mistake could arrive
  // after the stub was found empty.
  settle_reports();
  // No settings file means that neither the settings update nor the discoverable switch got as far
  // as writing.
  EXPECT_FALSE(fs::exists(config::settings_path()));
  EXPECT_FALSE(fs::exists(config::effective_download_dir()));
  EXPECT_FALSE(dialog_shown);
  EXPECT_TRUE(stub.requests().empty());  // neither a rename nor an error report

  // The same computer with a live session token is this device's user.
  access::add_ui_session_token("session-1");
  HttpRequest with_token = other_computer_request();
  with_token.headers.add("X-Session-Token", " session-1 ");
  EXPECT_EQ(call(app::handle_get_settings, with_token).status, 200);
  EXPECT_EQ(call(app::handle_device_info, with_token).status, 200);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings.

TEST_F(ServerHandlers, SettingsViewWithoutFile) {
  const auto r = call(app::handle_get_settings, own_ui_request());
  ASSERT_EQ(r.status, 200);
  // dump() writes sorted keys without blanks, so this compares the reply byte for byte.
  EXPECT_EQ(r.body, json({{"accept_backups", true},
                          {"accept_incoming", false},
                          {"download_dir", (home.path() / "home" / "Downloads").string()},
                          {"vpn_detected", nullptr},
                          {"vpn_ip", ""}})
                        .dump());
  // Reading the settings has to answer from defaults and must not create the file as a side
  // effect.
  EXPECT_FALSE(fs::exists(config::settings_path()));
}

TEST_F(ServerHandlers, UpdateSettingsAppliesMembersInOrder) {
  // An empty optional stands for a member the request leaves out, which has to keep its stored
  // value.
  struct Case {
    std::string name;
    std::optional<std::string> download_dir, vpn_ip;
    std::optional<bool> accept_incoming, accept_backups;
    int status;
    json expected;  // the reply: the view, or the error object
  };
  const std::string dl = (home.path() / "dl").string();
  const json defaults = {{"accept_backups", true},
                         {"accept_incoming", false},
                         {"download_dir", (home.path() / "home" / "Downloads").string()},
                         {"vpn_detected", nullptr},
                         {"vpn_ip", ""}};
  // Takes the view by value, so the changes land in a copy and the shared defaults stay as they
  // are for the next row.
  auto with = [](json view, const json& changes) {
    view.update(changes);
    return view;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, {}, 200, defaults},
      {"folder framed by blanks",
       "  " + dl + "  ",
       {},
       true,
       false,
       200,
       with(defaults, {{"download_dir", dl}, {"accept_incoming", true}, {"accept_backups", false}})},
      {"vpn address trimmed",
       {},
       " 10.8.0.2 ",
       {},
       {},
       200,
       with(defaults, {{"vpn_ip", "10.8.0.2"}, {"vpn_detected", "10.8.0.2"}})},
      {"blank folder stops the rest", " \t ", {}, {}, false, 400, {{"error", "Download folder cannot be empty"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's expected reply starts from the defaults, so settings stored by the row before
    // have to go.
    fs::remove_all(config::data_dir());
    app::SettingsBody body;
    body.download_dir = c.download_dir;
    body.accept_incoming = c.accept_incoming;
    body.accept_backups = c.accept_backups;
    body.vpn_ip = c.vpn_ip;
    const auto r = call(app::handle_update_settings, own_ui_request(), body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body_of(r), c.expected);
  }
  // The blank folder left accept_backups as it was.
  EXPECT_TRUE(config::accepts_backups());

  // A blank vpn_ip clears the address.
  ASSERT_TRUE(config::set_vpn_ip("10.8.0.2"));
  app::SettingsBody clear;
  clear.vpn_ip = "   ";
  // Blanks count as an empty address: vpn_ip becomes an empty string while vpn_detected becomes
  // null, as if none had been set.
  const json view = body_of(call(app::handle_update_settings, own_ui_request(), clear));
  EXPECT_EQ(view["vpn_ip"], "");
  EXPECT_EQ(view["vpn_detected"], nullptr);
}

TEST_F(ServerHandlers, SettingsWriteFailuresAnswer400) {
  // The data folder is a file, so no settings file can be written under it.
  test::write_file(config::data_dir(), "in the way");
  app::SettingsBody body;
  body.accept_incoming = true;
  auto r = call(app::handle_update_settings, own_ui_request(), body);
  EXPECT_EQ(r.status, 400);
  // Only the start of the message is fixed, since the rest depends on the cause of the failure.
  EXPECT_THAT(body_of(r)["error"].get<std::string>(), ::testing::StartsWith("save settings: "));

  server::EnabledBody enabled;
  enabled.enabled = false;
  r = call(app::handle_set_discoverable, own_ui_request(), enabled);
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(body_of(r)["error"].get<std::string>(), ::testing::StartsWith("save settings: "));
}

TEST_F(ServerHandlers, DiscoverableSwitch) {
  // Discoverable is true by default, so switching it off first proves a real change; the second
  // round then proves that it can be switched back.
  for (const bool value : {false, true}) {
    server::EnabledBody body;
    body.enabled = value;
    const auto r = call(app::handle_set_discoverable, own_ui_request(), body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, json({{"discoverable", value}, {"status", "success"}}).dump());
    // Asks through status rather than trusting the reply, to see that the value was stored.
    EXPECT_EQ(body_of(call(app::handle_status, own_ui_request()))["discoverable"], value);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Device rename.

class ServerHandlersRename : public ServerHandlers {
 protected:
  // The base setup runs first; the stub is a member and already exists, so its address is known
  // here.
  void SetUp() override {
    ServerHandlers::SetUp();
    home.set_env("AUTH_SERVER_URL", stub.base_url());
  }
  HttpResponse rename(const json& body) { return call(app::handle_device_update, own_ui_request(), body); }
  // The path carries the device's own identity, so a rename addressed to another device would not
  // match it and the request count would be wrong.
  const std::string rename_path = "/api/devices/" + DEVICE_ID + "/name";
  test::AccountStub stub;
};

// A rename goes to the account server and is then kept as an override for status alone. Device
// info and the settings file continue to say "Studio PC", so the two names differ on purpose.
TEST_F(ServerHandlersRename, SendsTrimmedNameAndKeepsItAsOverride) {
  test::write_file(config::settings_path(), R"({"device_name":"Studio PC"})");
  sign_in_as("a@b.c", "tok-secret");
  // The name is framed by a no-break space and a tab besides plain blanks, so trimming has to know
  // more than ASCII blanks; the blanks between the words stay.
  const auto r = rename({{"device_name", " \u00A0Living Room PC\t "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"device_name":"Living Room PC","status":"success"})");

  const auto sent = stub.requests_to("PATCH", rename_path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-secret");
  EXPECT_EQ(sent[0].header("user-agent"), "Tessary/1.0");
  EXPECT_THAT(sent[0].header("content-type"), ::testing::StartsWith("application/json"));
  // The UI sends device_name, but the account server receives the same value as display_name.
  EXPECT_EQ(json::parse(sent[0].body), json({{"display_name", "Living Room PC"}}));

  EXPECT_EQ(body_of(call(app::handle_status, own_ui_request()))["device_name"], "Living Room PC");
  EXPECT_EQ(body_of(call(app::handle_device_info, own_ui_request()))["device_name"], "Studio PC");
  EXPECT_EQ(config::effective_device_name(), "Studio PC");
  EXPECT_EQ(test::read_file(config::settings_path()), R"({"device_name":"Studio PC"})");
}

TEST_F(ServerHandlersRename, EmptyNamesNeverReachTheServer) {
  sign_in_as("a@b.c");
  // A name of blanks only (U+3000 is the ideographic space), a number, a missing member and bodies
  // that are not objects all end in the same 400 answer rather than in an exception.
  for (const json& body : {json{{"device_name", " \t\u3000 "}}, json{{"device_name", 42}}, json{{"name", "X"}},
                           json::array({"X"}), json("X"), json(nullptr)}) {
    SCOPED_TRACE(body.dump());
    const auto r = rename(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Device name cannot be empty"})");
  }
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(ServerHandlersRename, FailuresAnswer502AndKeepTheOverride) {
  // Reads the name afresh through status each time, to show which override is in force.
  auto status_name = [&] { return body_of(call(app::handle_status, own_ui_request()))["device_name"]; };

  // Not signed in.
  auto r = rename({{"device_name", "First"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"Not logged in"})");
  EXPECT_TRUE(stub.requests().empty());

  sign_in_as("a@b.c", "tok-secret");
  // Sets the override that the failures below must leave in place; without it an unchanged name
  // would prove little.
  ASSERT_EQ(rename({{"device_name", "First"}}).status, 200);

  // The account server refuses.
  for (const int status : {404, 401, 500}) {
    stub.set_forced_status("PATCH", rename_path, status);
    r = rename({{"device_name", "Second"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(body_of(r)["error"], "rename failed (HTTP " + std::to_string(status) + ")");
    EXPECT_EQ(status_name(), "First");
  }

  // The account server cannot be reached: the client's own text, never the token.
  home.set_env("AUTH_SERVER_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
  r = rename({{"device_name", "Third"}});
  EXPECT_EQ(r.status, 502);
  const std::string text = body_of(r)["error"];
  EXPECT_FALSE(text.empty());
  // The request carried the token, so the client's error text is searched for it.
  EXPECT_EQ(text.find("tok-secret"), std::string::npos);
  EXPECT_EQ(status_name(), "First");
}

// A 204 reply has no body, so success has to rest on the status code alone.
TEST_F(ServerHandlersRename, AnyTwoHundredStatusCounts) {
  sign_in_as("a@b.c");
  stub.set_forced_status("PATCH", rename_path, 204);
  const auto r = rename({{"device_name", "Quiet"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(call(app::handle_status, own_ui_request()))["device_name"], "Quiet");
}

// ---------------------------------------------------------------------------------------------------------------
// Save from URL.

// Stands in for this node: answers the paths a save fetches over loopback.
class SourceServer {
 public:
  // Registers the replies, binds, and returns once the server is running, so a test can fetch at
  // once. Binding happens before the thread starts, which is why port_ is settled by then and
  // needs no lock.
  SourceServer() {
    server_.Get("/api/files/report.pdf", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content("%PDF-1.7 report", "application/octet-stream");
    });
    server_.Get("/forbidden", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 403;
      res.set_content(R"({"error":"Access denied for this folder"})", "application/json");
    });
    server_.Get("/big", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(big(), "application/octet-stream");
    });
    // An error status with a body as large as the good one, for the case where the fetch has
    // stored data before it is given up.
    server_.Get("/big-refusal", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.status = 404;
      res.set_content(big(), "text/plain");
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    // listen_after_bind() blocks until stop() is called, so it needs a thread of its own.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SourceServer() {
    // stop() has to come before join(), which would otherwise wait for good; a thread still
    // joinable at destruction would end the process.
    server_.stop();
    thread_.join();
  }
  // 3 MiB of repeating a to z. Because 26 does not divide a power of two, a lost or swapped block
  // shifts the letters and shows up in the comparison: offset 1024 holds 'k', not 'a'.
  static std::string big() {
    std::string s(3u << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }
  std::uint16_t port() const { return port_; }
  int hits() const { return hits_; }
  std::string last_target() {
    // Requests are handled on the server's threads, so the text is copied out under the lock that
    // note() takes.
    std::lock_guard g(lock_);
    return last_target_;
  }
  bool last_had_user_agent() {
    std::lock_guard g(lock_);
    return last_had_user_agent_;
  }

 private:
  // Called first in each reply, so hits() also counts requests that are answered with an error.
  void note(const httplib::Request& req) {
    std::lock_guard g(lock_);
    ++hits_;
    last_target_ = req.target;
    last_had_user_agent_ = req.has_header("User-Agent");
  }
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::atomic<int> hits_{0};
  std::string last_target_;
  bool last_had_user_agent_ = false;
};

class ServerHandlersSave : public ServerHandlers {
 protected:
  void SetUp() override {
    ServerHandlers::SetUp();
    // Only the setting is stored; the tests rely on a save to make the folder, or on its absence
    // when nothing was saved.
    ASSERT_TRUE(config::set_download_dir(dl.string()));
  }
  // Port 0 means the source server's. The same number goes into the Host header and the context,
  // because the save fetches from the node's own port and the caller check sees the Host.
  HttpResponse save(const std::string& url, const std::string& filename, std::uint16_t port = 0) {
    app::SaveBody body;
    body.url = url;
    body.filename = filename;
    return call(app::handle_save, own_ui_request(port ? port : source.port()), body, {}, port ? port : source.port());
  }
  SourceServer source;
  // Two new levels, Saved and nested, so the tests can tell whether a failed save takes back every
  // folder it made.
  const fs::path dl = home.path() / "home" / "Saved" / "nested";
};

TEST_F(ServerHandlersSave, NumberedNamesNeverReplaceAFile) {
  fs::create_directories(dl);
  // A gap in the numbering: the three saves must land on report.pdf, report (2).pdf and report
  // (3).pdf, stepping over this file.
  test::write_file(dl / "report (1).pdf", "KEEP");
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const auto r = save("/api/files/report.pdf?folder_id=abc&device_owner=true", "report.pdf");
    ASSERT_EQ(r.status, 200) << r.body;
    paths.push_back(body_of(r)["path"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{(dl / "report.pdf").string(), (dl / "report (2).pdf").string(),
                                             (dl / "report (3).pdf").string()}));
  for (const auto& p : paths) EXPECT_EQ(test::read_file(p), "%PDF-1.7 report");
  EXPECT_EQ(test::read_file(dl / "report (1).pdf"), "KEEP");
  // The full listing also shows that no temporary file is left behind. The plain name comes last
  // because a blank sorts before a dot.
  EXPECT_EQ(names_in(dl),
            (std::vector<std::string>{"report (1).pdf", "report (2).pdf", "report (3).pdf", "report.pdf"}));
  // The fetch is this server's own path and query, sent without a user agent.
  EXPECT_EQ(source.last_target(), "/api/files/report.pdf?folder_id=abc&device_owner=true");
  EXPECT_FALSE(source.last_had_user_agent());
}

TEST_F(ServerHandlersSave, CreatesTheFolderAndKeepsOnlyTheLastName) {
  // Both slash and backslash separate names, whatever the system does, and only the last real name
  // is kept: "dir/sub/./" gives "sub". The dot at the end of "memo." belongs to the name and
  // stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../etc/passwd.txt", "passwd.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"C:\\Users\\x\\y.txt", "y.txt"},
      {"dir/sub/./", "sub"},
      {"memo.", "memo."},
  };
  for (const auto& [filename, landed] : cases) {
    SCOPED_TRACE(filename);
    const auto r = save("/api/files/report.pdf", filename);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["path"], (dl / landed).string());
    EXPECT_EQ(test::read_file(dl / landed), "%PDF-1.7 report");
  }
  EXPECT_EQ(names_in(dl), (std::vector<std::string>{"c.txt", "memo.", "passwd.txt", "sub", "y.txt"}));
}

// A URL has to be a path of this server, starting with a slash and free of blanks and line breaks.
// Put behind host and port, "@evil.example/x" would turn them into user details and name another
// host. File names are refused if no usable name remains, as with "a/.." or "C:", or if they hold
// a control character.
TEST_F(ServerHandlersSave, RefusesForeignUrlsAndNamelessFilenames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://evil.example/x", "x.bin"},
      {"@evil.example/x", "x.bin"},
      {"", "x.bin"},
      {"/a b", "x.bin"},
      {"/a\r\nHost: evil", "x.bin"},
      {"/api/files/report.pdf", ""},
      {"/api/files/report.pdf", "."},
      {"/api/files/report.pdf", "a/.."},
      {"/api/files/report.pdf", "/"},
      {"/api/files/report.pdf", "C:"},
      {"/api/files/report.pdf", "\\"},
      {"/api/files/report.pdf", "a\nb"},
  };
  for (const auto& [url, filename] : cases) {
    SCOPED_TRACE(url + " | " + filename);
    const auto r = save(url, filename);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(body_of(r)["error"].is_string());
  }
  // The refusals come before any work: nothing was fetched, and not even the download folder was
  // made.
  EXPECT_EQ(source.hits(), 0);
  EXPECT_FALSE(fs::exists(dl));
}

TEST_F(ServerHandlersSave, FailedFetchesTouchNothing) {
  auto r = save("/forbidden", "x.bin");
  // The source's 403 becomes 502, and its own text is replaced, so the UI does not take it for a
  // refusal by this node.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"source returned an error"})");

  // A refusal longer than what is kept in memory already went to disk: it is taken back.
  r = save("/big-refusal", "x.bin");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"source returned an error"})");
  // Checks the parent, so both folder levels made for the partial file have to be gone, not just
  // the file.
  EXPECT_FALSE(fs::exists(dl.parent_path()));

  // Nothing listens on the port.
  r = save("/api/files/report.pdf", "x.bin", closed_port());
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(body_of(r)["error"].get<std::string>(), ::testing::StartsWith("fetch failed: "));
  EXPECT_FALSE(fs::exists(dl.parent_path()));
}

TEST_F(ServerHandlersSave, LargeBodiesAreStreamedToDisk) {
  const auto r = save("/big", "big.bin");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(test::read_file(dl / "big.bin"), SourceServer::big());
  // A single entry means that the file streamed to disk ended under its final name, with no
  // partial copy next to it.
  EXPECT_EQ(names_in(dl), std::vector<std::string>{"big.bin"});
}

// With the plain name and every number up to the limit taken, the save must give up with 409 and
// leave all files as they are.
TEST_F(ServerHandlersSave, AllNumberedNamesTakenIsAnError) {
  fs::create_directories(dl);
  test::write_file(dl / "report.pdf", "0");
  for (int n = 1; n <= server::UNIQUE_NAME_LIMIT; ++n)
    test::write_file(dl / ("report (" + std::to_string(n) + ").pdf"), std::to_string(n));
  const auto r = save("/api/files/report.pdf", "report.pdf");
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(body_of(r)["error"].is_string());
  EXPECT_EQ(test::read_file(dl / "report.pdf"), "0");
  EXPECT_EQ(test::read_file(dl / "report (9999).pdf"), "9999");
  // The limit's numbered files plus the plain one, so the failed save left nothing extra in the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dl), fs::directory_iterator()), server::UNIQUE_NAME_LIMIT + 1);
  // unique_file_path itself then answers the plain path (which the save refused to replace).
  EXPECT_EQ(server::unique_file_path(dl, "report.pdf"), dl / "report.pdf");
}

// The number goes before the last extension, so archive.tar.gz becomes archive.tar (1).gz. A
// leading dot starts a name and not an extension, giving ".profile (1)", while a dot at the end is
// kept as an empty extension, giving "memo (1).".
TEST_F(ServerHandlers, UniqueFilePathNumbering) {
  const fs::path dir = home.path() / "u";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"report.pdf", {"report (1).pdf", "report (2).pdf"}},
      {"archive.tar.gz", {"archive.tar (1).gz", "archive.tar (2).gz"}},
      {".profile", {".profile (1)", ".profile (2)"}},
      {"notes", {"notes (1)", "notes (2)"}},
      {"memo.", {"memo (1).", "memo (2)."}},
  };
  for (const auto& [name, next] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(server::unique_file_path(dir, name), dir / name);
    fs::create_directory(dir / name);  // a folder of that name is taken too
    EXPECT_EQ(server::unique_file_path(dir, name), dir / next[0]);
    // An empty file is enough to take a name; the function looks at whether the entry exists, not
    // at its content.
    test::write_file(dir / next[0], "");
    EXPECT_EQ(server::unique_file_path(dir, name), dir / next[1]);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Folder picker.

TEST_F(ServerHandlers, PickFolderTitleStartAndOutcome) {
  ASSERT_TRUE(config::set_download_dir("/srv/downloads"));
  struct Case {
    std::optional<std::string> title;
    std::string shown;
    std::optional<fs::path> chosen;
    bool throws;
    json path;
  };
  // A missing or blank title is replaced by the default text, but any other title is shown
  // untrimmed, blanks included. Cancelling and a dialog that throws both answer 200 with a null
  // path, so the UI has a single case to handle.
  const std::vector<Case> cases = {
      {std::nullopt, "Choose a folder", fs::path("/home/u/Pictures"), false, "/home/u/Pictures"},
      {" \t ", "Choose a folder", std::nullopt, false, nullptr},
      {" Backup target ", " Backup target ", fs::path("/mnt/b"), false, "/mnt/b"},
      {"Broken", "Broken", std::nullopt, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string title;
    fs::path start;
    // Records what the handler passed in, so the title and start folder can be checked after the
    // call; the start is the configured download folder.
    platform::set_folder_dialog_source([&](const std::string& t, const fs::path& s) -> std::optional<fs::path> {
      title = t;
      start = s;
      if (c.throws) throw std::runtime_error("dialog failed");
      return c.chosen;
    });
    app::PickFolderQuery query;
    query.title = c.title;
    const auto r = call(app::handle_pick_folder, own_ui_request(), {}, query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), json({{"path", c.path}}));
    EXPECT_EQ(title, c.shown);
    EXPECT_EQ(start, fs::path("/srv/downloads"));
  }
  // Without a display there is no dialog: the same answer as cancelling.
  platform::set_folder_dialog_source({});
  EXPECT_EQ(call(app::handle_pick_folder, own_ui_request(), {}, app::PickFolderQuery{}).body, R"({"path":null})");
}

// ---------------------------------------------------------------------------------------------------------------
// Installer download.

TEST_F(ServerHandlers, InstallerMissingAnswers404) {
  const fs::path folder = home.path() / "installers";
  fs::create_directories(folder);
  // The setting unset, empty, naming a folder and naming a missing file: each counts as having no
  // installer, since only an existing regular file can be served.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(folder.string()),
        std::optional<std::string>((folder / "missing.exe").string())}) {
    SCOPED_TRACE(value.value_or("(unset)"));
    home.set_env("TESSARY_INSTALLER", value);
    // Sent from another computer, so a 404 instead of a 403 also shows that this route is open to
    // every caller.
    const auto r = call(app::handle_download_installer, other_computer_request());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_THAT(r.body, ::testing::StartsWith("{\"detail\":\""));
    const json body = body_of(r);
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body["error"], "No installer available");
    // The detail has to name the variable, so whoever reads the reply knows which setting to look
    // at.
    EXPECT_NE(body["detail"].get<std::string>().find("TESSARY_INSTALLER"), std::string::npos);
  }
}

TEST_F(ServerHandlers, InstallerIsServedToAnyCaller) {
  // The explicit length 13 is needed because the text holds a NUL, at which a plain literal would
  // end. With the filler this makes 600013 bytes, so the content must survive both binary bytes
  // and size.
  const std::string bytes = std::string("MZ\0\x01installer", 13) + std::string(600000, 'x');
  // Quotes, backslashes and control characters are dropped from the name, as they would break the
  // quoted header value. If nothing is left, as in the last row, a fixed name is used.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Tessary Setup 1.0.exe", "attachment; filename=\"Tessary Setup 1.0.exe\""},
      {"we\"ird\\na\x01me.exe", "attachment; filename=\"weirdname.exe\""},
      {"\"\x02", "attachment; filename=\"Tessary_Installer\""},
  };
  for (const auto& [name, disposition] : cases) {
    SCOPED_TRACE(name);
    const fs::path file = home.path() / "installers" / name;
    test::write_file(file, bytes);
    home.set_env("TESSARY_INSTALLER", file.string());
    const auto r = call(app::handle_download_installer, other_computer_request());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "application/octet-stream");
    EXPECT_EQ(r.headers.get("content-disposition"), disposition);
    EXPECT_EQ(streamed(r), bytes);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Error reports from the UI.

TEST_F(ServerHandlers, TelemetryReportsReachTheAccountServer) {
  test::AccountStub stub;
  home.set_env("AUTH_SERVER_URL", stub.base_url());
  const auto settle = settle_reports;

  // Refused before any report is made; the count of exactly one report further down depends on
  // that.
  EXPECT_EQ(call(app::handle_telemetry_error, other_computer_request(), json{{"message", "refused"}}).status, 403);
  auto r = call(app::handle_telemetry_error, own_ui_request(),
                json{{"kind", "TypeError"}, {"message", "x is undefined"}, {"stack", "at f"}, {"route", "/files"}});
  // The reply is empty and does not wait for delivery, which is why the test settles before
  // looking at the stub.
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  settle();
  auto sent = stub.requests_to("POST", "/api/telemetry/error");
  ASSERT_EQ(sent.size(), 1u);
  const json report = json::parse(sent[0].body);
  EXPECT_EQ(report["kind"], "TypeError");
  // Level and source are not in the UI's body; they are added on the way to the account server.
  EXPECT_EQ(report["level"], "error");
  EXPECT_EQ(report["message"], "x is undefined");
  EXPECT_EQ(report["stack"], "at f");
  EXPECT_EQ(report["route"], "/files");
  EXPECT_EQ(report["source"], "desktop");

  // Bodies that are not objects, or members that are not strings, still report, with empty texts.
  stub.clear();
  // The array contains the words "kind" and "message" as elements, which must not be taken for
  // members; in the second body only the text of kind is usable.
  for (const json& body : {json::array({"kind", "message"}), json{{"message", 5}, {"kind", "panic"}}}) {
    EXPECT_EQ(call(app::handle_telemetry_error, own_ui_request(), body).status, 204);
  }
  settle();
  sent = stub.requests_to("POST", "/api/telemetry/error");
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> kinds;
  for (const auto& s : sent) {
    const json rep = json::parse(s.body);
    EXPECT_EQ(rep["message"], "");
    EXPECT_EQ(rep["stack"], "");
    kinds.push_back(rep["kind"]);
  }
  // Each report travels on its own thread, so the two may arrive in either order.
  EXPECT_THAT(kinds, ::testing::UnorderedElementsAre("", "panic"));
}

}  // namespace
