/*
 * Checks a filter that subtracts one time shift from the packets of all streams it is given here,
 * converting it to each time base, and moves the splice times in SCTE-35 sections along with it.
 * The shift is either configured or learned from the first packets, which are held back until it
 * is settled. Tests feed a TimestampShifter through feed_until() and then read the emitted packets
 * and the captured log; a learning filter needs more than a hundred packets before output can be
 * expected.
 */
#include "tessaline/shifttimestamps.hpp"
#include "tessaline/modulekeys.hpp"

#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::ShiftTimestamps;

struct TimestampShifter : FilterHarness<ShiftTimestamps> {
    explicit TimestampShifter(cmd::ts_type offset) : FilterHarness<ShiftTimestamps>(offset) {}

    // Feeds the messages and waits until n packets came out in all.
    void feed_until(std::vector<MessagePtr> const& msgs, size_t n) {
        for (auto const& m : msgs)
            feed(m);
        // The count covers everything emitted since the filter was made. With n = 0 the condition
        // holds at once, so nothing is waited for.
        ASSERT_TRUE(eventually([&] { return packets(emitted).size() >= n; })) << packets(emitted).size();
    }

    LogCapture log;
    LogLevel level{"shift_ts", utility::logger::NOTICE};
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
};

TEST(ShiftTimestamps, ConfiguredOffsetMovesEveryStreamInItsOwnTimeBase) {
    TimestampShifter s(1000000);
    auto v = make_video(s.channel);
    auto t = make_subtitle(s.channel, "sub", {1, 1000});
    s.feed_until({v, make_packet(v, 900000, 4, true, 3000), make_packet(t, 5000), make_packet(v, AV_NOPTS_VALUE)}, 3);
    auto out = packets(s.emitted);
    // The offset is in microseconds, so one second comes off: 900000 - 90000 = 810000 at 90 kHz,
    // and 5000 - 1000 = 4000 for the subtitle in milliseconds.
    EXPECT_EQ(out[0]->dts(), 810000);
    EXPECT_EQ(out[0]->pts_offset(), 3000);
    EXPECT_TRUE(out[0]->is_keyframe());
    EXPECT_EQ(out[1]->dts(), 4000);
    EXPECT_EQ(out[2]->dts(), AV_NOPTS_VALUE);
    EXPECT_TRUE(s.log.contains("New stream video"));
    EXPECT_TRUE(s.log.contains("In stream: "));
}

TEST(ShiftTimestamps, MissingPtsStaysMissing) {
    TimestampShifter s(1000000);
    auto v = make_video(s.channel);
    // pts = dts + offset; an offset that makes it AV_NOPTS_VALUE means no pts.
    auto no_pts =
        make_packet(v, 900000, 4, false, static_cast<cmd::ts_type>(static_cast<uint64_t>(AV_NOPTS_VALUE) - 900000));
    s.feed_until({no_pts, make_packet(v, AV_NOPTS_VALUE)}, 2);
    auto out = packets(s.emitted);
    EXPECT_EQ(out[0]->dts(), 810000);
    // The pts offset itself has to change here. It goes in as 2^63 - 900000 and, with the dts now
    // 810000, must come out as 2^63 - 810000 for the sum to stay AV_NOPTS_VALUE. The sum is
    // unsigned because a signed one would overflow.
    EXPECT_EQ(
        static_cast<cmd::ts_type>(static_cast<uint64_t>(out[0]->dts()) + static_cast<uint64_t>(out[0]->pts_offset())),
        AV_NOPTS_VALUE);
    EXPECT_EQ(out[1]->dts(), AV_NOPTS_VALUE);
    EXPECT_EQ(out[1]->pts_offset(), 0);
}

TEST(ShiftTimestamps, LearnsTheSmallestDecodeTimeOfTheFirstHundredPackets) {
    TimestampShifter s(ShiftTimestamps::learn);
    auto v = make_video(s.channel);
    auto t = make_subtitle(s.channel, "sub", {1, 1000});
    // Holds a hundred packets in the end: one without a time, 98 of video starting at 180000 (2
    // s), and a subtitle at 1500 (1.5 s), which is the smallest.
    std::vector<MessagePtr> held{v, make_packet(v, AV_NOPTS_VALUE)};
    for (int i = 0; i < 98; ++i)
        held.push_back(make_packet(v, 180000 + 3600 * i));
    // The subtitle's stream has no description yet: it takes the final shift later.
    held.push_back(make_packet(t, 1500));
    s.feed_until(held, 0);
    // This log line shows that the subtitle has been handled; only then does the check for no
    // output mean anything.
    ASSERT_TRUE(eventually([&] { return s.log.text().find("New shift is 1.5 seconds") != std::string::npos; }));
    EXPECT_TRUE(packets(s.emitted).empty());
    auto last = make_packet(v, 900000);
    s.feed_until({last}, 101);
    auto out = packets(s.emitted);
    ASSERT_EQ(out.size(), 101u);
    EXPECT_EQ(out[0]->dts(), AV_NOPTS_VALUE);
    // 1.5 s is 135000 ticks at 90 kHz, so 180000 becomes 45000, while the subtitle loses 1500 of
    // its own ticks and lands on 0.
    EXPECT_EQ(out[1]->dts(), 45000);
    EXPECT_EQ(out[99]->dts(), 0);
    EXPECT_EQ(out[99]->stream(), t);
    EXPECT_EQ(out[100]->dts(), 900000 - 135000);
    EXPECT_TRUE(s.log.contains("Initial shift is 2 seconds"));
    EXPECT_TRUE(s.log.contains("Final shift is 1.5 seconds"));
}

TEST(ShiftTimestamps, SpliceTimesOnScte35StreamsMoveWithTheShift) {
    TimestampShifter s(1000000);
    auto d = make_scte_stream(s.channel);
    auto id3 = make_data_stream(s.channel);
    Bytes const cue = splice_insert(900000);
    Bytes broken = cue;
    // Changes the last byte of the CRC. This is the one packet of the five that does not come out.
    broken.back() ^= 1;
    s.feed_until({data_packet(d, cue, 850000), data_packet(d, splice_null(), 860000), data_packet(d, broken, 870000),
                  data_packet(id3, {1, 2}, 880000), data_packet(d, time_signal(95000), AV_NOPTS_VALUE)},
                 4);
    auto out = packets(s.emitted);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0]->dts(), 760000);
    EXPECT_TRUE(out[0]->is_keyframe());
    auto section = section_in(out[0]->data());
    // The splice time loses the same 90000 ticks as the dts, and the CRC has to be renewed because
    // it covers that time.
    EXPECT_EQ(splice_pts(section), 810000u);
    EXPECT_NE(section.crc_32(), section_in(cue).crc_32());
    EXPECT_EQ(out[1]->dts(), 770000);
    EXPECT_EQ(bytes_of(out[1]->data()), splice_null());
    // 880000 - 90000. The two bytes on the other data stream are no valid section, yet the packet
    // passes, as only SCTE-35 streams are decoded.
    EXPECT_EQ(out[2]->dts(), 790000);
    EXPECT_EQ(out[3]->dts(), AV_NOPTS_VALUE);
    // The splice time moves even when the packet has no dts: 95000 - 90000 = 5000.
    EXPECT_EQ(splice_pts(section_in(out[3]->data())), 5000u);
    EXPECT_TRUE(s.log.contains("SCTE-35 decode: "));
    EXPECT_TRUE(s.log.contains("Data mediapacket [after process]:"));
}

TEST(ShiftTimestamps, OtherMessagesStopHere) {
    TimestampShifter s(0);
    auto v = make_video(s.channel);
    auto again = make_video(s.channel);
    s.feed_until({s.channel, new cmd::CutCue(v, 1, true), new cmd::TimeSync(s.channel, 1, 1, std::nullopt),
                  new cmd::EndOfStream(v.get()), v, again, make_packet(v, 7)},
                 1);
    auto msgs = s.emitted.messages();
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], v);
    EXPECT_EQ(msgs[1], again);
    // The second search starts just past the first hit, so a repeated line for the stream of the
    // same name would be found.
    EXPECT_EQ(s.log.text().find("New stream video", s.log.text().find("New stream video") + 1), std::string::npos);
}

TEST(ShiftTimestampsFactory, ReadsTheOffset) {
    struct Case {
        char const* offset;
        cmd::ts_type out;  // of a packet at 5 s, with 99 more packets at 4 s
    } const cases[] = {{" 1000000 ", 360000}, {nullptr, 90000}, {"-1", 90000}};
    // A configured second gives 450000 - 90000 = 360000. With no offset or -1 the shift is learned
    // as 4 s, giving 450000 - 360000 = 90000.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.offset ? c.offset : "none");
        boost::property_tree::ptree params;
        if (c.offset)
            params.put("offset", c.offset);
        Emitted e;  // outlives the filter
        auto f = tl::flowassembler::create_ShiftTimestamps(context_of(params));
        ASSERT_TRUE(boost::dynamic_pointer_cast<ShiftTimestamps>(f));
        e.connect_to(*f);
        auto v = make_video(make_channel());
        f->process(make_packet(v, 450000));
        for (int i = 0; i < 100; ++i)
            f->process(make_packet(v, 360000));
        ASSERT_TRUE(e.wait_for(101));
        EXPECT_EQ(packets(e).front()->dts(), c.out);
    }
    boost::property_tree::ptree bad;
    bad.put("offset", "10x");
    EXPECT_THROW(tl::flowassembler::create_ShiftTimestamps(context_of(bad)), tl::flowassembler::BadKey);
}

}  // namespace
}  // namespace tessaline_test
