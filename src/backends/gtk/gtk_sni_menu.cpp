// The StatusNotifierItem's menu over com.canonical.dbusmenu (see
// gtk_sni_menu.hpp).
#include "gtk/gtk_sni_menu.hpp"

#include <algorithm>

#include "gtk/gtk_handles.hpp"

namespace quillfen::gtk::sni {
using platform::MenuEntry;

namespace {

// The interface as its document defines it; GDBus refuses calls that do not
// fit it before they reach us.
constexpr const char* k_menu_introspection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// In a dbusmenu label an underscore marks the access key; ours are plain
// texts, so each one stands for itself.
std::string menu_label(const std::string& label) {
    // Each underscore is doubled so the panel shows it literally instead of taking it as an
    // access-key mark: "Save_As" becomes "Save__As", and any other character is copied unchanged.
    std::string out;
    for (char c : label) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// g_variant_get_strv hands back an array of pointers into `strings` itself, so only the array is
// freed here; the names are copied into owned strings before the caller drops its reference to the
// variant.
std::vector<std::string> names_of(GVariant* strings) {
    std::vector<std::string> names;
    gsize count = 0;
    const gchar** list = g_variant_get_strv(strings, &count);
    for (gsize i = 0; i < count; ++i) names.emplace_back(list[i]);
    g_free(list);
    return names;
}

// Packs the list as an `ai` value; an empty list gives an empty array, which AboutToShowGroup
// relies on for its list of updates.
GVariant* ids(const std::vector<gint32>& list) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, list.data(), list.size(), sizeof(gint32));
}

// Copies an `ai` value's elements out, so the vector outlives the variant; an empty array gives an
// empty vector.
std::vector<gint32> ids_of(GVariant* array) {
    gsize count = 0;
    const auto* values = static_cast<const gint32*>(g_variant_get_fixed_array(array, &count, sizeof(gint32)));
    return std::vector<gint32>(values, values + count);
}

}  // namespace

// A D-Bus string must be UTF-8; a label or tooltip the page gave us is
// repaired rather than refused.
GVariant* text(const std::string& s) {
    // Valid text goes through as it is; otherwise g_utf8_make_valid replaces each invalid sequence
    // with U+FFFD, and the repaired copy is wrapped before the handle frees it.
    if (g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return g_variant_new_string(s.c_str());
    GcharHandle valid(g_utf8_make_valid(s.data(), gssize(s.size())));
    return g_variant_new_string(valid.get());
}

// Answers with the standard InvalidArgs error and `why` as its message; every refusal in call()
// comes through here.
void invalid_args(GDBusMethodInvocation* invocation, const char* why) {
    g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, why);
}

GDBusInterfaceInfo* SniMenu::interface_info() {
    // Parsed once and kept: GDBus holds on to the interfaces of the objects
    // it serves.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_menu_introspection, nullptr);
    // Null when the XML did not parse or does not hold the interface named by k_menu_interface.
    return node ? g_dbus_node_info_lookup_interface(node, k_menu_interface) : nullptr;
}

GVariant* SniMenu::property(std::string_view name) {
    // The menu-level properties are fixed: protocol version 3, left-to-right text, a normal status
    // and no extra icon-theme paths; any other name gives null.
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// Id 0 is the root, and entry i lives at entries_[i - 1]; the index is not checked here, so `id`
// must already have passed known_id.
GVariant* SniMenu::properties(gint32 id, const Names& wanted) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    auto want = [&](const char* name) {
        // An empty list means every property: with wanted {"label"} an item yields only its label,
        // and with {} it yields both label and enabled.
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };
    // The root carries only children-display, which tells the panel its children form a submenu.
    if (id == 0) {
        if (want("children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        const MenuEntry& entry = entries_[std::size_t(id) - 1];
        // A separator carries only its type; label and enabled are left out for it.
        if (entry.kind == MenuEntry::Kind::Separator) {
            if (want("type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
        } else {
            if (want("label")) g_variant_builder_add(&b, "{sv}", "label", text(menu_label(entry.label)));
            if (want("enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(entry.enabled));
        }
    }
    return g_variant_builder_end(&b);
}

// Only the root has children. A negative depth means unlimited and 0 means the node alone;
// GetLayout(0, 1) gives the root with every entry as a leaf, while GetLayout(3, -1) gives entry 3
// with no children.
GVariant* SniMenu::layout(gint32 id, gint32 depth, const Names& wanted) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
        for (std::size_t i = 1; i <= entries_.size(); ++i) {
            // Children are numbered 1 to entries_.size(); a negative depth is passed down
            // unchanged, so it stays unlimited at every level.
            g_variant_builder_add(&children, "v", layout(gint32(i), depth < 0 ? depth : depth - 1, wanted));
        }
    }
    return g_variant_new("(i@a{sv}@av)", id, properties(id, wanted), g_variant_builder_end(&children));
}

// A panel's event on entry `id`; the entry's own id when that is a
// choice, else empty. False: no such entry.
bool SniMenu::menu_event(gint32 id, std::string_view event, std::vector<std::string>& chosen) const {
    // An unknown id is the only failure; any event on the root, and every event other than
    // clicked, is acknowledged and does nothing.
    if (!known_id(id)) return false;
    if (id == 0 || event != "clicked") return true;
    const MenuEntry& entry = entries_[std::size_t(id) - 1];
    // A click on a separator or a disabled item is acknowledged without choosing anything. Choices
    // are appended, so one EventGroup can add several.
    if (entry.kind == MenuEntry::Kind::Item && entry.enabled) chosen.push_back(entry.id);
    return true;
}

// Returns true once the invocation has been answered, with a result or an error, and false only
// for a method it does not handle, which leaves the invocation unanswered. Clicks are only
// collected into `chosen`, not acted on here.
bool SniMenu::call(std::string_view method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   std::vector<std::string>& chosen) const {
    // Each branch checks the parameter type first, so the g_variant_get after it always meets the
    // format it expects.
    auto is = [&](const char* type) { return g_variant_is_of_type(parameters, G_VARIANT_TYPE(type)); };
    auto refuse = [&](const char* why) {
        invalid_args(invocation, why);
        return true;
    };
    if (method == "GetLayout") {
        if (!is("(iias)")) return refuse("expected (iias)");
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        // `@as` takes a reference of its own to the name list, released as soon as names_of has
        // copied the names.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const Names wanted = names_of(names);
        g_variant_unref(names);
        // The parent is checked only after that release, so the refusal path does not keep the
        // list alive.
        if (!known_id(parent)) return refuse("no menu item with that id");
        // For example, GetLayout(0, -1, []) returns revision_ with the root and every entry, each
        // carrying all its properties.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, wanted)));
        return true;
    }
    if (method == "GetGroupProperties") {
        if (!is("(aias)")) return refuse("expected (aias)");
        GVariant *list = nullptr, *names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &list, &names);
        std::vector<gint32> wanted_ids = ids_of(list);
        const Names wanted = names_of(names);
        g_variant_unref(list);
        g_variant_unref(names);
        // An empty id list means every item: ids 0 to entries_.size(), so 0, 1, 2 and 3 for three
        // entries.
        if (wanted_ids.empty()) {
            for (std::size_t i = 0; i <= entries_.size(); ++i) wanted_ids.push_back(gint32(i));
        }
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
        for (gint32 id : wanted_ids) {
            // Unknown ids are left out of the reply instead of refusing the whole call.
            if (known_id(id)) g_variant_builder_add(&b, "(i@a{sv})", id, properties(id, wanted));
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
        return true;
    }
    if (method == "GetProperty") {
        if (!is("(is)")) return refuse("expected (is)");
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        if (!known_id(id)) return refuse("no menu item with that id");
        // The filtered dictionary starts out floating; ref_sink makes it owned here, so it can be
        // released once the one value has been looked up.
        GVariant* all = properties(id, {name});
        g_variant_ref_sink(all);
        GVariant* value = g_variant_lookup_value(all, name, nullptr);
        g_variant_unref(all);
        // A name the entry lacks is refused, such as label on a separator, or anything on the root
        // but children-display.
        if (!value) return refuse("the menu item has no such property");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return true;
    }
    if (method == "Event") {
        if (!is("(isvu)")) return refuse("expected (isvu)");
        gint32 id = 0;
        const gchar* event = nullptr;
        // Passing null for the data and the timestamp skips them without taking any reference.
        g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
        if (!menu_event(id, event, chosen)) return refuse("no menu item with that id");
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return true;
    }
    if (method == "EventGroup") {
        if (!is("(a(isvu))")) return refuse("expected (a(isvu))");
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        std::vector<gint32> errors;
        gint32 id = 0;
        const gchar* event = nullptr;
        // A bad id is collected instead of failing the group, so the valid events in the same
        // group still take effect.
        while (g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
            if (!menu_event(id, event, chosen)) errors.push_back(id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", ids(errors)));
        return true;
    }
    if (method == "AboutToShow") {
        if (!is("(i)")) return refuse("expected (i)");
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (!known_id(id)) return refuse("no menu item with that id");
        // The menu is complete before it is shown.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        return true;
    }
    if (method == "AboutToShowGroup") {
        if (!is("(ai)")) return refuse("expected (ai)");
        GVariant* list = nullptr;
        g_variant_get(parameters, "(@ai)", &list);
        std::vector<gint32> errors;
        // ids_of copies the ids, so the list can be released after the loop.
        for (gint32 id : ids_of(list)) {
            if (!known_id(id)) errors.push_back(id);
        }
        g_variant_unref(list);
        // No entry ever needs an update, so the first array is always empty; the second lists the
        // ids that are not known.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", ids({}), ids(errors)));
        return true;
    }
    // A method not handled here, with no answer sent.
    return false;
}

}  // namespace quillfen::gtk::sni
