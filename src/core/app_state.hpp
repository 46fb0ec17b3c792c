#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/settings.hpp"

namespace quillfen {

// The one managed application state, and the one owner of the settings
// record: every reader takes a `snapshot`, every writer goes through `update`,
// which changes the record and writes the settings file under one lock. So
// record and file change together, one writer after another, and the last
// writer wins in both. Nothing under that lock waits for the main thread: a
// writer does file I/O there, never a window operation.
class AppState {
public:
    explicit AppState(std::optional<AppSettings> settings) : current_settings_(std::move(settings)) {}

    std::optional<AppSettings> snapshot() const {
        std::lock_guard guard(mutex_);
        return current_settings_;
    }

    // Runs `fn(record)` under the lock, with the held record (or its absence)
    // to change; `fn` also writes the file when it changes the record.
    template <typename F>
    auto update(F&& fn) -> std::invoke_result_t<F&, std::optional<AppSettings>&> {
        std::lock_guard guard(mutex_);
        return fn(current_settings_);
    }

    // As `update`, for a change that replaces the whole record, such as a
    // save from the page. Calls run in any order on the workers; one that
    // arrived (by `call_number`) before the last replacement applied is
    // superseded by it: it does not run, and the answer is none.
    template <typename F>
    auto replace_in_order(std::uint64_t call_number, F&& fn)
        -> std::optional<std::invoke_result_t<F&, std::optional<AppSettings>&>> {
        std::lock_guard guard(mutex_);
        if (call_number <= last_replacement_) return std::nullopt;
        last_replacement_ = call_number;
        return fn(current_settings_);
    }

private:
    mutable std::mutex mutex_;
    std::optional<AppSettings> current_settings_;
    std::uint64_t last_replacement_ = 0;
};

// The order in which calls arrive: the dispatcher numbers each call as it
// takes it, on the thread that delivers the page's calls.
std::uint64_t next_call_number();

}  // namespace quillfen
