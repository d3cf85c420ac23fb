// NetworkManager's settings service through GDBus, inside the media module.
#include "wgqr/network_manager.h"

#include <arpa/inet.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "platform/media_impl.h"

namespace tessary::wgqr {

namespace {

// Linux reserves 16 bytes for an interface name, one of them for the terminating null.
constexpr std::size_t MAX_INTERFACE_NAME = 15;
// Applies to connecting and to each bus call separately, not to the import as a whole, which makes
// one call for every profile that exists.
constexpr auto CALL_LIMIT = std::chrono::seconds(30);
constexpr const char* SERVICE = "org.freedesktop.NetworkManager";
constexpr const char* SETTINGS_PATH = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* SETTINGS_INTERFACE = "org.freedesktop.NetworkManager.Settings";
constexpr const char* CONNECTION_INTERFACE = "org.freedesktop.NetworkManager.Settings.Connection";
// AddConnection2 flags: save the profile, and never let autoconnect pick it up.
constexpr guint32 ADD_TO_DISK = 0x1;
constexpr guint32 ADD_BLOCK_AUTOCONNECT = 0x20;

// The deleters need no null check, because unique_ptr does not call its deleter for an empty
// pointer.
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of raw and frees it on return. A null error is allowed and reads "unknown
// failure".
Error failed(const std::string& step, GError* raw) {
  GErrorPtr e(raw);
  std::string cause = e ? e->message : "unknown failure";
  // The bus names the remote error in front of its text; the text alone reads better.
  if (e && g_dbus_error_is_remote_error(e.get())) {
    // The name has to be fetched before the strip call removes it from the message.
    // "GDBus.Error:org.example.Failed: no access" ends up as "no access (org.example.Failed)".
    gchar* stripped = g_dbus_error_get_remote_error(e.get());
    g_dbus_error_strip_remote_error(e.get());
    cause = std::string(e->message) + (stripped ? " (" + std::string(stripped) + ")" : "");
    g_free(stripped);
  }
  return error("NetworkManager: " + step + ": " + cause);
}

// Cancels `cancellable` when `limit` passes before the guard ends: connecting and authenticating take no
// time-out of their own.
class Watchdog {
 public:
  // The thread sleeps until the limit passes or the guard's destructor asks it to stop.
  // Destruction also joins the thread, so the cancellable is not touched after the guard is gone
  // and only has to outlive the guard.
  Watchdog(GCancellable* cancellable, std::chrono::seconds limit)
      : thread_([this, cancellable, limit](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          // The predicate is always false, so the wait ends in just two ways, the time limit or a
          // stop request, and returns false for both. The check below tells them apart and cancels
          // only on the time limit.
          if (!wake_.wait_for(lock, stop, limit, [] { return false; })) {
            if (!stop.stop_requested()) g_cancellable_cancel(cancellable);
          }
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  // Declared last on purpose: the mutex and the condition variable exist before the thread starts
  // using them, and the thread is stopped and joined before they are destroyed.
  std::jthread thread_;
};

// A private connection to the system bus: the address is read at each import, and nothing of it outlives the
// import.
class Bus {
 public:
  // Must succeed before call is used, as that is what sets connection_.
  Result<void> open() {
    Object<GCancellable> cancellable(g_cancellable_new());
    GError* e = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable.get(), &e);
    if (address == nullptr) return failed("find the system bus", e);
    {
      // The inner block ends the guard as soon as connecting is over, so a late time-out cannot
      // outlast this step.
      Watchdog guard(cancellable.get(), CALL_LIMIT);
      // The message bus flag makes GDBus send the Hello that a bus demands before other messages;
      // the other flag makes this side the one that authenticates to the server.
      connection_.reset(g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable.get(), &e));
    }
    g_free(address);
    if (!connection_) return failed("connect to the system bus", e);
    return {};
  }

  ~Bus() {
    // Closing is possible because the connection is private; one from g_bus_get_sync is shared by
    // the whole process and must not be closed by a single user.
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
  }

  // Calls `method` and answers its reply of `reply_type`; `parameters` is consumed.
  Result<Variant> call(const std::string& step, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* reply_type) {
    // GLib checks the reply against reply_type and reports a mismatch as an error, so callers can
    // unpack a returned reply without testing its shape. Null parameters stand for an empty
    // argument list.
    GError* e = nullptr;
    // With NO_AUTO_START the call fails when the service is not running, and the bus does not
    // launch it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.get(), SERVICE, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(std::chrono::milliseconds(CALL_LIMIT).count()), nullptr, &e);
    if (reply == nullptr) return failed(step, e);
    return Variant(reply);
  }

 private:
  Object<GDBusConnection> connection_;
};

// The names of the profiles NetworkManager has. A profile that vanishes between the list and its settings is
// skipped.
Result<std::set<std::string>> profile_names(Bus& bus) {
  // Only the list call can fail the whole function. The names collected are the connections' ids,
  // which is what unused_connection_name compares with.
  auto listed = bus.call("list profiles", SETTINGS_PATH, SETTINGS_INTERFACE, "ListConnections", nullptr, "(ao)");
  if (!listed) return error(std::move(listed).error());
  std::set<std::string> names;
  GVariantIter* paths = nullptr;
  const gchar* path = nullptr;
  // This allocates an iterator that is freed after the loop, so a return added inside the loop
  // would have to free it as well. The "&o" below only borrows each path from the reply, which
  // listed keeps alive.
  g_variant_get(listed->get(), "(ao)", &paths);
  while (g_variant_iter_next(paths, "&o", &path)) {
    auto settings = bus.call("read a profile", path, CONNECTION_INTERFACE, "GetSettings", nullptr, "(a{sa{sv}})");
    // Any failed read counts, not just a vanished profile, and the name of a skipped profile is
    // then treated as free.
    if (!settings) continue;
    Variant all(g_variant_get_child_value(settings->get(), 0));
    Variant connection(g_variant_lookup_value(all.get(), "connection", G_VARIANT_TYPE("a{sv}")));
    if (!connection) continue;
    Variant id(g_variant_lookup_value(connection.get(), "id", G_VARIANT_TYPE_STRING));
    if (id) names.insert(g_variant_get_string(id.get(), nullptr));
  }
  g_variant_iter_free(paths);
  return names;
}

// Cuts the name and then drops dashes left at the cut, keeping at least one character.
// "office-network-berlin" cut to 15 is "office-network-" and becomes "office-network".
std::string trimmed_prefix(const std::string& name, std::size_t size) {
  std::string out = name.substr(0, size);
  while (out.size() > 1 && out.back() == '-') out.pop_back();
  return out;
}

// The connection and its interface share one name, and an interface name has at most 15 characters: cutting a
// tunnel name to that length can meet a profile that exists (two addresses of one network, or the user's own),
// so a name that is taken gets a number.
std::string unused_connection_name(const std::string& tunnel, const std::set<std::string>& taken) {
  const std::string base = trimmed_prefix(tunnel, MAX_INTERFACE_NAME);
  if (!taken.contains(base)) return base;
  // The suffix takes its room from the base, so the result stays within the limit. When
  // "office-network" is taken, 13 characters plus "-2" give "office-networ-2", exactly 15. The set
  // is finite, so a free number is found.
  for (int n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    const std::string candidate = trimmed_prefix(base, MAX_INTERFACE_NAME - suffix.size()) + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

// The "{sv}" format wraps the value in a variant and takes over its floating reference, so callers
// pass freshly made values and do not release them.
void add(GVariantBuilder* dict, const char* key, GVariant* value) { g_variant_builder_add(dict, "{sv}", key, value); }

GVariant* string_list(const std::vector<std::string>& items) {
  GVariantBuilder list;
  // Giving the full element type lets an empty list end as a valid empty array; GLib could not
  // infer a type without items.
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& item : items) g_variant_builder_add(&list, "s", item.c_str());
  return g_variant_builder_end(&list);
}

// Optional fields are left out when unset, so NetworkManager applies its own defaults. The allowed
// addresses are sent even when the list is empty.
GVariant* peer_list(const std::vector<WireGuardPeer>& peers) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
  for (const auto& p : peers) {
    GVariantBuilder peer;
    g_variant_builder_init(&peer, G_VARIANT_TYPE("a{sv}"));
    add(&peer, "public-key", g_variant_new_string(p.public_key.c_str()));
    if (p.preshared_key) {
      add(&peer, "preshared-key", g_variant_new_string(p.preshared_key->c_str()));
      // Flags of 0 mean that NetworkManager stores the secret with the profile and does not ask a
      // user's agent for it.
      add(&peer, "preshared-key-flags", g_variant_new_uint32(0));
    }
    if (p.endpoint) add(&peer, "endpoint", g_variant_new_string(p.endpoint->c_str()));
    add(&peer, "allowed-ips", string_list(p.allowed_ips));
    if (p.persistent_keepalive) add(&peer, "persistent-keepalive", g_variant_new_uint32(*p.persistent_keepalive));
    g_variant_builder_add_value(&list, g_variant_builder_end(&peer));
  }
  return g_variant_builder_end(&list);
}

// The ipv4 or ipv6 section: the family's addresses, name servers and (for the first family that has addresses)
// the search domains. A family without addresses is off, and then carries nothing else.
GVariant* ip_section(const WireGuardTunnel& t, int family, bool with_search) {
  GVariantBuilder section;
  g_variant_builder_init(&section, G_VARIANT_TYPE("a{sv}"));
  GVariantBuilder addresses;
  g_variant_builder_init(&addresses, G_VARIANT_TYPE("aa{sv}"));
  bool any = false;
  for (const auto& a : t.addresses) {
    if (a.family != family) continue;
    any = true;
    GVariantBuilder entry;
    g_variant_builder_init(&entry, G_VARIANT_TYPE("a{sv}"));
    add(&entry, "address", g_variant_new_string(a.address.c_str()));
    add(&entry, "prefix", g_variant_new_uint32(a.prefix));
    g_variant_builder_add_value(&addresses, g_variant_builder_end(&entry));
  }
  if (!any) {
    // A builder that is not ended still owns memory, so it has to be cleared before this early
    // return. The unused servers builder further down is cleared for the same reason.
    g_variant_builder_clear(&addresses);
    add(&section, "method", g_variant_new_string("disabled"));
    return g_variant_builder_end(&section);
  }
  add(&section, "method", g_variant_new_string("manual"));
  add(&section, "address-data", g_variant_builder_end(&addresses));
  GVariantBuilder servers;
  // The two families have different types here: IPv4 servers are 32-bit numbers and IPv6 servers
  // are arrays of 16 bytes.
  g_variant_builder_init(&servers, G_VARIANT_TYPE(family == 4 ? "au" : "aay"));
  bool any_server = false;
  for (const auto& s : t.dns) {
    if (s.family != family) continue;
    any_server = true;
    unsigned char bytes[16];
    ::inet_pton(family == 4 ? AF_INET : AF_INET6, s.address.c_str(), bytes);
    if (family == 4) {
      // The address's bytes as they are on the wire, read as one number.
      guint32 wire = 0;
      std::memcpy(&wire, bytes, sizeof wire);
      g_variant_builder_add(&servers, "u", wire);
    } else {
      g_variant_builder_add_value(&servers, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, 16, 1));
    }
  }
  if (any_server)
    add(&section, "dns", g_variant_builder_end(&servers));
  else
    g_variant_builder_clear(&servers);
  if (with_search && !t.dns_search.empty()) add(&section, "dns-search", string_list(t.dns_search));
  if (t.table.number) add(&section, "route-table", g_variant_new_uint32(*t.table.number));
  return g_variant_builder_end(&section);
}

// Builds the nested dictionary, section name to settings, that AddConnection2 expects. The result
// has a floating reference, which the message built from it takes over.
GVariant* profile_settings(const WireGuardTunnel& t, const std::string& name, const std::string& uuid) {
  GVariantBuilder connection;
  g_variant_builder_init(&connection, G_VARIANT_TYPE("a{sv}"));
  add(&connection, "id", g_variant_new_string(name.c_str()));
  add(&connection, "uuid", g_variant_new_string(uuid.c_str()));
  add(&connection, "type", g_variant_new_string("wireguard"));
  add(&connection, "interface-name", g_variant_new_string(name.c_str()));
  add(&connection, "autoconnect", g_variant_new_boolean(FALSE));

  GVariantBuilder wireguard;
  g_variant_builder_init(&wireguard, G_VARIANT_TYPE("a{sv}"));
  add(&wireguard, "private-key", g_variant_new_string(t.private_key.c_str()));
  if (t.listen_port) add(&wireguard, "listen-port", g_variant_new_uint32(*t.listen_port));
  if (t.fwmark) add(&wireguard, "fwmark", g_variant_new_uint32(*t.fwmark));
  if (t.mtu) add(&wireguard, "mtu", g_variant_new_uint32(*t.mtu));
  // With the table switched off, NetworkManager is told not to add routes for the peers' allowed
  // addresses.
  if (t.table.off) add(&wireguard, "peer-routes", g_variant_new_boolean(FALSE));
  add(&wireguard, "peers", peer_list(t.peers));

  // Decides which family carries the search domains, so that they are sent once. The IPv4 section
  // may be given true in any case, because without addresses it returns before it reaches them.
  const bool has_ipv4 =
      std::any_of(t.addresses.begin(), t.addresses.end(), [](const IpPrefix& a) { return a.family == 4; });
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_add(&all, "{s@a{sv}}", "connection", g_variant_builder_end(&connection));
  g_variant_builder_add(&all, "{s@a{sv}}", "wireguard", g_variant_builder_end(&wireguard));
  g_variant_builder_add(&all, "{s@a{sv}}", "ipv4", ip_section(t, 4, true));
  g_variant_builder_add(&all, "{s@a{sv}}", "ipv6", ip_section(t, 6, !has_ipv4));
  return g_variant_builder_end(&all);
}

}  // namespace

}  // namespace tessary::wgqr

namespace tessary::media {

using namespace wgqr;

// Connects, lists the names in use and adds the profile under a free one, stopping at the first
// step that fails. The Bus closes its connection on every way out.
Result<NetworkManagerProfile> add_networkmanager_profile(const WireGuardTunnel& tunnel, const std::string& tunnel_name,
                                                         const std::string& uuid) {
  Bus bus;
  if (auto opened = bus.open(); !opened) return error(std::move(opened).error());
  auto taken = profile_names(bus);
  if (!taken) return error(std::move(taken).error());
  NetworkManagerProfile profile{unused_connection_name(tunnel_name, *taken), uuid};
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  // The "@" in the format takes ready-made values of the given type. The flags travel in the same
  // message as the settings, and the last argument is an empty dictionary of options.
  GVariant* parameters = g_variant_new("(@a{sa{sv}}u@a{sv})", profile_settings(tunnel, profile.name, profile.uuid),
                                       ADD_TO_DISK | ADD_BLOCK_AUTOCONNECT, g_variant_builder_end(&args));
  auto added = bus.call("add the profile", SETTINGS_PATH, SETTINGS_INTERFACE, "AddConnection2", parameters, "(oa{sv})");
  if (!added) return error(std::move(added).error());
  // Name and uuid were both fixed before the call, so nothing needs to be read from the reply.
  return profile;
}

}  // namespace tessary::media
