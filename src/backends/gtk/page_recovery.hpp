// When the page's web process ends unexpectedly (a crash, the memory limit),
// the page is loaded again, at most `k_max_returns` times in a row; after
// that the window shows a native message instead, so the user never faces a
// transparent window with nothing in it. A page that stays up a while after
// its load finished ends the row: a crash much later is a new one.
#pragma once

#include <chrono>
#include <optional>

namespace quillfen::gtk {

class PageRecovery {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int k_max_returns = 3;
    static constexpr Clock::duration k_stays_up = std::chrono::minutes(1);

    // The page's load finished at `now`.
    void loaded(Clock::time_point now) { loaded_at_ = now; }

    // The page's web process ended unexpectedly at `now`: whether the page is
    // to be loaded again (else the message shows, for good).
    bool ended(Clock::time_point now) {
        if (given_up_) return false;
        if (loaded_at_ && now - *loaded_at_ >= k_stays_up) returns_ = 0;
        loaded_at_.reset();
        if (returns_ == k_max_returns) {
            given_up_ = true;
            return false;
        }
        ++returns_;
        return true;
    }

private:
    int returns_ = 0;
    bool given_up_ = false;
    // When the page's current web process finished a load (none: not yet).
    std::optional<Clock::time_point> loaded_at_;
};

}  // namespace quillfen::gtk
