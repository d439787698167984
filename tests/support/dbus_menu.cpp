/*
 * Acts as a tray host from the outside by running the gdbus command-line tool and parsing its
 * GVariant text output with GLib. gdbus_call builds the command line, and parse turns the answer
 * into a GVariant. item_of then walks a dbusmenu layout recursively into a DbusMenuItem tree.
 * bus_name_of_pid polls the bus until it finds a connection that belongs to the process and
 * answers introspection on the object path. Each function releases the references it takes from
 * GLib before it returns.
 */
#include "support/dbus_menu.h"

#include <glib.h>

#include <thread>

#include "support/run.h"

namespace vellora::testing_support {
namespace {

// gdbus prints its answer in GVariant text form.
Result<GVariant*> parse(const std::string& text) {
  GError* error = nullptr;
  // Passing no type lets the text itself determine the value's type.
  GVariant* v = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
  if (v == nullptr) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    // The unparsed answer goes into the message, and GLib's reason is kept as the cause.
    return fail(Error("gdbus answer cannot be read: " + text).caused_by(message));
  }
  return v;
}

Result<std::string> gdbus_call(const std::string& dest, const std::string& path, const std::string& method,
                               const std::vector<std::string>& args, int timeout_seconds = 20) {
  std::vector<std::string> argv = {"call",          "--session", "--timeout", std::to_string(timeout_seconds),
                                   "--dest",        dest,        "--object-path", path,
                                   "--method",      method};
  // The separator stops gdbus from reading arguments such as the "-1" of GetLayout as options of
  // its own.
  if (!args.empty()) argv.push_back("--");
  argv.insert(argv.end(), args.begin(), args.end());
  return run_ok("gdbus", argv);
}

// v is (ia{sv}av).
DbusMenuItem item_of(GVariant* v) {
  DbusMenuItem item;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats return new references to the property dictionary and the child array, which are
  // released at the end of the function.
  g_variant_get(v, "(i@a{sv}@av)", &id, &props, &children);
  item.id = id;
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, props);
  // The key is borrowed from the dictionary, while the value is a new reference that is released
  // at the bottom of the loop.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      item.label = g_variant_get_string(value, nullptr);
    } else if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      item.enabled = g_variant_get_boolean(value);
    } else if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      item.type = g_variant_get_string(value, nullptr);
    } else if (k == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      item.toggle_state = g_variant_get_int32(value);
    } else if (k == "icon-data") {
      // Any non-empty icon-data value sets has_icon; its type is not checked.
      item.has_icon = g_variant_n_children(value) > 0;
    } else if (k == "shortcut" && g_variant_is_of_type(value, G_VARIANT_TYPE("aas"))) {
      GVariantIter outer;
      GVariant* combo = nullptr;
      g_variant_iter_init(&outer, value);
      while ((combo = g_variant_iter_next_value(&outer)) != nullptr) {
        std::vector<std::string> keys;
        GVariantIter inner;
        const gchar* part = nullptr;
        g_variant_iter_init(&inner, combo);
        while (g_variant_iter_next(&inner, "&s", &part)) keys.emplace_back(part);
        item.shortcut.push_back(std::move(keys));
        g_variant_unref(combo);
      }
    }
    g_variant_unref(value);
  }
  GVariantIter citer;
  GVariant* child = nullptr;
  g_variant_iter_init(&citer, children);
  // Each child is boxed in a variant; "v" unboxes it, and the recursion builds the subtree.
  while (g_variant_iter_next(&citer, "v", &child)) {
    item.children.push_back(item_of(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return item;
}

}  // namespace

const DbusMenuItem* DbusMenuItem::find_label(const std::string& text) const {
  // The search is depth first, a node before its children, so the first match in menu order wins.
  if (label == text) return this;
  for (const auto& c : children) {
    if (const auto* found = c.find_label(text)) return found;
  }
  return nullptr;
}

Result<std::string> bus_name_of_pid(pid_t pid, const std::string& object_path, std::chrono::milliseconds limit,
                                    std::chrono::milliseconds poll) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Error last("no connection of process " + std::to_string(pid));
  while (std::chrono::steady_clock::now() < deadline) {
    auto names = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames", {});
    if (names) {
      auto v = parse(*names);
      if (v) {
        GVariant* list = g_variant_get_child_value(*v, 0);
        GVariantIter iter;
        const gchar* name = nullptr;
        g_variant_iter_init(&iter, list);
        std::vector<std::string> unique;
        while (g_variant_iter_next(&iter, "&s", &name)) {
          // Unique names begin with ':'. Well-known names are skipped, since they alias those same
          // connections.
          if (name[0] == ':') unique.emplace_back(name);
        }
        g_variant_unref(list);
        g_variant_unref(*v);
        for (const auto& n : unique) {
          auto owner = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.GetConnectionUnixProcessID", {n});
          // Matching "uint32 1234," and not just the digits keeps pid 123 from matching a
          // connection of pid 1234. A failed query skips the name.
          if (!owner || owner->find("uint32 " + std::to_string(pid) + ",") == std::string::npos) continue;
          // Some of a process's connections never answer (GLib's private
          // ones): ask briefly whether this one exports the object.
          auto xml = gdbus_call(n, object_path, "org.freedesktop.DBus.Introspectable.Introspect", {}, 2);
          // A connection counts only when its introspection data declares at least one interface
          // at that path.
          if (xml && xml->find("interface name=") != std::string::npos) return n;
        }
      }
    } else {
      // Only a failed ListNames replaces the default error, so the final error is the most recent
      // bus failure.
      last = names.error();
    }
    std::this_thread::sleep_for(poll);
  }
  return std::unexpected(last);
}

Result<DbusMenuItem> read_dbus_menu(const std::string& bus_name, const std::string& menu_path) {
  // Parent 0 is the root, depth -1 asks for every level, and the empty array asks for all
  // properties.
  auto text = gdbus_call(bus_name, menu_path, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"});
  if (!text) return fail(text.error());
  auto v = parse(*text);
  if (!v) return fail(v.error());
  // The reply is (revision, layout), so child 1 is the layout tuple.
  GVariant* layout = g_variant_get_child_value(*v, 1);
  DbusMenuItem root = item_of(layout);
  g_variant_unref(layout);
  g_variant_unref(*v);
  return root;
}

Status click_dbus_menu(const std::string& bus_name, const std::string& menu_path, int item_id) {
  auto text = gdbus_call(bus_name, menu_path, "com.canonical.dbusmenu.Event",
                         {std::to_string(item_id), "clicked", "<0>", "0"});
  if (!text) return fail(text.error());
  return {};
}

Result<std::string> notifier_property(const std::string& bus_name, const std::string& item_path,
                                      const std::string& property) {
  auto text = gdbus_call(bus_name, item_path, "org.freedesktop.DBus.Properties.Get",
                         {"org.kde.StatusNotifierItem", property});
  if (!text) return fail(text.error());
  auto v = parse(*text);
  if (!v) return fail(v.error());
  // Properties.Get answers (v), so the value sits inside the variant in child 0 and has to be
  // unboxed.
  GVariant* boxed = g_variant_get_child_value(*v, 0);
  GVariant* value = g_variant_get_variant(boxed);
  std::string out;
  // Strings and object paths come back bare. Other types come back in GVariant text form without
  // type annotations.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  } else {
    gchar* printed = g_variant_print(value, FALSE);
    out = printed;
    g_free(printed);
  }
  g_variant_unref(value);
  g_variant_unref(boxed);
  g_variant_unref(*v);
  return out;
}

}  // namespace vellora::testing_support
