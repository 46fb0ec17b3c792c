// Portable core of the toolbox: settings record, JSON reading, result types,
// diagnostics and the shared application state. Nothing here knows GTK or X11.
#pragma once

#include <expected>
#include <string>

namespace quillfen {

// Every step that can fail answers its value or exactly one error text; the
// text is made once, at the failing step, and handed upward unchanged.
template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace quillfen
