#include "core/app_state.hpp"

namespace quillfen {

AppHandleCell APP_HANDLE;

std::uint64_t next_call_number() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace quillfen
