/*
 * Checks when a watched write counts as stalled, without any sleeping: all times are offsets from
 * a single clock reading, so the machine's speed does not matter. Each table row runs its steps on
 * a new watch and then asks once.
 */
#include <gtest/gtest.h>

#include "tessaline/writewatch.hpp"

namespace {

namespace tl = zq::korvalis::tessaline;
using namespace std::chrono_literals;
using Clock = tl::WriteWatch::Clock;

}  // namespace

// A write stalls once it has waited the stall time since it began or since its last
// progress; a watch with no write in progress never stalls.
TEST(WriteWatch, AWriteStallsAfterItsStallTimeWithoutProgress) {
    auto const t0 = Clock::now();
    struct Case {
        char const* what;
        // A plain function pointer, so the lambdas capture nothing and get the watch and the start
        // time as parameters.
        void (*steps)(tl::WriteWatch&, Clock::time_point);
        Clock::duration asked_after;
        bool stalled;
    } const cases[] = {
        {"no write", [](tl::WriteWatch&, Clock::time_point) {}, 1h, false},
        {"waiting less", [](tl::WriteWatch& w, Clock::time_point t) { w.begin(t); }, 999ms, false},
        {"waiting the stall time", [](tl::WriteWatch& w, Clock::time_point t) { w.begin(t); }, 1s, true},
        {"progress restarts the wait",
         [](tl::WriteWatch& w, Clock::time_point t) {
             w.begin(t);
             // The wait now counts from 800 ms; at 1500 ms only 700 of the 1000 have passed.
             w.progress(t + 800ms);
         },
         1500ms, false},
        {"progress long ago",
         [](tl::WriteWatch& w, Clock::time_point t) {
             w.begin(t);
             // 100 ms plus the stall time is exactly 1100 ms, and the limit itself already counts
             // as stalled.
             w.progress(t + 100ms);
         },
         1100ms, true},
        {"the write is over",
         [](tl::WriteWatch& w, Clock::time_point t) {
             w.begin(t);
             w.end();
         },
         1h, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        tl::WriteWatch watch(1000);
        c.steps(watch, t0);
        EXPECT_EQ(watch.stalled(t0 + c.asked_after), c.stalled);
    }
}

TEST(WriteWatch, TheStallTimeIsSetBeforeUse) {
    tl::WriteWatch watch;
    EXPECT_EQ(watch.stall_ms(), tl::WriteWatch::default_stall_ms);
    watch.set_stall_ms(200);
    auto const t0 = Clock::now();
    watch.begin(t0);
    EXPECT_FALSE(watch.stalled(t0 + 199ms));
    EXPECT_TRUE(watch.stalled(t0 + 200ms));
}
