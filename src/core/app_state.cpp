/*
 * Hands out call numbers 1, 2, 3, and so on, atomically across threads.
 */
#include "core/app_state.hpp"

#include <atomic>

namespace quillfen {

std::uint64_t next_call_number() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace quillfen
