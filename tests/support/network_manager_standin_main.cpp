// A stand-in for NetworkManager's settings service, owning its name on a private bus: the profile list, each
// profile's settings, and adding a profile. It starts with one profile, "Home". Every method call it receives
// is recorded as one JSON line ({"call", "path"}), and each profile it is asked to add as another ({"settings",
// "flags", "args"}, every value with its bus type), so a test reads exactly what reached NetworkManager.
//
//   tessary-nm-standin --address <bus address> --record <file> --ready-fd <fd> [--refuse]
//
// It writes one line to the ready descriptor once it owns the name; with --refuse it turns every profile down.
// SIGTERM ends it.

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr const char* NAME = "org.freedesktop.NetworkManager";
constexpr const char* SETTINGS_PATH = "/org/freedesktop/NetworkManager/Settings";

// GDBus checks incoming calls against this description and answers unknown methods or wrong
// argument types itself. The handler therefore sees just these two methods, with arguments of the
// declared types.
constexpr const char* SETTINGS_XML =
    "<node><interface name='org.freedesktop.NetworkManager.Settings'>"
    "<method name='ListConnections'><arg type='ao' direction='out'/></method>"
    "<method name='AddConnection2'><arg type='a{sa{sv}}' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/><arg type='a{sv}' direction='out'/></method>"
    "</interface></node>";
constexpr const char* CONNECTION_XML =
    "<node><interface name='org.freedesktop.NetworkManager.Settings.Connection'>"
    "<method name='GetSettings'><arg type='a{sa{sv}}' direction='out'/></method>"
    "</interface></node>";

struct Profile {
  std::string path;
  // One owned reference, taken in add_profile and held until the process ends.
  GVariant* settings;
};

// Shared by all callbacks through their user data pointer. The message filter runs on GDBus's
// worker thread while the method handlers run in the main loop, so the record has a mutex. The
// profiles are touched by the main thread alone and need none.
struct State {
  std::mutex record_mutex;
  std::ofstream record;
  bool refuse = false;
  int ready_fd = -1;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* settings_info = nullptr;
  GDBusNodeInfo* connection_info = nullptr;
  std::vector<Profile> profiles;
  GMainLoop* loop = nullptr;
};

// The lock keeps lines from the two threads whole, and the flush puts each line in the file before
// the handler goes on to reply. A test that has its reply can read the record at once.
void write_record(State& s, const json& line) {
  std::lock_guard lock(s.record_mutex);
  s.record << line.dump() << '\n';
  s.record.flush();
}

// Converts recursively and notes a type only where the bus value is a variant. A setting "mtu"
// holding the uint32 1420 becomes "mtu": {"type": "u", "value": 1420}, while the dictionary around
// it becomes a plain object.
json to_json(GVariant* v) {
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_VARIANT: {
      GVariant* inner = g_variant_get_variant(v);
      json out = {{"type", g_variant_get_type_string(inner)}, {"value", to_json(inner)}};
      g_variant_unref(inner);
      return out;
    }
    // gboolean is an int, so without the cast true would be recorded as the number 1.
    case G_VARIANT_CLASS_BOOLEAN: return static_cast<bool>(g_variant_get_boolean(v));
    case G_VARIANT_CLASS_BYTE: return g_variant_get_byte(v);
    case G_VARIANT_CLASS_INT32: return g_variant_get_int32(v);
    case G_VARIANT_CLASS_UINT32: return g_variant_get_uint32(v);
    case G_VARIANT_CLASS_INT64: return g_variant_get_int64(v);
    case G_VARIANT_CLASS_UINT64: return g_variant_get_uint64(v);
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE: return g_variant_get_string(v, nullptr);
    case G_VARIANT_CLASS_ARRAY:
    case G_VARIANT_CLASS_TUPLE: {
      // The choice rests on the type and not on the children, so an empty dictionary still gives
      // {} and an empty list []. The array test comes first because a tuple has no single element
      // type to ask for.
      const bool dict = g_variant_is_of_type(v, G_VARIANT_TYPE_ARRAY) &&
                        g_variant_type_is_dict_entry(g_variant_type_element(g_variant_get_type(v)));
      json out = dict ? json::object() : json::array();
      const gsize n = g_variant_n_children(v);
      for (gsize i = 0; i < n; ++i) {
        GVariant* child = g_variant_get_child_value(v, i);
        if (dict) {
          GVariant* key = g_variant_get_child_value(child, 0);
          GVariant* value = g_variant_get_child_value(child, 1);
          // Keys must be strings, as they are in a{sv} and a{sa{sv}}. If a key came twice, the
          // later value would stay.
          out[g_variant_get_string(key, nullptr)] = to_json(value);
          g_variant_unref(key);
          g_variant_unref(value);
        } else {
          out.push_back(to_json(child));
        }
        g_variant_unref(child);
      }
      return out;
    }
    // Other types are kept as GVariant text with type annotations, so an int16 of 5 becomes "int16
    // 5".
    default: {
      gchar* text = g_variant_print(v, TRUE);
      json out = text;
      g_free(text);
      return out;
    }
  }
}

// Serves GetSettings for every profile, since all profile objects share this handler; the object
// path tells which one is meant. The reply takes its own reference to the settings, so the stored
// one stays valid for later calls.
void on_connection_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
  auto& s = *static_cast<State*>(data);
  for (const auto& p : s.profiles) {
    if (p.path == path) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sa{sv}})", p.settings));
      return;
    }
  }
  // Each invocation needs exactly one answer, or the caller would wait until its time-out.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.NetworkManager.Settings.InvalidConnection",
                                             "no such profile");
}

const GDBusInterfaceVTable CONNECTION_VTABLE = {on_connection_call, nullptr, nullptr, {}};

// Paths are numbered from the count of profiles: the first gets ".../Settings/1", which is
// HOME_PATH in the test's class, and the next ".../Settings/2". This stays unique because profiles
// are never removed.
void add_profile(State& s, GVariant* settings) {
  const std::string path = std::string(SETTINGS_PATH) + "/" + std::to_string(s.profiles.size() + 1);
  // Takes over a floating value, as home_profile returns, or adds a reference to an owned one, as
  // on_settings_call passes. In the second case the caller still releases its own.
  s.profiles.push_back({path, g_variant_ref_sink(settings)});
  g_dbus_connection_register_object(s.bus, path.c_str(), s.connection_info->interfaces[0], &CONNECTION_VTABLE, &s,
                                    nullptr, nullptr);
}

// Answers ListConnections from the profile list; otherwise the call is AddConnection2, whose
// settings, flags and arguments are recorded before it is accepted or refused.
void on_settings_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (g_strcmp0(method, "ListConnections") == 0) {
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const auto& p : s.profiles) g_variant_builder_add(&paths, "o", p.path.c_str());
    // g_variant_new consumes the builder, so it needs no clearing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ao)", &paths));
    return;
  }
  GVariant* settings = g_variant_get_child_value(parameters, 0);
  GVariant* args = g_variant_get_child_value(parameters, 2);
  guint32 flags = 0;
  g_variant_get_child(parameters, 1, "u", &flags);
  write_record(s, {{"settings", to_json(settings)}, {"flags", flags}, {"args", to_json(args)}});
  g_variant_unref(args);
  if (s.refuse) {
    g_variant_unref(settings);
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.NetworkManager.Settings.Connection.InvalidProperty",
                                               "wireguard.peers: refused by the test");
    return;
  }
  // The new object is registered before its path is sent back, so the client can ask for its
  // settings straight away.
  add_profile(s, settings);
  g_variant_unref(settings);
  GVariantBuilder result;
  g_variant_builder_init(&result, G_VARIANT_TYPE("a{sv}"));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(oa{sv})", s.profiles.back().path.c_str(), &result));
}

const GDBusInterfaceVTable SETTINGS_VTABLE = {on_settings_call, nullptr, nullptr, {}};

// Sees messages before they are dispatched, so the "call" line of an AddConnection2 comes before
// its "settings" line, and calls that GDBus itself rejects are recorded too. Outgoing messages
// also pass through here, hence the check. Returning the message lets it go on; returning null
// would drop it.
GDBusMessage* record_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    write_record(*static_cast<State*>(data), {{"call", member ? member : ""}, {"path", path ? path : ""}});
  }
  return message;
}

// Closing the descriptor and setting it to -1 keeps the ready line from being written twice.
void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto& s = *static_cast<State*>(data);
  if (s.ready_fd >= 0) {
    (void)!::write(s.ready_fd, "ready\n", 6);
    ::close(s.ready_fd);
    s.ready_fd = -1;
  }
}

// Called when the name cannot be had, is taken away or the bus connection closes. Exiting ends the
// service along with its bus, and if it was not yet ready, the reader gets no ready line.
void on_name_lost(GDBusConnection*, const gchar*, gpointer) { std::exit(1); }

// GLib runs this from the main loop and not inside the signal handler, so ordinary GLib calls are
// allowed.
gboolean on_term(gpointer data) {
  g_main_loop_quit(static_cast<State*>(data)->loop);
  return G_SOURCE_REMOVE;
}

// Returns a floating value, which add_profile takes over. It holds a single "connection" group
// with the id, uuid and type.
GVariant* home_profile() {
  GVariantBuilder connection;
  g_variant_builder_init(&connection, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&connection, "{sv}", "id", g_variant_new_string("Home"));
  g_variant_builder_add(&connection, "{sv}", "uuid", g_variant_new_string("0f6c2c1e-1111-4222-8333-944455556666"));
  g_variant_builder_add(&connection, "{sv}", "type", g_variant_new_string("802-3-ethernet"));
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
  g_variant_builder_add(&all, "{s@a{sv}}", "connection", g_variant_builder_end(&connection));
  return g_variant_builder_end(&all);
}

}  // namespace

// Order matters: the filter, the settings object and the first profile are all in place before the
// name is requested, so a client that finds the name finds a complete service.
int main(int argc, char** argv) {
  State s;
  std::string address;
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--refuse") {
      s.refuse = true;
    } else if (i + 1 < argc && arg == "--address") {
      address = argv[++i];
    } else if (i + 1 < argc && arg == "--record") {
      record = argv[++i];
    } else if (i + 1 < argc && arg == "--ready-fd") {
      s.ready_fd = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "tessary-nm-standin: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  s.record.open(record, std::ios::app);
  // An omitted --record also ends here, because an empty path cannot be opened.
  if (address.empty() || !s.record) return 2;

  GError* e = nullptr;
  // The message bus flag makes GDBus send the Hello call that a bus requires before it accepts
  // anything else from a client.
  s.bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (s.bus == nullptr) {
    std::fprintf(stderr, "tessary-nm-standin: %s\n", e->message);
    return 1;
  }
  s.settings_info = g_dbus_node_info_new_for_xml(SETTINGS_XML, nullptr);
  s.connection_info = g_dbus_node_info_new_for_xml(CONNECTION_XML, nullptr);
  s.loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_add_filter(s.bus, record_calls, &s, nullptr);
  g_dbus_connection_register_object(s.bus, SETTINGS_PATH, s.settings_info->interfaces[0], &SETTINGS_VTABLE, &s, nullptr,
                                    nullptr);
  add_profile(s, home_profile());
  g_unix_signal_add(SIGTERM, on_term, &s);
  g_bus_own_name_on_connection(s.bus, NAME, G_BUS_NAME_OWNER_FLAGS_NONE, on_name_acquired, on_name_lost, &s, nullptr);
  g_main_loop_run(s.loop);
  return 0;
}
