/*
 * Decodes one command's keyed arguments from its payload. Every getter goes through lookup, which
 * rejects a bytes payload and finds the key in a JSON object. The getter then checks the value's
 * kind, and any failure is wrapped by invalid_args_text with the key and the command name.
 */
#include "bridge/args.hpp"

#include "core/decode_text.hpp"

namespace quillfen {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view error) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(error);
}

std::string Args::wrap(std::string_view key, std::string_view error) const {
    return invalid_args_text(key, command_, error);
}

// A JSON payload that is not an object is treated as if the key were missing.
Result<const Json*> Args::lookup(std::string_view key, bool optional) const {
    if (payload_.is_bytes) {
        return fail(wrap(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                                  " but the IPC call used a bytes payload"));
    }
    if (payload_.json.is_object()) {
        auto it = payload_.json.find(std::string(key));
        if (it != payload_.json.end()) return &*it;
    }
    // An absent optional key is a success holding a null pointer, which callers must test before
    // dereferencing.
    if (optional) return static_cast<const Json*>(nullptr);
    return fail(wrap(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

Result<std::string> Args::text(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v) return fail(v.error());
    if (!(*v)->is_string()) return fail(wrap(key, invalid_type_text(**v, "a string")));
    return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    auto v = lookup(key, true);
    if (!v) return fail(v.error());
    // An absent key and an explicit null both give an empty optional; any other non-string value
    // fails.
    if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return fail(wrap(key, invalid_type_text(**v, "a string")));
    return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::vector<std::string>> Args::texts(std::string_view key) const {
    auto v = sequence(key);
    if (!v) return fail(v.error());
    std::vector<std::string> out;
    out.reserve((*v)->size());
    // Stops at the first non-string element: ["a", 1] fails on the 1, naming the key.
    for (const auto& element : **v) {
        if (!element.is_string()) return fail(wrap(key, invalid_type_text(element, "a string")));
        out.push_back(element.get<std::string>());
    }
    return out;
}

Result<const Json*> Args::sequence(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v) return fail(v.error());
    if (!(*v)->is_array()) return fail(wrap(key, invalid_type_text(**v, "a sequence")));
    return *v;
}

Result<bool> Args::truth(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v) return fail(v.error());
    if (!(*v)->is_boolean()) return fail(wrap(key, invalid_type_text(**v, "a boolean")));
    return (*v)->get<bool>();
}

Result<std::uint64_t> Args::u64(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v) return fail(v.error());
    const Json& value = **v;
    // For example, 5 gives 5, while -1 fails as an invalid value. 2.5 or "5" fails as an invalid
    // type, since neither is an integer.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return fail(wrap(key, invalid_value_text(value, "u64")));
    }
    return fail(wrap(key, invalid_type_text(value, "u64")));
}

Result<AppSettings> Args::settings(std::string_view key) const {
    auto v = lookup(key, false);
    if (!v) return fail(v.error());
    // The settings parser's bare error text is wrapped like the others; a successful parse is
    // returned as is.
    auto s = parse_app_settings(**v);
    if (!s) return fail(wrap(key, s.error()));
    return s;
}

}  // namespace quillfen
