/*
 * Decodes the settings record, either from the file's text or from an already parsed value, and
 * encodes and writes it. Both decoders start from the defaults and send every field through
 * set_field, which picks the field by its index in kFieldNames. An object names its fields by key;
 * an array gives them in that order. The text decoder walks the text with JsonReader so that its
 * errors carry a position and a known key given twice is refused. Both decoders skip unknown keys.
 */
#include "core/settings.hpp"

#include <array>

#include "core/decode_text.hpp"
#include "core/json_reader.hpp"
#include "core/sys_io.hpp"

namespace quillfen {
namespace {

// set_field relies on this order: indexes 0 and 1 are the booleans, 2 to 4 the optional strings.
constexpr std::array<std::string_view, 5> kFieldNames = {"minimize_to_tray", "auto_launch", "close_action",
                                                          "global_shortcut", "proxy"};

// Unknown keys give -1, which both decoders skip without an error.
int field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        if (kFieldNames[i] == key) return static_cast<int>(i);
    }
    return -1;
}

// Applies one field's value; the error is the bare decoder text, the caller
// adds a position when it has one.
Result<void> set_field(AppSettings& s, int index, const Json& value) {
    // The callers keep index within 0 to 4; any index above 1 selects a string field.
    if (index <= 1) {
        if (!value.is_boolean()) return fail(invalid_type_text(value, "a boolean"));
        (index == 0 ? s.minimize_to_tray : s.auto_launch) = value.get<bool>();
        return {};
    }
    std::optional<std::string>& field = index == 2 ? s.close_action : index == 3 ? s.global_shortcut : s.proxy;
    // A null clears the field, so "close_action": null drops the default "minimize" instead of
    // keeping it.
    if (value.is_null()) {
        field.reset();
    } else if (value.is_string()) {
        field = value.get<std::string>();
    } else {
        return fail(invalid_type_text(value, "a string"));
    }
    return {};
}


}  // namespace

std::string default_close_action() { return "minimize"; }
std::string default_global_shortcut() { return "Alt+Space"; }

AppSettings default_app_settings() {
    AppSettings s;
    s.close_action = default_close_action();
    s.global_shortcut = default_global_shortcut();
    return s;
}

Result<AppSettings> parse_app_settings_text(std::string_view text) {
    JsonReader reader(text);
    AppSettings settings = default_app_settings();
    int c = reader.peek_non_ws();
    if (c == '{') {
        // The two callbacks share index: on_key sets it and on_value uses it for the same key.
        // seen marks the known keys already applied.
        std::array<bool, kFieldNames.size()> seen{};
        int index = -1;
        auto r = reader.read_object(
            0,
            [&](const std::string& key) -> Result<void> {
                index = field_index(key);
                // Refused at the key, so the position points at the second occurrence of the key.
                if (index >= 0 && seen[index]) return fail(duplicate_field_text(key));
                return {};
            },
            [&](std::string&&, Json&& value) -> Result<void> {
                if (index < 0) return {};
                seen[index] = true;
                return set_field(settings, index, value);
            });
        if (!r) return fail(r.error());
    } else if (c == '[') {
        // The limit of five makes a sixth element fail as "trailing characters", so set_field
        // never sees an index above 4.
        int index = 0;
        auto r = reader.read_array(
            0, [&](Json&& value) { return set_field(settings, index++, value); }, kFieldNames.size());
        if (!r) return fail(r.error());
    } else {
        // Anything else is read as a value first so the error names what was found.
        auto value = reader.read_value(0);
        if (!value) return fail(value.error());
        // For the text "42", the error names the number found and points at its last byte.
        return fail(reader.error_here(invalid_type_text(*value, "struct AppSettings")));
    }
    // Text after the closing bracket is refused, and the defaults filled in so far are discarded.
    if (auto r = reader.expect_end(); !r) return fail(r.error());
    return settings;
}

Result<AppSettings> parse_app_settings(const Json& value) {
    AppSettings settings = default_app_settings();
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            int index = field_index(it.key());
            if (index < 0) continue;
            if (auto r = set_field(settings, index, it.value()); !r) return fail(r.error());
        }
        return settings;
    }
    if (value.is_array()) {
        // With seven elements, the first five are applied before the length error, so a bad field
        // among them is reported first.
        for (std::size_t i = 0; i < value.size() && i < 5; ++i) {
            if (auto r = set_field(settings, static_cast<int>(i), value[i]); !r) return fail(r.error());
        }
        if (value.size() > 5) return fail(invalid_length_text(value.size(), "fewer elements in array"));
        return settings;
    }
    return fail(invalid_type_text(value, "struct AppSettings"));
}

Json app_settings_to_json(const AppSettings& s) {
    // An empty optional is written as null, so reading the file back keeps it empty instead of
    // restoring the default.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json out = Json::object();
    out["minimize_to_tray"] = s.minimize_to_tray;
    out["auto_launch"] = s.auto_launch;
    out["close_action"] = opt(s.close_action);
    out["global_shortcut"] = opt(s.global_shortcut);
    out["proxy"] = opt(s.proxy);
    return out;
}

Result<std::string> app_settings_to_pretty_json(const AppSettings& settings) {
    // The replace handler puts a replacement character in place of invalid UTF-8 instead of
    // throwing.
    return app_settings_to_json(settings).dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> read_settings_file(const std::string& path) {
    return sys::read_text_file(path, kSettingsFileMaxBytes);
}

std::expected<void, SettingsWriteError> write_settings_file(const std::string& path, const AppSettings& settings) {
    using Step = SettingsWriteError::Step;
    auto text = app_settings_to_pretty_json(settings);
    if (!text) return std::unexpected(SettingsWriteError{Step::encode, text.error()});
    // The 0600 mode applies only to a new file; an existing file keeps its own mode.
    auto written = sys::write_file_atomic(path, *text, 0600);
    if (!written) {
        return std::unexpected(
            SettingsWriteError{written.error().creating ? Step::create : Step::write, written.error().text});
    }
    return {};
}

}  // namespace quillfen
