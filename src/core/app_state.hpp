#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/settings.hpp"
#include "platform/app.hpp"

namespace quillfen {

// The one managed application state: the settings record read at start (or
// none), afterwards whatever the commands store. Hold the lock only to copy
// or replace the record (the shortcut save also rewrites the file under it).
struct AppState {
    std::mutex mutex;
    std::optional<AppSettings> current_settings;

    explicit AppState(std::optional<AppSettings> settings) : current_settings(std::move(settings)) {}

    std::optional<AppSettings> copy_settings() {
        std::lock_guard guard(mutex);
        return current_settings;
    }
    void replace_settings(std::optional<AppSettings> settings) {
        std::lock_guard guard(mutex);
        current_settings = std::move(settings);
    }
};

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

}  // namespace quillfen
