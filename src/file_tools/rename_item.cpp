#include "file_tools/rename_item.hpp"

#include "core/decode_text.hpp"

namespace quillfen {

Result<RenameItem> parse_rename_item(const Json& value) {
    auto text_of = [](const Json& v) -> Result<std::string> {
        if (!v.is_string()) return fail(invalid_type_text(v, "a string"));
        return v.get<std::string>();
    };
    if (value.is_object()) {
        // Fields are taken in the order the object lists them, so a bad value
        // is reported before a missing key, as a streaming decoder would.
        std::optional<std::string> original, new_name;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "original_path") {
                auto t = text_of(it.value());
                if (!t) return fail(t.error());
                original = std::move(*t);
            } else if (it.key() == "new_name") {
                auto t = text_of(it.value());
                if (!t) return fail(t.error());
                new_name = std::move(*t);
            }
        }
        if (!original) return fail(missing_field_text("original_path"));
        if (!new_name) return fail(missing_field_text("new_name"));
        return RenameItem{std::move(*original), std::move(*new_name)};
    }
    if (value.is_array()) {
        // Elements are decoded before the length is judged, as a sequence
        // visitor would.
        RenameItem item;
        for (std::size_t i = 0; i < value.size() && i < 2; ++i) {
            auto t = text_of(value[i]);
            if (!t) return fail(t.error());
            (i == 0 ? item.original_path : item.new_name) = std::move(*t);
        }
        if (value.size() < 2) return fail(invalid_length_text(value.size(), "struct RenameItem with 2 elements"));
        if (value.size() > 2) return fail(invalid_length_text(value.size(), "fewer elements in array"));
        return item;
    }
    return fail(invalid_type_text(value, "struct RenameItem"));
}

}  // namespace quillfen
