/*
 * Builds a small network of real node processes for tests and drives them over HTTP. Adding a node
 * creates a host, writes the settings and session files into its home, starts the process and then
 * asks it for its device id, in that order because files and environment have to be in place at
 * the start. Requests run inside a host's network namespace, so they see the network as that host
 * does. Calls to nodes go through call_from, while fetch_token talks to the account stub directly.
 */
#include "peer_lab.h"

#include <httplib.h>
#include <cctype>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "auth/token_data.h"
#include "config/data_folders.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::test {

namespace {

// Where a node keeps its files under its HOME (XDG_CONFIG_HOME is HOME/.config, see NodeProcess).
fs::path session_file(const fs::path& home) { return home / ".config" / "Tessary" / "account_session.json"; }
fs::path data_folder(const fs::path& home) { return home / ".tessary"; }

// How a failed test names the node whose log it shows.
std::string node_label(const PeerNode& node) {
  // The id is empty until the node has first answered, so a failure before that is labelled with
  // the host and its addresses alone.
  return "node " + (node.device_id.empty() ? std::string() : node.device_id + " ") + "on " + node.host.name + " (LAN " +
         node.host.lan_ip + ", VPN " + node.host.vpn_ip + ")";
}

}  // namespace

PeerLab::PeerLab() {
  // Writing to a connection the peer has closed would otherwise end the whole test process. The
  // setting is process-wide and outlives the lab.
  std::signal(SIGPIPE, SIG_IGN);
  // On the LAN bridge's gateway address: every host reaches it over its LAN link.
  stub_ = std::make_unique<AccountStub>(0, net_.lan_gateway());
}

PeerLab::~PeerLab() {
  // All processes stop before any node is freed; a node already stopped with stop_node has no
  // process here.
  for (auto& node : nodes_)
    if (node->process) node->process->stop();  // by its process id
  nodes_.clear();
  stub_.reset();
}

std::filesystem::path PeerLab::in_netns_script() { return fs::path(TESSARY_TEST_SUPPORT_DIR) / "in-netns.sh"; }

std::string PeerLab::account_server_url() const { return stub_->base_url(); }

// The node joins nodes_ only after it has answered, so a throw on the way leaves no half-started
// entry. The list holds pointers, which keeps the returned reference valid while later nodes are
// added.
PeerNode& PeerLab::add_node(PeerNodeOptions options) {
  auto node = std::make_unique<PeerNode>();
  node->host = net_.add_host();
  node->home = home_.path() / node->host.name;
  node->email = options.email;
  fs::create_directories(node->home);

  json settings = options.settings;
  // Replaces a "vpn_ip" given in options.settings; to test another value, turn set_vpn_ip off.
  if (options.set_vpn_ip) settings["vpn_ip"] = node->host.vpn_ip;
  write_file(data_folder(node->home) / "desktop_settings.json", settings.dump(2));
  if (!options.email.empty()) {
    stub_->add_account(options.email, "correct horse");
    node->access_token = stub_->issue_access_token(options.email);
    auth::TokenData session;
    session.access_token = node->access_token;
    session.token_type = "bearer";
    session.user_id = stub_->account(options.email)->user_id;
    session.email = options.email;
    write_file(session_file(node->home), session.to_text());
    // The file name is derived from the email, so a folder_config given for a signed-out node is
    // not written.
    if (options.folder_config)
      write_file(data_folder(node->home) / ("config_" + config::sanitize_file_key(options.email) + ".json"),
                 options.folder_config->dump(2));
  }

  node->env = options.env;
  node->folder_modes_bind = options.folder_modes_bind;
  node->binary = options.binary;
  // Set after options.env is copied, so these two win over the caller's values. They stay in
  // node->env, and a restart uses them again.
  node->env["TESSARY_PORT"] = std::to_string(NODE_PORT);
  node->env["AUTH_SERVER_URL"] = account_server_url();
  restart_node(*node);

  const HttpReply status = call_from(node->host.name, "127.0.0.1", "GET", "/api/status");
  const json body = status.json();
  if (status.status != 200 || !body.is_object() || !body.contains("device_id") || !body["device_id"].is_string())
    throw std::runtime_error("node on " + node->host.name + " gave no device id: " + status.body);
  node->device_id = body["device_id"].get<std::string>();
  // The label set in restart_node was made before the id was known; this one includes it.
  node->process->set_label(node_label(*node));
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

void PeerLab::stop_node(PeerNode& node) {
  if (node.process) node.process->stop();
  node.process.reset();
}

// The old process has to stop first, because the new one uses the same home and port. The device
// id is not read again and stays as add_node found it.
void PeerLab::restart_node(PeerNode& node) {
  stop_node(node);
  node.process = std::make_unique<NodeProcess>(node.home, node.env, node.host.name, std::nullopt, node.binary,
                                               node.folder_modes_bind);
  node.process->set_label(node_label(node));
  if (!node.process->wait_for_log("web server listening"))
    throw std::runtime_error("node on " + node.host.name + " did not start: " + node.process->log());
}

HttpReply PeerLab::call_from(const std::string& netns, const std::string& host, const std::string& method,
                             const std::string& target, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& content_type) {
  HttpReply reply;
  // A socket belongs to the namespace it is created in, so the client is made and used inside this
  // callback. A failed connection leaves status 0, while a namespace that cannot be entered throws
  // below.
  const bool entered = run_in_netns(netns, [&] {
    httplib::Client client(host, NODE_PORT);
    client.set_connection_timeout(3);
    client.set_read_timeout(30);
    httplib::Headers h;
    for (const auto& [k, v] : headers) h.emplace(k, v);
    // Any method other than these three is sent as GET, and the body goes out with POST and PUT
    // only.
    auto r = method == "POST"     ? client.Post(target, h, body, content_type)
             : method == "PUT"    ? client.Put(target, h, body, content_type)
             : method == "DELETE" ? client.Delete(target, h)
                                  : client.Get(target, h);
    if (r) {
      reply.status = r->status;
      reply.body = r->body;
      reply.content_type = r->get_header_value("Content-Type");
      for (const auto& [k, v] : r->headers) {
        std::string name = k;
        // The cast matters because tolower is undefined for negative char values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = v;
      }
    }
  });
  if (!entered) throw std::runtime_error("cannot enter network namespace " + netns);
  return reply;
}

HttpReply PeerLab::local_call(const PeerNode& node, const std::string& method, const std::string& target,
                              const std::string& body) {
  return call_from(node.host.name, "127.0.0.1", method, target, body);
}

HttpReply PeerLab::peer_call(const PeerNode& from, const std::string& to_host, const std::string& method,
                             const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  return call_from(from.host.name, to_host, method, target, "", headers);
}

// Connection failures, refusals and malformed replies all end as nullopt, so a test can check for
// a refusal without catching anything.
std::optional<std::string> PeerLab::fetch_token(const PeerNode& from, const std::string& target_device_id) {
  std::optional<std::string> token;
  run_in_netns(from.host.name, [&] {
    httplib::Client client(net_.lan_gateway(), stub_->port());
    client.set_connection_timeout(3);
    const json request = {{"scope", "read"}, {"target_device_id", target_device_id}};
    auto r = client.Post("/api/access/token", {{"Authorization", "Bearer " + from.access_token}}, request.dump(),
                         "application/json");
    if (!r || r->status != 200) return;
    const json body = json::parse(r->body, nullptr, false);
    if (body.is_object() && body.contains("token") && body["token"].is_string())
      token = body["token"].get<std::string>();
  });
  return token;
}

std::vector<json> PeerLab::device_list(const PeerNode& node) {
  const HttpReply reply = local_call(node, "GET", "/api/network/nodes");
  const json body = reply.json();
  // A failed call and an empty list look the same to the caller, which lets wait_until_listed
  // simply poll again.
  if (reply.status != 200 || !body.is_array()) return {};
  return std::vector<json>(body.begin(), body.end());
}

bool PeerLab::wait_until_listed(const PeerNode& viewer, const PeerNode& other, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        // An entry without a status reads as "" and therefore counts as listed.
        for (const auto& n : device_list(viewer))
          if (n.value("device_id", "") == other.device_id && n.value("status", "") != "offline") return true;
        return false;
      },
      timeout);
}

// The test runs before the deadline is checked, so it runs at least once even with a zero timeout.
// With 500 ms and a test that returns at once, it runs at about 0, 200, 400 and 600 ms before
// giving up. A slow test is not interrupted.
bool PeerLab::eventually(const std::function<bool()>& test, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (test()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace tessary::test
