/*
 * Checks standin's process-wide controls: fail registers a value under a name, and fault, called
 * with that name, counts the call and returns the value once it is due.
 */
#include <gtest/gtest.h>

#include "standin/control.hpp"

namespace {

class Faults : public ::testing::Test {
protected:
    // The controls outlive a test, so they are cleared after each one.
    void TearDown() override { standin::reset(); }
};

TEST_F(Faults, AFaultStartsAfterItsCountOfCallsAndLastsItsTimes) {
    // Two calls pass, the next two return -17, then the fault is spent.
    standin::fail("probe_entry", -17, 2, 2);
    std::vector<std::optional<int>> seen;
    for (int i = 0; i < 5; ++i)
        seen.push_back(standin::fault("probe_entry"));
    EXPECT_EQ(seen, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, -17, -17, std::nullopt}));
}

TEST_F(Faults, TimesZeroFailsEveryLaterCall) {
    standin::fail("probe_forever", -3, 0, 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(standin::fault("probe_forever"), -3);
}

TEST_F(Faults, AFaultCountsFromTheCallsMadeSoFar) {
    standin::fault("probe_counted");
    standin::fault("probe_counted");
    // The two earlier calls do not use up the one call let through.
    standin::fail("probe_counted", 5, 1);
    EXPECT_FALSE(standin::fault("probe_counted"));
    EXPECT_EQ(standin::fault("probe_counted"), 5);
}

TEST_F(Faults, ResetForgetsFaultsAndSettings) {
    standin::fail("probe_reset", -1, 0, 0);
    standin::set_encoder_buffer_kb(100);
    standin::reset();
    EXPECT_FALSE(standin::fault("probe_reset"));
    EXPECT_EQ(standin::encoder_buffer_kb(), 0u);
}

}  // namespace
