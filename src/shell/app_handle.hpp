// The application handle as the shell's process-wide cell, and what the
// shell reads through it for code that has no invocation to ask.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/app.hpp"

namespace quillfen {

// APP_HANDLE: set once by the setup step, then only read, from any thread. A
// reader sees it empty or complete, never half-written; a second store keeps
// the first value.
class AppHandleCell {
public:
    // True when this call stored the handle.
    bool set(std::shared_ptr<platform::AppHandle> handle) {
        bool stored = false;
        std::call_once(once_, [&] {
            value_ = std::move(handle);
            ready_.store(true, std::memory_order_release);
            stored = true;
        });
        return stored;
    }
    std::shared_ptr<platform::AppHandle> get() const {
        return ready_.load(std::memory_order_acquire) ? value_ : nullptr;
    }

private:
    std::once_flag once_;
    std::atomic<bool> ready_{false};
    std::shared_ptr<platform::AppHandle> value_;
};

extern AppHandleCell APP_HANDLE;

// The proxy setting of the held record (the default record's when none is
// held), for the update check and feedback; fails while APP_HANDLE is unset.
Result<std::optional<std::string>> held_proxy_setting();

}  // namespace quillfen
