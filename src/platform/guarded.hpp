// Our callbacks run from places that cannot take an exception: the toolkit's
// C callbacks, the bodies of threads, the main loop's queue. An exception
// escaping into one of them ends the process, so each such entry runs our
// code through `guarded`, which drops whatever it throws after one line on
// standard error.
#pragma once

#include <string>
#include <string_view>

#include "core/diag.hpp"

namespace quillfen::platform {

// `where` names the entry for that line; the exception's own text is not
// printed, since it may quote data we were given.
template <typename F>
void guarded(std::string_view where, F&& f) noexcept {
    try {
        f();
    } catch (...) {
        try {
            diag_err("内部错误（已忽略）: " + std::string(where));
        } catch (...) {
        }
    }
}

}  // namespace quillfen::platform
