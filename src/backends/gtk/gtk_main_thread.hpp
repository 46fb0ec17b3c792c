// Carrying a call to the GTK main loop and waiting for its result.
#pragma once

#include <glib.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "platform/guarded.hpp"

namespace quillfen::gtk::gtk_main {

// The thread that runs the loop, set once by the application before any
// other thread exists. (Owning the default context is no test: before the
// loop starts nobody owns it, and g_main_context_invoke would then run a
// worker's call on the worker itself.)
inline std::thread::id& main_thread_id() {
    static std::thread::id id;
    return id;
}
inline bool on_main() { return std::this_thread::get_id() == main_thread_id(); }

// Queues `fn` to the main loop.
inline void post(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
            platform::guarded("main loop task", [data] { (*static_cast<std::function<void()>*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` at once on the main thread, else queues it there.
inline void run_or_post(std::function<void()> fn) {
    if (on_main()) {
        fn();
    } else {
        post(std::move(fn));
    }
}

template <typename F>
auto wait(F&& f) -> decltype(f()) {
    if (on_main()) return f();
    using R = decltype(f());
    std::promise<R> done;
    auto result = done.get_future();
    // What `f` throws goes back to the waiting thread, which must not wait
    // for a value that never comes.
    post([&] {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                done.set_value();
            } else {
                done.set_value(f());
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    return result.get();
}

}  // namespace quillfen::gtk::gtk_main
