#include "core/app_state.hpp"

namespace quillfen {
AppHandleCell APP_HANDLE;
}
