// How often the page is loaded again after its web process ended.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gtk/page_recovery.hpp"

namespace {

using quillfen::gtk::PageRecovery;
using std::chrono::seconds;

// A run of events, each at its second: 'L' the load finished, 'E' the web
// process ended; `want` the answers of the ends in order (1: load again).
struct Case {
    const char* name;
    std::vector<std::pair<char, int>> events;
    std::string want;
};

TEST(PageRecovery, ThreeTimesInARowThenTheMessageForGood) {
    const Case cases[] = {
        {"each end right after its load", {{'L', 0}, {'E', 1}, {'L', 2}, {'E', 3}, {'L', 4}, {'E', 5}, {'L', 6},
                                           {'E', 7}, {'L', 8}, {'E', 9}}, "11100"},
        {"ends before any load finished", {{'E', 0}, {'E', 1}, {'E', 2}, {'E', 3}}, "1110"},
        {"a page up a minute starts the count anew",
         {{'L', 0}, {'E', 1}, {'L', 2}, {'E', 3}, {'L', 4}, {'E', 64}, {'L', 65}, {'E', 66}, {'L', 67}, {'E', 68},
          {'L', 69}, {'E', 70}}, "111110"},
        {"just short of a minute does not", {{'L', 0}, {'E', 1}, {'L', 2}, {'E', 3}, {'L', 4}, {'E', 63}, {'L', 64},
                                             {'E', 65}}, "1110"},
        {"a minute without a finished load does not", {{'L', 0}, {'E', 1}, {'E', 2}, {'E', 200}, {'E', 201}}, "1110"},
        {"given up stays given up", {{'E', 0}, {'E', 1}, {'E', 2}, {'E', 3}, {'L', 4}, {'E', 500}}, "11100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PageRecovery recovery;
        const PageRecovery::Clock::time_point start{};
        std::string got;
        for (const auto& [event, at] : c.events) {
            if (event == 'L') {
                recovery.loaded(start + seconds(at));
            } else {
                got += recovery.ended(start + seconds(at)) ? '1' : '0';
            }
        }
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
