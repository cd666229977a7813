/*
 * Checks when cues become forced key frames of an encoder. take() converts a cue's time to the
 * encoder's ticks and stores it, or returns false when it is too late; take_due() is then asked
 * with a packet's time and gives out at most one due key frame a call, removing it. The fixture's
 * 90000 ticks are one second, which is tick 25 of the input.
 */
#include <boost/rational.hpp>
#include <gtest/gtest.h>

#include "filter_harness.hpp"
#include "tessaline/hw/hwcueschedule.hpp"

namespace {

using namespace tessaline_test;
using Schedule = zq::korvalis::tessaline::details::HWCueSchedule;

// Cues on a 90 kHz stream for an encoder whose input counts in 1/25 s.
class CueSchedule : public ::testing::Test {
protected:
    boost::intrusive_ptr<cmd::Cue> cue(cmd::ts_type time, bool out, std::string const& bytes) {
        return new cmd::DtmfCue(cue_stream, time, out, bytes);
    }

    // The duration is given in the cue stream's 90 kHz ticks, like the time.
    boost::intrusive_ptr<cmd::Cue> timed(cmd::ts_type time, cmd::ts_type duration, bool out) {
        boost::intrusive_ptr<cmd::Cue> c = cue(time, out, "");
        c->set_duration(duration);
        return c;
    }

    boost::intrusive_ptr<cmd::VideoStreamInfo const> cue_stream = make_video(make_channel());
    cmd::timebase_type const input_tb{1, 25};
    Schedule schedule;
};

TEST_F(CueSchedule, APacketAtTheCueTimeIsNotForcedTheNextOneIs) {
    // The last argument is the time of the last encoded packet, here 10, so the cue at 25 still
    // lies ahead.
    ASSERT_TRUE(schedule.take(*cue(90000, true, "12*"), input_tb, 10));
    EXPECT_FALSE(schedule.take_due(25));
    auto due = schedule.take_due(26);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->time, 25);
    EXPECT_TRUE(due->out);
    EXPECT_EQ(std::string(due->raw.begin(), due->raw.end()), "12*");
    // A key frame is given out once; a later packet does not get it again.
    EXPECT_FALSE(schedule.take_due(27));
}

// Two seconds are 50 ticks of 1/25 s: a cue 1.5 s behind the last encoded packet still
// counts, one 2 s behind is too late; before any packet, nothing is too late.
TEST_F(CueSchedule, ACueTwoSecondsLateIsDropped) {
    // 37 ticks are 1.48 s and pass; 50 ticks are exactly the limit and already too late.
    EXPECT_TRUE(schedule.take(*cue(90000, true, ""), input_tb, 25 + 37));
    EXPECT_FALSE(schedule.take(*cue(90000, false, ""), input_tb, 25 + 50));
    EXPECT_TRUE(schedule.take(*cue(0, false, ""), input_tb, std::nullopt));
    // Both accepted cues, at ticks 0 and 25, are overdue at 100, yet each needs a call of its own.
    EXPECT_TRUE(schedule.take_due(100));
    EXPECT_TRUE(schedule.take_due(100));
    EXPECT_FALSE(schedule.take_due(100));
}

TEST_F(CueSchedule, ADurationAddsTheEndWithTheOutFlagInverted) {
    // The cue starts at 25 and lasts 180000 / 90000 = 2 s, or 50 ticks, so its end is at 75 and
    // falls due at 76.
    ASSERT_TRUE(schedule.take(*timed(90000, 180000, true), input_tb, std::nullopt));
    auto start = schedule.take_due(26);
    ASSERT_TRUE(start);
    // Unlike the time, the duration is handed on in the cue's own ticks, not converted.
    EXPECT_EQ(start->duration, 180000);
    EXPECT_FALSE(schedule.take_due(75));
    auto end = schedule.take_due(76);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->time, 75);
    EXPECT_FALSE(end->out);
    EXPECT_TRUE(end->raw.empty());
    EXPECT_EQ(end->duration, 0);
}

TEST_F(CueSchedule, CuesAtOneTimeShareAKeyFrameOfTheSameFlag) {
    schedule.take(*cue(90000, true, "first"), input_tb, std::nullopt);
    schedule.take(*cue(90000, true, "second"), input_tb, std::nullopt);
    auto due = schedule.take_due(30);
    ASSERT_TRUE(due);
    // The bytes of the later cue replace those of the earlier one.
    EXPECT_EQ(std::string(due->raw.begin(), due->raw.end()), "second");
    EXPECT_FALSE(schedule.take_due(31));
}

// Different flags at one time make two key frames, out = false first; the bytes go with
// the first.
TEST_F(CueSchedule, CuesAtOneTimeWithBothFlagsMakeTwoKeyFrames) {
    schedule.take(*cue(90000, true, "in"), input_tb, std::nullopt);
    schedule.take(*cue(90000, false, "out"), input_tb, std::nullopt);
    auto first = schedule.take_due(30);
    auto second = schedule.take_due(31);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->out);
    EXPECT_EQ(std::string(first->raw.begin(), first->raw.end()), "out");
    EXPECT_TRUE(second->out);
    // Only one set of bytes is kept for the shared time, the last one taken, so "in" is never
    // given out.
    EXPECT_TRUE(second->raw.empty());
}

TEST_F(CueSchedule, AnInputTimeBaseOfZeroIsAnError) {
    // The conversion divides by the input time base, so a zero one throws even for a cue at time
    // 0.
    EXPECT_THROW(schedule.take(*cue(0, true, ""), cmd::timebase_type(0, 1), 5), boost::bad_rational);
}

}  // namespace
