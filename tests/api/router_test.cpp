#include <gtest/gtest.h>

#include <set>

#include "api_harness.h"
#include "server/router.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using test::Call;

namespace {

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

class RouterTest : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path web_root = home.path() / "web";
  void SetUp() override {
    test::write_file(web_root / "index.html", "<!doctype html>ui");
    fs::create_directories(web_root / "assets");
    test::write_file(web_root / "assets" / "app.js", "js");
  }
  server::HttpResponse call(const Call& c) { return router().handle(test::make_request(c)); }
  server::Router& router() {
    if (!router_) router_ = server::build_router(web_root);
    return *router_;
  }
  std::unique_ptr<server::Router> router_;
};

TEST_F(RouterTest, TableHasEveryRouteInOrder) {
  const auto routes = server::route_table();
  ASSERT_EQ(routes.size(), 107u);
  std::set<std::string> paths;
  for (const auto& r : routes) paths.insert(r.path);
  EXPECT_EQ(paths.size(), 101u);
  EXPECT_EQ(routes.front().path, "/api/status");
  EXPECT_EQ(routes[36].path, "/api/folders/permissions/:folder_id");
  EXPECT_EQ(routes.back().path, "/api/auth/verify-token");
}

TEST_F(RouterTest, EveryRowReachesItsOwnHandler) {
  auto routes = server::route_table();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    routes[i].extract.clear();
    routes[i].handler = [i](server::RequestContext& ctx) {
      nlohmann::json params = ctx.params;
      return server::json_response({{"row", i + 1}, {"params", params}});
    };
  }
  server::Router r(routes, web_root);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const std::string target = fill_params(routes[i].path);
    for (const std::string method : {routes[i].method, std::string(routes[i].method == "GET" ? "HEAD" : "")}) {
      if (method.empty()) continue;
      SCOPED_TRACE(method + " " + target);
      Call c;
      c.method = method;
      c.target = target + "?x=1";
      const auto response = r.handle(test::make_request(c));
      ASSERT_EQ(response.status, 200);
      const auto body = nlohmann::json::parse(response.body);
      EXPECT_EQ(body["row"], i + 1);
      for (const auto& [name, value] : body["params"].items()) EXPECT_EQ(value, "p");
    }
  }
}

TEST_F(RouterTest, LiteralSegmentsWinAndMatchingIsExact) {
  auto routes = server::route_table();
  for (std::size_t i = 0; i < routes.size(); ++i) {
    routes[i].extract.clear();
    routes[i].handler = [i](server::RequestContext&) { return server::json_response({{"row", i + 1}}); };
  }
  server::Router r(routes, web_root);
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
  EXPECT_EQ(row("GET", "/api/remote/d/files/f"), 84);
  EXPECT_EQ(row("DELETE", "/api/remote/d/files/f"), 85);
  EXPECT_EQ(row("POST", "/api/backups/jobs/7/run"), 68);
  EXPECT_EQ(row("GET", "/api/files/"), 0);  // an empty parameter matches nothing
  EXPECT_EQ(row("GET", "/api/status/"), 0);
  EXPECT_EQ(row("GET", "/API/status"), 0);
  EXPECT_EQ(row("GET", "//api/status"), 0);
}

TEST_F(RouterTest, MethodNotAllowedAndOptions) {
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
    EXPECT_EQ(r.headers.get("allow"), target == "/nowhere" ? std::nullopt
                                      : target == "/api/settings" ? std::optional<std::string>("GET,HEAD,POST")
                                                                  : std::optional<std::string>("DELETE,PUT"));
  }
}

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
  Call dir;
  dir.target = "/assets?v=1";
  const auto r = call(dir);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.get("location"), "/assets/?v=1");

  fs::remove(web_root / "index.html");
  Call missing;
  missing.target = "/page";
  EXPECT_EQ(call(missing).status, 404);
}

TEST_F(RouterTest, RefusalsBeforeTheHandler) {
  struct Case {
    Call call;
    int status;
    std::string body_prefix;
  };
  auto with_type = [](Call c, std::string type) {
    c.headers = {{"Content-Type", std::move(type)}};
    return c;
  };
  const std::vector<Case> cases = {
      {with_type(test::post_json("/api/settings", "{}"), "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {[] {
         auto c = test::post_json("/api/settings", "{}");
         c.headers.clear();
         return c;
       }(),
       415, "Expected request with `Content-Type: application/json`"},
      {with_type(test::post_json("/api/device/discoverable", "{\"enabled\": true}"), "application/vnd.api+json"),
       200, ""},
      {with_type(test::post_json("/api/device/discoverable", "{\"enabled\": true}"),
                 "application/json; charset=utf-8"),
       200, ""},
      {test::post_json("/api/settings", "{", "192.168.1.20"), 400, "Failed to parse the request body as JSON: "},
      {test::post_json("/api/device/discoverable", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {test::post_json("/api/device/discoverable", "{\"enabled\": true}", "192.168.1.20"), 403, "{\"error\""},
      {[] {
         Call c;
         c.target = "/api/auth/verify-token?token=a&token=b";
         return c;
       }(),
       400, "Failed to deserialize query string: "},
      {[] {
         Call c;
         c.target = "/api/folders/permissions/%FF";
         return c;
       }(),
       400, "Invalid URL: Invalid UTF-8 in `folder_id`"},
      {[] {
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
    if (c.status == 400 || c.status == 415 || c.status == 422)
      EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers.get("cache-control"), "no-cache");
  }
}

TEST_F(RouterTest, LargeJsonBodiesAreAcceptedUpToTheCap) {
  std::string big = "{\"telemetry\": \"" + std::string(5 << 20, 'x') + "\"}";
  EXPECT_EQ(call(test::post_json("/api/telemetry/error", big)).status, 204);
  std::string huge(server::MAX_BUFFERED_BODY + 1, ' ');
  EXPECT_EQ(call(test::post_json("/api/telemetry/error", huge)).status, 413);
}

TEST_F(RouterTest, UnavailableFeaturesStillReadTheirInputs) {
  auto r = call(test::post_json("/api/messages/typing", "{\"conversation_id\": \"x\"}"));
  EXPECT_EQ(r.status, 422);
  r = call(test::post_json("/api/messages/typing", "{\"is_typing\": true}"));
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_TRUE(nlohmann::json::parse(r.body).contains("error"));
}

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
    auto& tokens = *router().state().login_tokens;
    std::lock_guard guard(tokens.lock);
    tokens.items.insert("0123456789abcdef0123456789abcdef");
  }
  EXPECT_FALSE(verify(""));
  EXPECT_FALSE(verify("?token="));
  EXPECT_TRUE(verify("?token=0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(verify("?token=0123456789abcdef0123456789abcdef%20"));
  EXPECT_FALSE(verify("?token=0123456789ABCDEF0123456789ABCDEF"));
}

}  // namespace
