/*
 * Checks the table in which an encoder keeps cues until their picture comes. take() receives a
 * cue, the encoder's time base and the time of the last encoded picture; it converts, moves, drops
 * or stores the cue and may add a return cue at the end of a break. take_due() then hands out one
 * waiting cue at a time, earliest first, and removes it. The helpers build SCTE-35 sections, wrap
 * them in cues on a chosen time base and decode what comes out, and all_due() empties the table
 * for inspection.
 */
#include "tessaline/encodercuetable.hpp"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "filter_harness.hpp"
#include "scte/splice_info_section.hpp"
#include "utility/strings.hpp"

namespace tessaline_test {
namespace {

using tl::details::EncoderCue;
using tl::details::EncoderCueTable;

constexpr uint32_t event_id = 0x4000030A;
constexpr uint16_t program_id = 0x1234;
constexpr uint64_t start_pts = 900000;   // 10 s on the 90 kHz clock
constexpr uint64_t break_90k = 2700000;  // 30 s

// A splice_insert break start at start_pts, with a break duration when given one.
scte_35::SpliceInfoSection break_start(bool auto_return, uint64_t duration = break_90k) {
    scte_35::SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_tier(0xFFF);
    s.set_splice_command_type(scte_35::SPLICE_INSERT);
    auto& insert = s.splice_insert();
    insert.set_splice_event_id(event_id);
    insert.set_out_of_network_indicator(true);
    insert.set_program_splice_flag(true);
    // A duration of 0 stands for a break without one, so the flag is cleared with it.
    insert.set_duration_flag(duration != 0);
    insert.set_unique_program_id(program_id);
    insert.set_avail_num(1);
    insert.set_avails_expected(2);
    s.set_time_specified_flag(true);
    s.set_auto_return(auto_return);
    s.set_break_duration(duration);
    s.set_pts(start_pts);
    // encode() writes the fields into the bytes that data() returns, so it follows the last
    // setter. Tests that change a section afterwards call it again.
    s.encode();
    return s;
}

// A well-formed section with a command other than splice_insert, used to show that the table turns
// it away.
scte_35::SpliceInfoSection time_signal() {
    scte_35::SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_tier(0xFFF);
    s.set_splice_command_type(scte_35::TIME_SIGNAL);
    s.time_signal().splice_time().set_time_specified_flag(true);
    s.set_pts(start_pts);
    s.encode();
    return s;
}

// Wraps section bytes in a cue whose time and duration are ticks of tb. They are independent of
// the time written inside the section, so a test can make the two disagree.
boost::intrusive_ptr<cmd::Cue> scte_cue(std::vector<uint8_t> const& bytes, cmd::timebase_type tb, cmd::ts_type time,
                                        cmd::ts_type duration, bool out = true) {
    auto stream = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(make_channel(), "in.d.0", "scte_35", 0, tb, "", {}, nullptr));
    boost::intrusive_ptr<cmd::Scte35Cue> cue(
        new cmd::Scte35Cue(stream, time, duration, bytes.size(), out, false, false, {}));
    // data() of an empty vector may be null, which memcpy does not accept even for length 0.
    if (!bytes.empty())
        std::memcpy(cue->data_storage(), bytes.data(), bytes.size());
    return cue;
}

boost::intrusive_ptr<cmd::Cue> dtmf_cue(cmd::timebase_type tb, cmd::ts_type time, cmd::ts_type duration) {
    auto stream = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(make_channel(), "dtmf", "", 0, tb, "", {}, nullptr));
    boost::intrusive_ptr<cmd::DtmfCue> cue(new cmd::DtmfCue(stream, time, true, "1234"));
    cue->set_duration(duration);
    return cue;
}

scte_35::SpliceInfoSection decoded(std::vector<unsigned char> const& bytes) {
    scte_35::SpliceInfoSection s(bytes.data(), bytes.size());
    auto error = s.decode();
    // The text behind *error is evaluated only when the check fails, which is when there is an
    // error to read.
    EXPECT_FALSE(error) << *error;
    return s;
}

// Every pending cue, earliest first.
std::vector<EncoderCue> all_due(EncoderCueTable& table) {
    std::vector<EncoderCue> out;
    // The largest timestamp makes each waiting cue due, and as take_due() removes what it returns,
    // the loop ends with the table empty.
    while (auto cue = table.take_due(std::numeric_limits<cmd::ts_type>::max()))
        out.push_back(std::move(*cue));
    return out;
}

constexpr cmd::timebase_type clock90k{1, 90000};

// Sets the encoder's log category to NOTICE, since several tests look for lines the table logs,
// and to WARNING afterwards so that the change does not reach later tests.
class EncoderCueTableTest : public ::testing::Test {
protected:
    void SetUp() override { utility::logger::adjust_category("avvencoder", utility::logger::NOTICE); }
    void TearDown() override { utility::logger::adjust_category("avvencoder", utility::logger::WARNING); }
};

TEST_F(EncoderCueTableTest, OnTheSameClockTheSectionTravelsByteForByte) {
    EncoderCueTable table(false);
    auto const section = break_start(false);
    // Cue and encoder share the 90 kHz clock, so there is nothing to convert and the section is
    // not rewritten.
    table.take(*scte_cue(section.data(), clock90k, start_pts, 0), clock90k, 0);
    auto due = all_due(table);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0]._timespamp, cmd::ts_type(start_pts));
    EXPECT_TRUE(due[0]._out_of_network);
    EXPECT_EQ(due[0]._data, std::vector<unsigned char>(section.data().begin(), section.data().end()));
}

TEST_F(EncoderCueTableTest, OnAnotherClockTheSectionIsStampedAgainOnThe90kHzClock) {
    struct Case {
        cmd::timebase_type cue_tb;
        cmd::ts_type time, duration;
    };
    // Both cues mean 10 s and 30 s: 900000 / 90000 and 10000 / 1000 for the start. On the 1/25
    // encoder clock that is 250 and 750, while the section is stamped in 90 kHz ticks, 900000 and
    // 2700000.
    for (auto const& c :
         {Case{clock90k, cmd::ts_type(start_pts), cmd::ts_type(break_90k)}, Case{{1, 1000}, 10000, 30000}}) {
        LogCapture log;
        EncoderCueTable table(false);
        auto section = break_start(false);
        // The section's own time is not the cue's: the cue's time wins.
        section.set_pts(123);
        section.encode();
        table.take(*scte_cue(section.data(), c.cue_tb, c.time, c.duration), {1, 25}, 0);
        auto due = all_due(table);
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0]._timespamp, 250);
        EXPECT_EQ(due[0]._duration, 750u);
        auto const restamped = decoded(due[0]._data);
        EXPECT_EQ(restamped.splice_insert().splice_time().pts_time(), start_pts);
        EXPECT_EQ(restamped.splice_insert().break_duration().duration(), break_90k);
        EXPECT_TRUE(log.contains("Replaced splicedump data: " + restamped.to_base64()));
    }
}

TEST_F(EncoderCueTableTest, ACueIsDueAtTheFirstPictureAtOrAfterItsTime) {
    EncoderCueTable table(false);
    table.take(*scte_cue(break_start(false).data(), {1, 25}, 100, 0), {1, 25}, 0);
    EXPECT_FALSE(table.take_due(99));
    // No picture falls on 100, so the one at 101 gets the cue, which keeps its own time. Once
    // taken, it is no longer there for 200.
    auto due = table.take_due(101);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->_timespamp, 100);
    EXPECT_FALSE(table.take_due(200));
}

TEST_F(EncoderCueTableTest, CuesDueTogetherAreTakenOneByOneInTimeOrder) {
    EncoderCueTable table(false);
    table.take(*scte_cue(break_start(false).data(), {1, 25}, 20, 0), {1, 25}, 0);
    table.take(*scte_cue(break_start(false).data(), {1, 25}, 10, 0, false), {1, 25}, 0);
    auto first = table.take_due(30);
    auto second = table.take_due(30);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->_timespamp, 10);
    EXPECT_FALSE(first->_out_of_network);
    EXPECT_EQ(second->_timespamp, 20);
    EXPECT_FALSE(table.take_due(30));
}

// A cue without a splice time of its own, such as a DTMF cue.
TEST_F(EncoderCueTableTest, ACueTwoSecondsBehindTheLastPictureIsDropped) {
    struct Case {
        cmd::ts_type time;
        bool kept;
    };
    // The last picture is at 10000 ms. 8100 is 1.9 s behind and stays; 8000 is exactly 2 s behind
    // and goes, so the limit itself already drops a cue. Being 2 s ahead does no harm.
    for (auto const& c : {Case{8100, true}, Case{8000, false}, Case{12000, true}}) {
        LogCapture log;
        EncoderCueTable table(false);
        table.take(*dtmf_cue({1, 1000}, c.time, 0), {1, 1000}, 10000);
        EXPECT_EQ(all_due(table).size(), c.kept ? 1u : 0u) << c.time;
        if (!c.kept) {
            EXPECT_TRUE(log.contains("Cue 2s away from last encoded packet"));
        }
    }
}

TEST_F(EncoderCueTableTest, AnAutoReturningBreakBringsAReturnCueFromTheTemplate) {
    LogCapture log;
    EncoderCueTable table(false);
    // auto_return together with a duration yields a second cue at 900000 + 2700000 = 3600000,
    // which is 40 s on the 90 kHz clock.
    table.take(*scte_cue(break_start(true).data(), clock90k, start_pts, break_90k), clock90k, 0);
    auto due = all_due(table);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[1]._timespamp, cmd::ts_type(start_pts + break_90k));
    EXPECT_FALSE(due[1]._out_of_network);
    EXPECT_EQ(due[1]._duration, 0u);
    auto const back = decoded(due[1]._data);
    auto const& insert = back.splice_insert();
    EXPECT_EQ(insert.splice_event_id(), event_id);
    EXPECT_EQ(insert.unique_program_id(), program_id);
    EXPECT_FALSE(insert.out_of_network_indicator());
    EXPECT_FALSE(insert.duration_flag());
    // The event and program ids come from the start, but these counts differ from the 1 and 2 set
    // in break_start(): they belong to the template.
    EXPECT_EQ(insert.avail_num(), 16);
    EXPECT_EQ(insert.avails_expected(), 255);
    EXPECT_EQ(insert.splice_time().pts_time(), start_pts + break_90k);
    EXPECT_TRUE(
        log.contains("Created in_network cue size=" + std::to_string(due[1]._data.size()) + ", " + back.to_base64()));
}

TEST_F(EncoderCueTableTest, WithScteInDurationTheReturnIsTheStartsOwnSection) {
    // The flag given to the table selects the other way to build a return: the start's section
    // with the network flag and auto_return cleared and the splice time moved to the end, while
    // the duration and avail number stay.
    EncoderCueTable table(true);
    table.take(*scte_cue(break_start(true).data(), clock90k, start_pts, break_90k), clock90k, 0);
    auto due = all_due(table);
    ASSERT_EQ(due.size(), 2u);
    auto const back = decoded(due[1]._data);
    auto const& insert = back.splice_insert();
    EXPECT_EQ(insert.splice_event_id(), event_id);
    EXPECT_FALSE(insert.out_of_network_indicator());
    EXPECT_TRUE(insert.duration_flag());
    EXPECT_FALSE(insert.break_duration().auto_return());
    EXPECT_EQ(insert.break_duration().duration(), break_90k);
    EXPECT_EQ(insert.avail_num(), 1);
    EXPECT_EQ(insert.splice_time().pts_time(), start_pts + break_90k);
}

// A return already waiting where a break ends keeps its section, whether the encoder made
// it for the same start come again or the source sent it ahead of the start.
TEST_F(EncoderCueTableTest, AReturnWaitingWhereABreakEndsKeepsItsSection) {
    auto const start = scte_cue(break_start(true).data(), clock90k, start_pts, break_90k);
    auto const back = scte_cue(break_start(false, 0).data(), clock90k, start_pts + break_90k, 0, false);
    // The first pass takes the same start twice, the second takes a return and then its start.
    // Both end with two cues, as a cue for a time already occupied adds no further entry here.
    for (auto const& first : {start, back}) {
        EncoderCueTable table(false);
        table.take(*first, clock90k, 0);
        table.take(*start, clock90k, 0);
        auto due = all_due(table);
        ASSERT_EQ(due.size(), 2u);
        EXPECT_TRUE(due[0]._out_of_network);
        EXPECT_FALSE(due[0]._data.empty());
        EXPECT_FALSE(due[1]._out_of_network);
        EXPECT_FALSE(due[1]._data.empty());
        EXPECT_EQ(due[1]._duration, 0u);
    }
}

// Splice times against the last encoded picture, at 100 s on a 1/1000 clock, with a
// horizon of 600 s: where each cue waits, with what length, and what is refused.
TEST_F(EncoderCueTableTest, SpliceTimesAreTakenAgainstTheLastPicture) {
    constexpr cmd::ts_type now = 100000;
    struct Case {
        char const* what;
        std::vector<uint8_t> section;
        cmd::ts_type time, duration;
        bool out;
        bool open_break;                                       // the last cue taken began a break
        std::optional<std::pair<cmd::ts_type, uint64_t>> due;  // time, duration
        char const* warning;
    };
    auto immediate = break_start(false);
    immediate.splice_insert().set_splice_immediate_flag(true);
    immediate.encode();
    // auto_return is off in these sections, so a case leaves at most one cue. A break from 80 s
    // lasting 30 s is joined at 100 s with 10 s left, while one from 60 s was over at 90 s and is
    // refused. The 600 s horizon is inclusive and does not hold back the immediate splice dated
    // 700 s ahead. A return 40 s late counts only while a break is open, and then moves to the
    // current picture.
    Case const cases[] = {
        {"immediate, dated beyond the horizon",
         immediate.data(),
         now + 700000,
         0,
         true,
         false,
         {{now + 700000, 0}},
         nullptr},
        {"now", break_start(false).data(), now, 30000, true, false, {{now, 30000}}, nullptr},
        {"a little behind", break_start(false).data(), now - 1900, 0, true, false, {{now - 1900, 0}}, nullptr},
        {"a little ahead", break_start(false).data(), now + 2000, 0, true, false, {{now + 2000, 0}}, nullptr},
        {"far ahead within the horizon",
         break_start(false).data(),
         now + 600000,
         0,
         true,
         false,
         {{now + 600000, 0}},
         nullptr},
        {"beyond the horizon", break_start(false).data(), now + 600001, 0, true, false, std::nullopt,
         "splice 600.001s ahead of the stream, beyond the splice horizon of 600s: refused"},
        {"its break over", break_start(false).data(), now - 40000, 30000, true, false, std::nullopt,
         "splice 40.000s behind the stream, its break over: ignored"},
        {"out past, return ahead", break_start(false).data(), now - 20000, 30000, true, false, {{now, 10000}}, nullptr},
        {"a late return with no break", break_start(false, 0).data(), now - 40000, 0, false, false, std::nullopt,
         "splice 40.000s behind the stream, its break over: ignored"},
        {"a late return ends the break",
         break_start(false, 0).data(),
         now - 40000,
         0,
         false,
         true,
         {{now, 0}},
         nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EncoderCueTable table(false, {600});
        if (c.open_break) {
            // Opens a break at 50 s with the last picture also at 50 s, then takes the start out.
            // all_due() below thus sees the case's cue alone, while the table still remembers the
            // open break.
            table.take(*scte_cue(break_start(false).data(), {1, 1000}, now - 50000, 0), {1, 1000}, now - 50000);
            ASSERT_TRUE(table.take_due(now - 50000));
        }
        table.take(*scte_cue(c.section, {1, 1000}, c.time, c.duration, c.out), {1, 1000}, now);
        auto const due = all_due(table);
        ASSERT_EQ(due.size(), c.due ? 1u : 0u);
        if (c.due) {
            EXPECT_EQ(due[0]._timespamp, c.due->first);
            EXPECT_EQ(due[0]._duration, c.due->second);
            EXPECT_EQ(due[0]._out_of_network, c.out);
        }
        if (c.warning) {
            EXPECT_TRUE(log.contains("[avvencoder] [WARNING] Cue ")) << log.text();
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
    }
}

// A break joined late returns by itself at its own end.
TEST_F(EncoderCueTableTest, AJoinedBreakReturnsAtItsOwnEnd) {
    EncoderCueTable table(false);
    // The last picture is at 1800000, or 20 s, and the break runs from 10 s to 40 s. Its start
    // moves to 20 s with 20 s left, while the return stays at 3600000 instead of shifting with the
    // start.
    table.take(*scte_cue(break_start(true).data(), clock90k, start_pts, break_90k), clock90k, start_pts + 900000);
    auto due = all_due(table);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0]._timespamp, cmd::ts_type(start_pts + 900000));
    EXPECT_EQ(due[0]._duration, break_90k - 900000);
    EXPECT_EQ(due[1]._timespamp, cmd::ts_type(start_pts + break_90k));
    EXPECT_FALSE(due[1]._out_of_network);
}

TEST_F(EncoderCueTableTest, NoReturnCueWithoutAutoReturn) {
    // Both cues have a duration, but the splice_insert has auto_return off and the DTMF cue
    // carries no section that could ask for a return.
    for (auto const& cue : {scte_cue(break_start(false).data(), clock90k, start_pts, break_90k),
                            dtmf_cue(clock90k, start_pts, break_90k)}) {
        EncoderCueTable table(false);
        table.take(*cue, clock90k, 0);
        auto due = all_due(table);
        ASSERT_EQ(due.size(), 1u);
        EXPECT_EQ(due[0]._timespamp, cmd::ts_type(start_pts));
    }
}

TEST_F(EncoderCueTableTest, ABreakWithoutDurationKeepsOnlyItsStart) {
    EncoderCueTable table(false);
    // auto_return is set, but without a duration there is no end time at which a return could be
    // placed.
    table.take(*scte_cue(break_start(true, 0).data(), clock90k, start_pts, 0), clock90k, 0);
    EXPECT_EQ(all_due(table).size(), 1u);
}

TEST_F(EncoderCueTableTest, SectionsThatAreNotSpliceInsertsAreDropped) {
    // Lines of earlier tests are written out before the capture starts.
    utility::logger::flush();
    LogCapture log;
    EncoderCueTable table(false);
    // Three kinds of refusal follow: a section that decodes but holds another command, bytes that
    // are no section, and no bytes at all.
    table.take(*scte_cue(time_signal().data(), clock90k, start_pts, 0), clock90k, 0);
    std::vector<uint8_t> garbage{0x12, 0x34, 0x56};
    table.take(*scte_cue(garbage, clock90k, start_pts, 0), clock90k, 0);
    table.take(*scte_cue({}, clock90k, start_pts, 0), clock90k, 0);
    EXPECT_TRUE(all_due(table).empty());
    EXPECT_TRUE(log.contains("[avvencoder] [WARNING] "));
    EXPECT_TRUE(log.contains("SCTE-35 decode: "));
    // This searches the whole captured text, so a line left over from an earlier test could fail
    // it; hence the flush above.
    EXPECT_EQ(log.text().find("Cue: "), std::string::npos);
}

TEST_F(EncoderCueTableTest, BytesOfOtherCuesTravelUnchangedOnAnyClock) {
    EncoderCueTable table(false);
    // 4000 ms is 4 s, or tick 100 at 1/25. Only the cue's time is converted, as the key sequence
    // holds no time of its own.
    table.take(*dtmf_cue({1, 1000}, 4000, 0), {1, 25}, 0);
    auto due = all_due(table);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0]._timespamp, 100);
    EXPECT_EQ(std::string(due[0]._data.begin(), due[0]._data.end()), "1234");
}

}  // namespace
}  // namespace tessaline_test
