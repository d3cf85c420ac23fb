/*
 * Checks the HTTP router in process: which route row a request reaches, which callers it refuses,
 * and what it answers when no row or method fits. Two kinds of router are used. Some tests copy
 * the application's route table, replace each handler with a stub and build their own router, so
 * that only matching or the caller check is under test. The others send requests through the
 * fixture's fully built router and check real statuses, headers and bodies. Several expectations
 * are row positions, so adding or moving a row in the route table means updating those numbers
 * here.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "access/callers.h"
#include "api_harness.h"
#include "app/routes.h"
#include "server/router.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using test::Call;

namespace {

// Turns a route pattern into a concrete target by replacing each ":name" segment with "p". For
// "/api/remote/:device_id/files/:filename" the first colon is at 12, so "/api/remote/" and "p" are
// appended and the scan resumes at the next slash, giving "/api/remote/p/files/p" in the end. A
// pattern without a colon is copied unchanged.
std::string fill_params(const std::string& pattern) {
  std::string out;
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const auto colon = pattern.find(':', pos);
    if (colon == std::string::npos) {
      out += pattern.substr(pos);
      break;
    }
    out += pattern.substr(pos, colon - pos) + "p";
    pos = pattern.find('/', colon);
    if (pos == std::string::npos) break;
  }
  return out;
}

// Routing alone: no caller is refused.
server::CallerCheck pass_every_caller() {
  // An empty optional means "no refusal", so the router goes on to the handler; a returned
  // response would be sent in its place.
  return
      [](const server::Route&, server::RequestContext&) -> std::optional<server::HttpResponse> { return std::nullopt; };
}

// Gives each test a fresh temporary web root and, on demand, its own full router, so state changed
// in one test's router does not reach the next.
class RouterTest : public ::testing::Test {
 protected:
  test::TempHome home;
  // Initialised from home, so it must stay declared after it: members are constructed in
  // declaration order.
  fs::path web_root = home.path() / "web";
  void SetUp() override {
    test::write_file(web_root / "index.html", "<!doctype html>ui");
    fs::create_directories(web_root / "assets");
    test::write_file(web_root / "assets" / "app.js", "js");
  }
  server::HttpResponse call(const Call& c) { return router().handle(test::make_request(c)); }
  // Builds the router on first use and then returns the same one. Tests rely on this: state placed
  // through router().state() is seen by later call() requests.
  server::Router& router() {
    if (!router_) router_ = app::build_router(web_root);
    return *router_;
  }
  std::unique_ptr<server::Router> router_;
};

// Guards the size and order of the route table. There are 107 rows but 101 distinct paths, because
// six rows repeat a path under another method, as /api/settings does for GET and POST.
TEST_F(RouterTest, TableHasEveryRouteInOrder) {
  const auto routes = app::route_table();
  // Fatal on mismatch, since the fixed index and the front and back lookups below depend on the
  // table's size.
  ASSERT_EQ(routes.size(), 107u);
  std::set<std::string> paths;
  for (const auto& r : routes) paths.insert(r.path);
  EXPECT_EQ(paths.size(), 101u);
  EXPECT_EQ(routes.front().path, "/api/status");
  // Index 36 is row 37 in the 1-based numbering the stub handlers report in later tests.
  EXPECT_EQ(routes[36].path, "/api/folders/permissions/:folder_id");
  EXPECT_EQ(routes.back().path, "/api/auth/verify-token");
}

// Each handler is replaced by one that reports its own row number and the captured parameters, so
// a request answered by the wrong row shows up as a wrong number rather than just a success.
TEST_F(RouterTest, EveryRowReachesItsOwnHandler) {
  auto routes = app::route_table();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    // With no inputs to extract, a row that normally needs a body or query cannot refuse the bare
    // request before its stub runs.
    routes[i].extract.clear();
    // The index is captured by value because the handler runs long after this loop has ended.
    routes[i].handler = [i](server::RequestContext& ctx) {
      nlohmann::json params = ctx.params;
      return server::json_response({{"row", i + 1}, {"params", params}});
    };
  }
  server::Router r(routes, web_root, {pass_every_caller(), {}});
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const std::string target = fill_params(routes[i].path);
    // A GET row is also tried with HEAD, which must reach the same handler. For other methods the
    // second entry is an empty string, skipped below. The HEAD response is parsed like the GET
    // one, so the router is expected to leave the body in place.
    for (const std::string method : {routes[i].method, std::string(routes[i].method == "GET" ? "HEAD" : "")}) {
      if (method.empty()) continue;
      SCOPED_TRACE(method + " " + target);
      Call c;
      c.method = method;
      // The query must take no part in matching: a pattern ending in a parameter still has to
      // capture "p", not "p?x=1".
      c.target = target + "?x=1";
      const auto response = r.handle(test::make_request(c));
      ASSERT_EQ(response.status, 200);
      const auto body = nlohmann::json::parse(response.body);
      EXPECT_EQ(body["row"], i + 1);
      for (const auto& [name, value] : body["params"].items()) EXPECT_EQ(value, "p");
    }
  }
}

// Every row's caller policy in one table (rows not named are open), each proven through the router against the
// callers it must let through or refuse: this device's UI, another computer with no token, with a UI session
// token, and with a valid capability token.
TEST_F(RouterTest, EveryRowAppliesItsCallerPolicy) {
  using P = server::CallerPolicy;
  // Keyed by method and path together, since one path can have several rows. A route added with
  // any policy other than open must be listed here, or the comparison with the default below
  // fails.
  const std::map<std::pair<std::string, std::string>, P> policies = {
      {{"GET", "/api/settings"}, P::own_device_or_session},
      {{"POST", "/api/settings"}, P::own_device_or_session},
      {{"POST", "/api/pick-folder"}, P::own_device_or_session},
      {{"POST", "/api/save"}, P::own_device},
      {{"POST", "/api/telemetry/error"}, P::own_device_or_session},
      {{"GET", "/api/auth/get-token"}, P::own_device},
      {{"POST", "/api/auth/oauth/start"}, P::own_device_or_session},
      {{"GET", "/api/auth/oauth/poll"}, P::own_device_or_session},
      {{"GET", "/api/auth/device-credentials-status"}, P::own_device_or_session},
      {{"POST", "/api/auth/remove-credentials"}, P::own_device_or_session},
      {{"POST", "/api/auth/skip-device-login"}, P::own_device_or_session},
      {{"POST", "/api/auth/device-lock"}, P::own_device_or_session},
      {{"GET", "/api/account/devices"}, P::own_device_or_session},
      {{"POST", "/api/account/remove-device"}, P::own_device_or_session},
      {{"GET", "/api/account/2fa-status"}, P::own_device_or_session},
      {{"POST", "/api/account/2fa-elevate"}, P::own_device_or_session},
      {{"GET", "/api/device/info"}, P::own_device_or_session},
      {{"POST", "/api/device/update"}, P::own_device_or_session},
      {{"POST", "/api/device/discoverable"}, P::own_device_or_session},
      {{"GET", "/api/network/nodes"}, P::own_device_or_session},
      {{"POST", "/api/network/register"}, P::peer_with_token},
      {{"POST", "/api/network/announce"}, P::peer_with_token},
      {{"GET", "/api/network/discover"}, P::peer_with_token},
      {{"GET", "/api/folders"}, P::per_folder},
      {{"POST", "/api/folders/add"}, P::own_device_or_session},
      {{"POST", "/api/folders/update"}, P::own_device_or_session},
      {{"POST", "/api/folders/remove"}, P::own_device_or_session},
      {{"POST", "/api/folders/set-default"}, P::own_device_or_session},
      {{"POST", "/api/folders/set-permissions"}, P::own_device_or_session},
      {{"POST", "/api/folders/share-with-device"}, P::own_device_or_session},
      {{"POST", "/api/folders/unshare-with-device"}, P::own_device_or_session},
      {{"GET", "/api/folders/permissions/:folder_id"}, P::own_device_or_session},
      {{"GET", "/api/folders/account-path"}, P::own_device_or_session},
      {{"POST", "/api/folders/set-password"}, P::own_device_or_session},
      {{"POST", "/api/folders/verify-password"}, P::per_folder},
      {{"POST", "/api/open-path"}, P::own_device_or_session},
      {{"POST", "/api/open-url"}, P::own_device_or_session},
      {{"POST", "/api/open"}, P::own_device_or_session},
      {{"GET", "/api/files"}, P::per_folder},
      {{"GET", "/api/files/:filename"}, P::per_folder},
      {{"DELETE", "/api/files/:filename"}, P::per_folder},
      {{"GET", "/api/folders/:foldername/download"}, P::per_folder},
      {{"POST", "/api/upload"}, P::per_folder},
      {{"POST", "/api/upload-folder"}, P::per_folder},
      {{"GET", "/api/remote/:device_id/folders"}, P::own_device_or_session},
      {{"GET", "/api/remote/:device_id/smb-shares"}, P::own_device_or_session},
      {{"GET", "/api/remote/:device_id/files"}, P::own_device_or_session},
      {{"GET", "/api/remote/:device_id/files/:filename"}, P::own_device_or_session},
      {{"DELETE", "/api/remote/:device_id/files/:filename"}, P::own_device_or_session},
      {{"GET", "/api/remote/:device_id/folders/:foldername/download"}, P::own_device_or_session},
      {{"POST", "/api/remote/:device_id/upload"}, P::own_device_or_session},
      {{"POST", "/api/remote/:device_id/upload-folder"}, P::own_device_or_session},
      {{"POST", "/api/auth/signup"}, P::own_device_or_session},
      {{"POST", "/api/auth/logout"}, P::own_device_or_session},
      {{"POST", "/api/auth/set-credentials"}, P::own_device_or_session},
      {{"POST", "/api/updates/install"}, P::own_device_or_session},
      {{"POST", "/api/updates/check"}, P::own_device_or_session},
      {{"POST", "/api/vpn/scan-qr"}, P::own_device_or_session},
      {{"POST", "/api/vpn/scan-clipboard"}, P::own_device_or_session},
      {{"POST", "/api/vpn/scan-file"}, P::own_device_or_session},
      {{"POST", "/api/vpn/import"}, P::own_device_or_session},
      {{"POST", "/api/folders/create-shortcuts"}, P::own_device_or_session},
      {{"POST", "/api/folders/create-shortcut"}, P::own_device_or_session},
      {{"POST", "/api/folders/create-smb-share"}, P::own_device_or_session},
      {{"POST", "/api/folders/remove-smb-share"}, P::own_device_or_session},
      {{"GET", "/api/smb/shares"}, P::own_device_or_session},
      {{"GET", "/api/messages"}, P::own_device_or_session},
      {{"POST", "/api/messages/send"}, P::own_device_or_session},
      {{"POST", "/api/messages/send-file"}, P::own_device_or_session},
      {{"GET", "/api/messages/file"}, P::own_device_or_session},
      {{"POST", "/api/messages/react"}, P::own_device_or_session},
      {{"POST", "/api/messages/delete"}, P::own_device_or_session},
      {{"POST", "/api/messages/delete-conversation"}, P::own_device_or_session},
      {{"GET", "/api/blocks"}, P::own_device_or_session},
      {{"POST", "/api/blocks/set"}, P::own_device_or_session},
      {{"POST", "/api/messages/typing"}, P::own_device_or_session},
      {{"POST", "/api/messages/read"}, P::own_device_or_session},
      {{"GET", "/api/conversations"}, P::own_device_or_session},
      {{"POST", "/api/conversations/create"}, P::own_device_or_session},
      {{"GET", "/api/smb/shares-remote"}, P::session_or_peer},
      {{"GET", "/api/smb/network-hosts"}, P::own_device_or_session},
      {{"POST", "/api/smb/stop"}, P::own_device_or_session},
      {{"POST", "/api/smb/map"}, P::own_device_or_session},
      {{"POST", "/api/smb/unmap"}, P::own_device_or_session},
      {{"POST", "/api/smb/pin"}, P::own_device_or_session},
      {{"GET", "/api/backups/jobs"}, P::own_device_or_session},
      {{"POST", "/api/backups/jobs"}, P::own_device_or_session},
      {{"DELETE", "/api/backups/jobs/:id"}, P::own_device_or_session},
      {{"PUT", "/api/backups/jobs/:id"}, P::own_device_or_session},
      {{"POST", "/api/backups/jobs/:id/run"}, P::own_device_or_session},
      {{"POST", "/api/backups/jobs/:id/cancel"}, P::own_device_or_session},
      {{"POST", "/api/backups/jobs/:id/enabled"}, P::own_device_or_session},
      {{"GET", "/api/backups/preview"}, P::own_device_or_session},
      {{"GET", "/api/backups/where"}, P::peer_with_token},
      {{"POST", "/api/backups/receive"}, P::peer_with_token},
      {{"POST", "/api/backups/receive-files"}, P::peer_with_token},
      {{"POST", "/api/backups/receive-file"}, P::peer_with_token},
      {{"GET", "/api/backups/list"}, P::peer_with_token},
  };
  // The session token and the verifier are registered through free functions, outside the router,
  // so they outlive it and are removed at the end of the test.
  const std::string session = "0123456789abcdef0123456789abcdef";
  access::add_ui_session_token(session);
  access::set_capability_verifier([](const std::string& t) { return t == "peer-token"; });

  auto routes = app::route_table();
  std::size_t named = 0;
  for (auto& route : routes) {
    const auto it = policies.find({route.method, route.path});
    const P expected = it == policies.end() ? P::open : it->second;
    // Adds 1 for a row found in the table and 0 otherwise. An entry whose route was renamed or
    // removed is never found, which leaves the total below the table's size.
    named += it != policies.end();
    EXPECT_EQ(route.policy, expected) << route.method << " " << route.path;
    route.extract.clear();  // the caller alone decides here
    route.handler = [](server::RequestContext&) { return server::json_response({{"reached", true}}); };
  }
  EXPECT_EQ(named, policies.size());  // no stale entry in the table above
  // Uses the application's real caller check, unlike the matching tests, with stub handlers behind
  // it. A 200 therefore means the check let the caller through.
  server::Router r(routes, web_root, {app::check_caller, {}});
  // The same port as in the Host header that the foreign callers send.
  r.set_server_port(8080);

  // Unscoped so that a value converts to a number for the trace: 0 is own_ui and 3 is
  // foreign_peer.
  enum Caller { own_ui, foreign, foreign_session, foreign_peer };
  // States independently which callers each policy admits. Credentials are not interchangeable: a
  // session token does not satisfy peer_with_token, and a capability token does not satisfy
  // own_device_or_session. This device's own UI needs neither. A policy missing from the switch
  // counts as refusing everyone.
  auto passes = [](P policy, Caller caller) {
    switch (policy) {
      case P::open:
      // The caller check turns nobody away from a per_folder row, so even a caller without any
      // token reaches the stub.
      case P::per_folder: return true;
      case P::own_device: return caller == own_ui;
      case P::own_device_or_session: return caller == own_ui || caller == foreign_session;
      case P::peer_with_token: return caller == own_ui || caller == foreign_peer;
      case P::session_or_peer: return caller != foreign;
    }
    return false;
  };
  for (const auto& route : routes) {
    for (const Caller caller : {own_ui, foreign, foreign_session, foreign_peer}) {
      SCOPED_TRACE(route.method + " " + route.path + " caller " + std::to_string(caller));
      Call c;
      c.method = route.method;
      c.target = fill_params(route.path);
      // own_ui keeps the default peer and headers of Call; the other three share one LAN address
      // and differ only in the credential added below.
      if (caller != own_ui) {
        c.peer = "192.168.1.20";
        c.headers.push_back({"Host", "192.168.1.50:8080"});
      }
      if (caller == foreign_session) c.headers.push_back({"X-Session-Token", session});
      if (caller == foreign_peer) c.headers.push_back({"Authorization", "Bearer peer-token"});
      const auto response = r.handle(test::make_request(c));
      if (passes(route.policy, caller)) {
        EXPECT_EQ(response.status, 200);
        continue;
      }
      // Refusals take three forms. A row that accepts peer tokens answers 403 with its own denial
      // text if it has one, otherwise 401 asking for a token. The remaining policies answer 403
      // with a text chosen by path.
      if ((route.policy == P::peer_with_token || route.policy == P::session_or_peer) && !route.denial.empty()) {
        EXPECT_EQ(response.status, 403);
        EXPECT_EQ(response.body, nlohmann::json({{"error", route.denial}}).dump());
      } else if (route.policy == P::peer_with_token || route.policy == P::session_or_peer) {
        EXPECT_EQ(response.status, 401);
        EXPECT_EQ(response.body, R"({"error":"Access token required to reach this device remotely"})");
      } else {
        EXPECT_EQ(response.status, 403);
        static const std::map<std::string, std::string> own_texts = {
            {"/api/open", "Opening files is only allowed from this device"},
            {"/api/updates/install", "Updates can only be installed from this device"},
            {"/api/updates/check", "Updates can only be checked from this device"},
            {"/api/vpn/scan-qr", "Screen scanning is only allowed from this device"},
            {"/api/vpn/scan-clipboard", "Scanning is only allowed from this device"},
            {"/api/vpn/scan-file", "Scanning is only allowed from this device"},
            {"/api/vpn/import", "Importing a VPN is only allowed from this device"}};
        // The prefix "create-s" covers create-shortcut, create-shortcuts and create-smb-share.
        // /api/smb/shares-remote also matches the first prefix but never gets here, because its
        // session_or_peer policy is handled above.
        const bool osint_route = route.path.starts_with("/api/smb/") ||
                                 route.path.starts_with("/api/folders/create-s") ||
                                 route.path.starts_with("/api/folders/remove-smb");
        const auto own = own_texts.find(route.path);
        const bool backup_management =
            route.path.starts_with("/api/backups/jobs") || route.path == "/api/backups/preview";
        // An exact path wins over the groups, and the general text comes last. So a foreign POST
        // to /api/smb/map expects "This is only available on this device", while /api/save falls
        // through to "Local access only".
        const std::string text = own != own_texts.end() ? own->second
                                 : backup_management    ? "Backups can only be managed from this device"
                                 : osint_route          ? "This is only available on this device"
                                                        : "Local access only";
        EXPECT_EQ(response.body, nlohmann::json({{"error", text}}).dump());
      }
    }
  }
  // Undoes the registrations made above, so that tests running later in the same process do not
  // inherit a working token.
  access::set_capability_verifier({});
  access::clear_ui_session_tokens();
}

// Where a row's caller check stands among its inputs: after the body (a malformed body is refused first) unless
// the row puts it earlier (the LAN node table's body is read only once the caller is known).
TEST_F(RouterTest, CallerCheckKeepsItsPlaceAmongTheInputs) {
  // Each request is wrong in two ways, a malformed body and a foreign caller without a token, so
  // the status tells which check came first: 400 for the body, 401 for the caller.
  const std::vector<std::tuple<std::string, int>> cases = {
      {"/api/settings", 400},
      {"/api/folders/add", 400},
      {"/api/network/register", 401},
      {"/api/network/announce", 401},
  };
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    Call c = test::post_json(target, "{not json", "192.168.1.20");
    c.headers.push_back({"Host", "192.168.1.50:8080"});
    EXPECT_EQ(call(c).status, status);
  }
}

// Uses stubs that report their row number, so each expectation below is a 1-based position in the
// route table.
TEST_F(RouterTest, LiteralSegmentsWinAndMatchingIsExact) {
  auto routes = app::route_table();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    routes[i].extract.clear();
    routes[i].handler = [i](server::RequestContext&) { return server::json_response({{"row", i + 1}}); };
  }
  server::Router r(routes, web_root, {pass_every_caller(), {}});
  // Sends one request and returns the number of the row that answered. Rows count from 1, which
  // leaves 0 free to mean that no API row matched.
  auto row = [&](const std::string& method, const std::string& target) -> int {
    Call c;
    c.method = method;
    c.target = target;
    const auto response = r.handle(test::make_request(c));
    if (response.headers.get("content-type") != "application/json") return 0;  // the web UI answered
    return nlohmann::json::parse(response.body)["row"];
  };
  EXPECT_EQ(row("GET", "/api/folders/permissions/x"), 37);
  EXPECT_EQ(row("POST", "/api/folders/add"), 30);
  EXPECT_EQ(row("GET", "/api/folders/account-path"), 38);
  EXPECT_EQ(row("GET", "/api/folders/x/download"), 57);
  // This target and the next are the same path; the method alone decides between rows 84 and 85.
  EXPECT_EQ(row("GET", "/api/remote/d/files/f"), 84);
  EXPECT_EQ(row("DELETE", "/api/remote/d/files/f"), 85);
  EXPECT_EQ(row("POST", "/api/backups/jobs/7/run"), 68);
  EXPECT_EQ(row("GET", "/api/files/"), 0);  // an empty parameter matches nothing
  // A trailing slash, different letter case or a doubled slash is not normalised away: each makes
  // a different path that no row matches.
  EXPECT_EQ(row("GET", "/api/status/"), 0);
  EXPECT_EQ(row("GET", "/API/status"), 0);
  EXPECT_EQ(row("GET", "//api/status"), 0);
}

TEST_F(RouterTest, MethodNotAllowedAndOptions) {
  // Each case gives the method, the target and the exact Allow value. HEAD appears wherever GET
  // does, so /api/backups/jobs/x, which has no GET row, lists just "DELETE,PUT". A path that
  // matches no row belongs to the web UI, which takes GET and HEAD; that is why POST /api/unknown
  // gives 405 and not 404, and why "/api/status/" is judged as a page.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"PUT", "/api/status", "GET,HEAD"},
      {"PATCH", "/api/backups/jobs/x", "DELETE,PUT"},
      {"DELETE", "/api/settings", "GET,HEAD,POST"},
      {"POST", "/api/files/a", "GET,HEAD,DELETE"},
      {"GET", "/api/save", "POST"},
      {"POST", "/api/unknown", "GET,HEAD"},
      {"POST", "/some/page", "GET,HEAD"},
      {"DELETE", "/api/status/", "GET,HEAD"},
  };
  for (const auto& [method, target, allow] : cases) {
    SCOPED_TRACE(method + " " + target);
    Call c;
    c.method = method;
    c.target = target;
    const auto r = call(c);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.get("allow"), allow);
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache");
    EXPECT_EQ(r.headers.get("access-control-allow-origin"), "*");
  }

  // OPTIONS succeeds even for a path with no route. Unlike the 405 answers above, it carries no
  // cache-control, and it names Allow only where an API row matches: /nowhere gets none, although
  // a POST to such a path would report "GET,HEAD".
  for (const std::string target : {"/api/settings", "/nowhere", "/api/backups/jobs/1"}) {
    SCOPED_TRACE(target);
    Call c;
    c.method = "OPTIONS";
    c.target = target;
    c.headers = {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}};
    const auto r = call(c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.get("access-control-allow-origin"), "*");
    EXPECT_EQ(r.headers.get("access-control-allow-methods"), "*");
    EXPECT_EQ(r.headers.get("access-control-allow-headers"), "*");
    EXPECT_EQ(r.headers.get("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(r.headers.has("cache-control"));
    // get returns an optional, so a missing header compares equal to nullopt and differs from an
    // empty value. The strings are wrapped explicitly to give the branches a common type.
    EXPECT_EQ(r.headers.get("allow"), target == "/nowhere"        ? std::nullopt
                                      : target == "/api/settings" ? std::optional<std::string>("GET,HEAD,POST")
                                                                  : std::optional<std::string>("DELETE,PUT"));
  }
}

// A GET that matches no row receives index.html with status 200, even below /api/, so a mistyped
// API path looks like a successful page and not an error.
TEST_F(RouterTest, FallbackServesTheUi) {
  for (const std::string target : {"/api/unknown", "/api/status/", "/some/page", "/api/files/"}) {
    SCOPED_TRACE(target);
    Call c;
    c.target = target;
    const auto r = call(c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(test::body_of(r), "<!doctype html>ui");
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache");
    EXPECT_EQ(r.headers.get("access-control-expose-headers"), "*");
  }
  // A directory requested without its final slash is redirected to the form with one, and the
  // query is kept after the added slash: "/assets?v=1" becomes "/assets/?v=1". This relies on the
  // assets directory made in SetUp.
  Call dir;
  dir.target = "/assets?v=1";
  const auto r = call(dir);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.get("location"), "/assets/?v=1");

  // The router has already served this page above, so the 404 also shows that it does not keep
  // answering from a remembered copy.
  fs::remove(web_root / "index.html");
  Call missing;
  missing.target = "/page";
  EXPECT_EQ(call(missing).status, 404);
}

// Covers requests refused while their inputs are read or their caller is checked, with a few
// accepted ones to mark the border between the two.
TEST_F(RouterTest, RefusalsBeforeTheHandler) {
  struct Case {
    Call call;
    int status;
    // Only the start is compared, because some messages continue with details of the parse error.
    // An empty prefix matches any body.
    std::string body_prefix;
  };
  // Replaces the whole header list, so the content type set by post_json does not remain beside
  // the new one.
  auto with_type = [](Call c, std::string type) {
    c.headers = {{"Content-Type", std::move(type)}};
    return c;
  };
  const std::vector<Case> cases = {
      {with_type(test::post_json("/api/settings", "{}"), "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {[] {
         // Without any Content-Type the body is refused just as with a wrong one, although its
         // text is valid JSON.
         auto c = test::post_json("/api/settings", "{}");
         c.headers.clear();
         return c;
       }(),
       415, "Expected request with `Content-Type: application/json`"},
      {with_type(test::post_json("/api/device/discoverable", "{\"enabled\": true}"), "application/vnd.api+json"), 200,
       ""},
      {with_type(test::post_json("/api/device/discoverable", "{\"enabled\": true}"), "application/json; charset=utf-8"),
       200, ""},
      {test::post_json("/api/settings", "{", "192.168.1.20"), 400, "Failed to parse the request body as JSON: "},
      {test::post_json("/api/device/discoverable", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {test::post_json("/api/device/discoverable", "{\"enabled\": true}", "192.168.1.20"), 403, "{\"error\""},
      {[] {
         // A repeated query key is an error and not a case of the first or last value winning.
         Call c;
         c.target = "/api/auth/verify-token?token=a&token=b";
         return c;
       }(),
       400, "Failed to deserialize query string: "},
      {[] {
         // %FF decodes to a byte that cannot occur in UTF-8. The row still matches, and the
         // refusal names the parameter that failed.
         Call c;
         c.target = "/api/folders/permissions/%FF";
         return c;
       }(),
       400, "Invalid URL: Invalid UTF-8 in `folder_id`"},
      {[] {
         // The content type is right but lacks the boundary parameter, without which the parts of
         // the body cannot be told apart.
         Call c;
         c.method = "POST";
         c.target = "/api/upload";
         c.headers = {{"Content-Type", "multipart/form-data"}};
         return c;
       }(),
       400, "Invalid `boundary` for `multipart/form-data` request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target + " " + c.call.body);
    const auto r = call(c.call);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
    // Refusals of the inputs are plain text, whereas the caller's 403 is a JSON object with an
    // "error" field.
    if (c.status == 400 || c.status == 415 || c.status == 422)
      EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache");
  }
}

// The first body is 5,242,897 bytes: 5 MiB of filler plus 17 bytes of JSON around it. It must be
// accepted in full and answered 204.
TEST_F(RouterTest, LargeJsonBodiesAreAcceptedUpToTheCap) {
  std::string big = "{\"telemetry\": \"" + std::string(5 << 20, 'x') + "\"}";
  EXPECT_EQ(call(test::post_json("/api/telemetry/error", big)).status, 204);
  // One byte over the cap. The body is all spaces, which is not valid JSON, so 413 rather than 400
  // shows that size is judged before content.
  std::string huge(server::MAX_BUFFERED_BODY + 1, ' ');
  EXPECT_EQ(call(test::post_json("/api/telemetry/error", huge)).status, 413);
}

// Asks from another computer's address with no credentials: the route is open and replies 200
// whether or not the token is known, with the verdict in "valid".
TEST_F(RouterTest, VerifyToken) {
  auto verify = [&](const std::string& query) {
    Call c;
    c.target = "/api/auth/verify-token" + query;
    c.peer = "192.168.1.20";
    const auto r = call(c);
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body)["valid"].get<bool>();
  };
  {
    // The tokens are shared with the handlers, so they are changed under their lock. The enclosing
    // block releases it before the first request is sent.
    auto& tokens = *router().state().login_tokens;
    std::lock_guard guard(tokens.lock);
    tokens.items.insert("0123456789abcdef0123456789abcdef");
  }
  // A missing or empty token is a normal question with the answer false, while a repeated one is
  // refused with 400.
  EXPECT_FALSE(verify(""));
  EXPECT_FALSE(verify("?token="));
  EXPECT_TRUE(verify("?token=0123456789abcdef0123456789abcdef"));
  // The comparison is exact: %20 decodes to a trailing space that is not trimmed, and upper-case
  // hex digits do not match the stored lower-case ones.
  EXPECT_FALSE(verify("?token=0123456789abcdef0123456789abcdef%20"));
  EXPECT_FALSE(verify("?token=0123456789ABCDEF0123456789ABCDEF"));
}

}  // namespace
