/*
 * Checks that the watchdog filter hands on what it is fed, and that its factory accepts only a
 * complete and numeric pair of periods.
 */
#include "tessaline/timeout.hpp"

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

TEST(Timeout, EveryMessagePassesUnchangedAndInOrder) {
    // Long periods: the watchdog must not fire while the test runs.
    FilterHarness<tl::Timeout> h(600000, 600000, true);
    auto const v = raw_video_stream("v");
    // Mixes descriptions, a packet and end markers; the comparison below is of pointers, so a copy
    // in place of the original would fail.
    std::vector<MessagePtr> const in{make_channel(), v, make_packet(v, 0), new cmd::Stop(make_channel()),
                                     new cmd::EndOfStream(v.get())};
    for (auto const& m : in)
        h.feed(m);
    ASSERT_TRUE(h.emitted.wait_for(in.size()));
    EXPECT_EQ(h.emitted.messages(), in);
}

TEST(Timeout, TheFactoryNeedsBothPeriods) {
    EXPECT_TRUE(tl::flowassembler::create_TimeOut(ModuleParams("timeout 600000\n start 600000\n start_delay yes").ctx));
    // Each key is missing once and malformed once; "5s" shows that a number with a unit is
    // refused.
    for (char const* bad : {"start 1000", "timeout 1000", "timeout 5s\n start 1000", "timeout 1000\n start x"})
        EXPECT_THROW(tl::flowassembler::create_TimeOut(ModuleParams(bad).ctx), tl::flowassembler::BadKey) << bad;
}

}  // namespace
