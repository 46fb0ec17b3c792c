// Platform layer: what the portable code needs of the desktop: the
// application's lifetime, managed state, the opener and dialogs (the window
// itself is in window.hpp, a dialog's options in dialogs.hpp). Each platform
// (gtk, headless) implements these interfaces in its own files beside this one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/dialogs.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace quillfen::platform {

// Managed state, found by its type. Values are registered once at start and
// live as long as the application.
class StateRegistry {
public:
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard guard(lock_);
        return entries_.emplace(std::type_index(typeid(T)), std::move(value)).second;
    }
    template <typename T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard guard(lock_);
        auto it = entries_.find(std::type_index(typeid(T)));
        if (it == entries_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex lock_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;
    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    virtual StateRegistry& state() = 0;
    // Asks the application to end with `code` once the event loop gets to it.
    virtual void exit(int code) = 0;
    // The opener service's open-path operation: the desktop's default
    // application for the path.
    virtual Result<void> open_path(const std::string& path) = 0;
    // The desktop services the shell drives; null on a platform without them.
    virtual std::shared_ptr<GlobalShortcutService> global_shortcut() { return nullptr; }
    virtual std::shared_ptr<TrayService> tray() { return nullptr; }

    // The labels of every window, in creation order.
    virtual std::vector<std::string> window_labels() = 0;
    // Hides or shows every window of the application.
    virtual Result<void> app_hide() = 0;
    virtual Result<void> app_show() = 0;
    // The shell service's open: an address in the desktop's default handler.
    virtual Result<void> open_url(const std::string& url) = 0;
    // A native file dialog; waits for the user. Answers null on cancel, a
    // path, or (open with `multiple`) a list of paths.
    virtual Result<Json> file_dialog(const DialogOptions& options) = 0;

    template <typename T>
    std::shared_ptr<T> lookup_managed_state() {
        return state().try_get<T>();
    }
};

}  // namespace quillfen::platform
