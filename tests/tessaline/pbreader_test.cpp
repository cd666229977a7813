/*
 * Feeds a media dump, a run of records with a four-byte length before each, to the reader in
 * blocks and checks the messages it decodes. The reader gathers bytes until a record is whole, and
 * remembers channels and a table of streams by id to resolve later records. So a channel has to
 * come before its streams and a stream before its packets. A record that can't be resolved is
 * dropped alone, while a corrupt length or stream id makes the reader ignore its input until a
 * Stop arrives from upstream.
 */
#include <limits>
#include <optional>
#include <set>

#include <boost/property_tree/info_parser.hpp>

#include "mediadump_helpers.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/pbreader.hpp"

using namespace tessaline_test;

namespace {

// A fresh reader; settle() returns what it emitted for everything fed so far.
class ReaderRun {
public:
    // Without an argument set_channel() isn't called at all, and channels keep the names they have
    // in the dump.
    explicit ReaderRun(std::optional<std::string> channel = {}) {
        if (channel)
            h.filter->set_channel(*channel);
    }

    void feed(std::string const& bytes) { h.feed(block(bytes)); }
    void feed(MessagePtr const& m) { h.feed(m); }

    // A StopAll passes through behind the blocks; it marks how far the reader got.
    std::vector<MessagePtr> settle() {
        // Each call needs a fresh marker: an earlier one is already among the emitted messages and
        // would end the wait at once.
        MessagePtr marker(new cmd::StopAll);
        _markers.insert(marker.get());
        feed(marker);
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this
        // function has to return one.
        EXPECT_TRUE(eventually([&] {
            auto m = h.emitted.messages();
            return std::find(m.begin(), m.end(), marker) != m.end();
        }));
        // Markers of earlier calls are still in the harness's list, so all of them are filtered
        // out, not just the latest.
        std::vector<MessagePtr> out;
        for (auto const& m : h.emitted.messages())
            if (!_markers.contains(m.get()))
                out.push_back(m);
        return out;
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto const& m : settle())
            out.push_back(text_of(*m));
        return out;
    }

    Harness<tl::PbReader> h;

private:
    // Addresses for comparison only. The harness's list owns the emitted markers, so their
    // addresses can't be reused by later messages.
    std::set<tl::MessageBase const*> _markers;
};

// Raises the reader's category so its INFO lines are written, for one test.
class ReaderLogAtInfo {
public:
    ReaderLogAtInfo() { utility::logger::adjust_category("pbreader", utility::logger::INFO); }
    // Sets WARNING whatever the level was before, so an inner object of this type would end the
    // INFO level of an outer one.
    ~ReaderLogAtInfo() { utility::logger::adjust_category("pbreader", utility::logger::WARNING); }
};

// Its fractions are all valid, so a test can spoil one field and know that this field caused the
// drop.
mediaproto::Msg video_msg(uint32_t id, std::string const& name, std::string const& channel) {
    auto m = stream_msg(id, name, channel, mediaproto::Stream::VIDEO);
    auto* vt = m.mutable_stream()->mutable_videomt();
    vt->set_width(320);
    vt->set_height(240);
    vt->set_fps_num(25);
    vt->set_fps_den(1);
    vt->set_aspect_num(4);
    vt->set_aspect_den(3);
    return m;
}

// Takes the fractions as raw pairs, unreduced and unchecked, so tests can pass 6/4, a zero
// denominator or the lowest int64.
mediaproto::Msg slice_msg(int64_t ts_num, int64_t ts_den, int64_t d_num, int64_t d_den) {
    auto m = type_msg(mediaproto::Msg::GopSlice);
    auto* g = m.mutable_gopslice();
    g->set_ts_num(ts_num);
    g->set_ts_den(ts_den);
    g->set_duration_num(d_num);
    g->set_duration_den(d_den);
    return m;
}

// A small dump holding every kind of record.
std::string sample_dump() {
    auto slice = slice_msg(6, 4, 2, 5);
    fill_packet(slice.mutable_gopslice()->add_packets(), 0, 180000, "key", true);
    fill_packet(slice.mutable_gopslice()->add_packets(), 1, 180010, "d", false);
    return record(start_msg("ch")) + record(video_msg(0, "v", "ch")) + record(stream_msg(1, "d", "ch")) +
           record(packet_msg(0, 90000, "frame")) + record(packet_msg(1, 90001, "data", false)) + record(slice) +
           record(type_msg(mediaproto::Msg::Nop)) + record(type_msg(mediaproto::Msg::Stop));
}

template <class T>
boost::intrusive_ptr<T const> as(MessagePtr const& m) {
    // Null when the message is of another type; otherwise the result shares ownership and stays
    // valid after the vector is gone.
    return dynamic_cast<T const*>(m.get());
}

}  // namespace

TEST(PbReader, SameMessagesWhateverTheBlockBoundaries) {
    std::string const dump = sample_dump();
    ReaderRun whole;
    whole.feed(dump);
    auto const expected = whole.texts();
    // One channel, two streams, two packets, one slice and the stop. The eighth record of the
    // dump, Nop, gives no message.
    ASSERT_EQ(expected.size(), 7u);
    EXPECT_EQ(expected[0], "channel(\"ch\" 0 1/90000)");
    EXPECT_EQ(expected[6], "stop(channel(\"ch\" 0 1/90000))");

    ReaderRun bytewise;
    // Blocks of one byte cut through each length prefix and each body, so everything read so far
    // has to survive from block to block.
    for (char c : dump)
        bytewise.feed(std::string(1, c));
    EXPECT_EQ(bytewise.texts(), expected);

    // Blocks that end 1, 2 and 3 bytes into the second record's length prefix.
    size_t const second = record(start_msg("ch")).size();
    for (size_t held : {1u, 2u, 3u}) {
        ReaderRun split;
        split.feed(dump.substr(0, second + held));
        split.feed(dump.substr(second + held));
        EXPECT_EQ(split.texts(), expected) << held;
    }
}

TEST(PbReader, RecordIsDecodedWhenItsLastByteArrives) {
    std::string const first = record(start_msg("ch"));
    std::string const second = record(stream_msg(0, "d", "ch"));
    std::string const third = record(packet_msg(0, 1));
    ReaderRun run;
    // The five bytes are the prefix and one byte of the body; the four fed next still leave the
    // record incomplete.
    run.feed(first + second + third.substr(0, 5));
    // settle() sends a StopAll in the middle of the third record. The bytes held for it must
    // survive that, or the rest fed below could not complete it.
    EXPECT_EQ(run.settle().size(), 2u);
    run.feed(third.substr(5, 4));
    EXPECT_EQ(run.settle().size(), 2u);
    run.feed(third.substr(9));
    EXPECT_EQ(run.settle().size(), 3u);
}

TEST(PbReader, BlockEndingAfterThePrefixWaitsForTheBody) {
    std::string const r = record(start_msg("ch"));
    ReaderRun run;
    run.feed(r.substr(0, 4));
    // A known length with no body yet is neither an empty record nor an error.
    EXPECT_TRUE(run.settle().empty());
    run.feed(r.substr(4));
    EXPECT_EQ(run.settle().size(), 1u);
}

TEST(PbReader, PrefixIsBigEndian) {
    // The varints of the data's length and of the body's length take one byte more each.
    auto m = packet_msg(0, 1, "");
    // Makes the body 258 bytes long, 0x0102, so that the two low bytes of the prefix differ. Read
    // in the other byte order it would be 33619968, which is below the length limit, and the
    // reader would wait for more bytes instead of reporting an error.
    std::string const data(258 - m.ByteSizeLong() - 2, 'x');
    m.mutable_mediapacket()->set_data(data);
    std::string const r = record(m);
    ASSERT_EQ(r.substr(0, 4), std::string("\x00\x00\x01\x02", 4));
    ReaderRun run;
    run.feed(record(start_msg("ch")) + record(stream_msg(0, "d", "ch")) + r.substr(0, r.size() - 1));
    EXPECT_EQ(run.settle().size(), 2u);
    run.feed(r.substr(r.size() - 1));
    auto out = run.settle();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(as<cmd::MediaPacket>(out[2])->data().second, data.size());
}

TEST(PbReader, ChannelSeenTwiceIsDroppedTheSecondTime) {
    ReaderLogAtInfo info;
    LogCapture log;
    ReaderRun run;
    // The name decides, not the content: the second record starts at 2, is decoded and logged and
    // then dropped, so the channel keeps start 1.
    run.feed(record(start_msg("ch", 1)) + record(start_msg("ch", 2)));
    auto out = run.settle();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(as<cmd::Channel>(out[0])->start_ts(), 1);
    EXPECT_TRUE(log.contains("decoded: channel(\"ch\" 2 1/90000)"));
    EXPECT_TRUE(log.contains("Already seen channel channel(\"ch\" 2 1/90000)"));
}

TEST(PbReader, ConfiguredChannelNameReplacesEveryChannel) {
    ReaderLogAtInfo info;
    LogCapture log;
    ReaderRun run("live");
    // Both channels become the one named live. Only the first gives a message, and stream t of
    // channel b is attached to it, so four records make three messages.
    run.feed(record(start_msg("a")) + record(start_msg("b")) + record(stream_msg(0, "s", "a")) +
             record(stream_msg(1, "t", "b")));
    auto out = run.settle();
    ASSERT_EQ(out.size(), 3u);
    auto channel = as<cmd::Channel>(out[0]);
    EXPECT_EQ(channel->name(), "live");
    EXPECT_EQ(as<cmd::StreamInfo>(out[1])->channel(), channel);
    EXPECT_EQ(as<cmd::StreamInfo>(out[2])->channel(), channel);
    EXPECT_TRUE(log.contains("Input channel: a"));
    EXPECT_TRUE(log.contains("Input channel: b"));
}

TEST(PbReader, FactoryTakesTheChannelName) {
    struct Case {
        char const* config;
        char const* name;
    } const cases[] = {{"channel live", "live"}, {"channel \"\"", "a"}, {"", "a"}};
    for (auto const& tc : cases) {
        boost::property_tree::ptree params;
        std::istringstream in(tc.config);
        boost::property_tree::read_info(in, params);
        // The reader comes from the factory here and not from the harness, so it is connected and
        // fed by hand.
        auto reader = zq::korvalis::tessaline::flowassembler::create_PbReader({nullptr, &params, ""});
        Emitted emitted;
        emitted.connect_to(*reader);
        reader->process(block(record(start_msg("a"))));
        ASSERT_TRUE(emitted.wait_for(1));
        EXPECT_EQ(as<cmd::Channel>(emitted.messages()[0])->name(), tc.name) << tc.config;
    }
}

TEST(PbReader, StreamOfAnUndescribedChannelIsDropped) {
    LogCapture log;
    ReaderRun run;
    // The start record comes too late. The dropped stream is not kept for it, and the packet finds
    // a stream table of size 0.
    run.feed(record(stream_msg(0, "s", "nowhere")) + record(packet_msg(0, 1)) + record(start_msg("nowhere")));
    auto out = run.settle();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(as<cmd::Channel>(out[0]));
    EXPECT_TRUE(log.contains("dropped stream \"s\" of undescribed channel \"nowhere\""));
    EXPECT_TRUE(log.contains("package stream id = 0 stream table: 0/"));
}

TEST(PbReader, PacketsOfUndescribedStreamsAreDroppedAndDecodingGoesOn) {
    LogCapture log;
    ReaderRun run;
    // Stream 5 makes the table six entries long. Id 6 lies just past its end and id 3 is a gap
    // inside it; both packets are dropped, and the one for stream 5 still comes out.
    run.feed(record(start_msg("ch")) + record(stream_msg(5, "s", "ch")) + record(packet_msg(6, 1)) +
             record(packet_msg(3, 2)) + record(packet_msg(5, 3)));
    auto out = run.settle();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(as<cmd::MediaPacket>(out[2])->dts(), 3);
    EXPECT_TRUE(log.contains("package stream id = 6 stream table: 6/"));
    EXPECT_TRUE(log.contains("package stream id = 3 stream table: 6/"));
}

TEST(PbReader, LaterStreamRecordTakesTheIdOver) {
    ReaderRun run;
    run.feed(record(start_msg("ch")) + record(stream_msg(0, "first", "ch")) + record(stream_msg(0, "second", "ch")) +
             record(packet_msg(0, 1)));
    // Both descriptions are emitted; only the packets that follow see the new owner of id 0.
    auto out = run.settle();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(as<cmd::MediaPacket>(out[3])->stream()->name(), "second");
}

TEST(PbReader, PacketFields) {
    auto with_duration = packet_msg(0, 7, "p", false);
    with_duration.mutable_mediapacket()->set_duration(3600);
    with_duration.mutable_mediapacket()->set_pts_offset(4294967295u);
    ReaderRun run;
    // Five records give four messages: the packet with dts 1 carries no data and is left out.
    run.feed(record(start_msg("ch")) + record(stream_msg(0, "s", "ch")) + record(packet_msg(0, 1, "")) +
             record(packet_msg(0, 5, "k", true)) + record(with_duration));
    auto out = run.settle();
    ASSERT_EQ(out.size(), 4u);
    auto key = as<cmd::MediaPacket>(out[2]);
    EXPECT_TRUE(key->is_keyframe());
    EXPECT_EQ(key->dts(), 5);
    EXPECT_EQ(key->duration(), 0u);
    auto other = as<cmd::MediaPacket>(out[3]);
    EXPECT_FALSE(other->is_keyframe());
    EXPECT_EQ(other->duration(), 3600u);
    EXPECT_EQ(other->pts_offset(), 4294967295);
}

TEST(PbReader, SliceTimesAndPackets) {
    auto slice = slice_msg(6, 4, 0, 5);
    fill_packet(slice.mutable_gopslice()->add_packets(), 0, 10, "", true);
    fill_packet(slice.mutable_gopslice()->add_packets(), 0, 11, "x", false);
    ReaderRun run;
    run.feed(record(start_msg("ch")) + record(stream_msg(0, "s", "ch")) + record(slice));
    auto out = run.settle();
    ASSERT_EQ(out.size(), 3u);
    auto g = as<cmd::GopSlice>(out[2]);
    // 6/4 is reduced to 3/2, and a duration of zero is accepted, 0/5 becoming 0/1.
    EXPECT_EQ(g->_ts, boost::rational<long>(3, 2));
    EXPECT_EQ(g->_duration, boost::rational<long>(0, 1));
    ASSERT_EQ(g->_packets.size(), 2u);
    // A packet of size 0 keeps its place inside a slice, although one that stands alone gives no
    // message.
    EXPECT_EQ(g->_packets[0]->data().second, 0u);
    EXPECT_EQ(g->_packets[1]->dts(), 11);
    EXPECT_FALSE(g->_cue || g->_cut || g->_out_of_network || g->_is_discontinuity);
}

TEST(PbReader, RecordsThatStandForNothing) {
    ReaderRun run;
    // Two records written out by hand follow the Nop, one with a body of two bytes and one with
    // length 0. The Stop comes before any channel, so there is nothing for it to end.
    run.feed(record(type_msg(mediaproto::Msg::Nop)) + std::string("\x00\x00\x00\x02\x08\x07", 6) +
             std::string("\x00\x00\x00\x00", 4) + record(type_msg(mediaproto::Msg::Stop)));
    EXPECT_TRUE(run.settle().empty());
    // Proves that the records above did not make the reader give up, and that a Stop is tied to
    // the channel described before it.
    run.feed(record(start_msg("ch")) + record(type_msg(mediaproto::Msg::Stop)));
    auto out = run.settle();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<cmd::Stop>(out[1])->channel(), out[0]);
}

TEST(PbReader, UpstreamStopDropsThePartialRecordOnly) {
    std::string const packet = record(packet_msg(0, 9));
    ReaderRun run;
    run.feed(record(start_msg("ch")) + record(stream_msg(0, "s", "ch")) + packet.substr(0, 7));
    // Without this the seven bytes already held would be completed with bytes of the next record,
    // and the rest would be read out of step. The Stop itself is not passed on, and the stream
    // table outlives it, so the packet still finds stream 0.
    run.feed(MessagePtr(new cmd::Stop(nullptr)));
    run.feed(packet);
    auto out = run.settle();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(as<cmd::MediaPacket>(out[2])->dts(), 9);
}

TEST(PbReader, EndOfInputInsideARecordIsTold) {
    std::string const packet = record(packet_msg(0, 9));
    {
        // This capture ends with the block, so the log of the complete dump can't mix with that of
        // the cut one.
        LogCapture log;
        ReaderRun run;
        run.feed(record(start_msg("ch")) + record(stream_msg(0, "s", "ch")) + packet);
        EXPECT_EQ(run.settle().size(), 3u);
        EXPECT_FALSE(run.h.filter->cut_short());
        EXPECT_FALSE(log.contains("cut short"));
    }
    LogCapture log;
    ReaderRun run;
    run.feed(record(start_msg("ch")) + record(stream_msg(0, "s", "ch")) + packet.substr(0, 7));
    // The StopAll that settle() sends is what ends the input here. Seven bytes less the four of
    // the prefix leave the 3 told in the log.
    EXPECT_EQ(run.settle().size(), 2u);
    EXPECT_TRUE(run.h.filter->cut_short());
    EXPECT_TRUE(log.contains("media dump cut short: the input ended inside its last record (3 of its " +
                             std::to_string(packet.size() - 4) + " bytes came); that record is dropped"));
    // Being cut short and giving up are separate states: the input ended early, but nothing in it
    // was corrupt.
    EXPECT_FALSE(run.h.filter->gave_up());
}

TEST(PbReader, JobMessagesPassThroughAndBlocksDoNot) {
    auto c = make_channel();
    MessagePtr const start(new cmd::StartAll);
    MessagePtr const eos(new cmd::EndOfStream(make_video(c).get()));
    ReaderRun run;
    run.feed(start);
    // Half a length prefix. The reader takes the block in, and neither the block nor anything made
    // from it shows up in the output.
    run.feed(std::string("\x00\x00", 2));
    run.feed(eos);
    auto out = run.settle();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], start);
    EXPECT_EQ(out[1], eos);
}

// The first case is one above the largest length allowed. It is refused as soon as the prefix is
// read, without waiting for a body of that size.
TEST(PbReader, CorruptLengthOrStreamIdGivesUpTheInput) {
    struct Case {
        std::string bad;
        char const* line;
    } const cases[] = {
        {std::string("\x04\x00\x00\x01", 4), "corrupt media dump: record length 67108865 exceeds 67108864"},
        {record(stream_msg(65536, "s", "ch")), "corrupt media dump: stream id 65536"},
        {record(packet_msg(4000000000u, 1)), "corrupt media dump: stream id 4000000000"},
    };
    for (auto const& tc : cases) {
        LogCapture log;
        ReaderRun run;
        // The valid packet behind the bad part must not come out: after giving up, the reader
        // skips well-formed records too, in this block and in later ones.
        run.feed(record(start_msg("ch")) + record(stream_msg(0, "s", "ch")) + tc.bad + record(packet_msg(0, 1)));
        EXPECT_EQ(run.settle().size(), 2u) << tc.line;
        EXPECT_TRUE(log.contains(tc.line));
        run.feed(record(packet_msg(0, 2)));
        EXPECT_EQ(run.settle().size(), 2u) << tc.line;
        // A new input is read again.
        run.feed(MessagePtr(new cmd::Stop(nullptr)));
        // This packet resolves although no stream was described again, so the Stop ends the
        // skipping but leaves the stream table as it was.
        run.feed(record(packet_msg(0, 3)));
        auto out = run.settle();
        ASSERT_EQ(out.size(), 3u) << tc.line;
        EXPECT_EQ(as<cmd::MediaPacket>(out[2])->dts(), 3);
    }
}

TEST(PbReader, TimesThatAreNoFractionDropTheRecord) {
    // The lowest int64 has no positive counterpart, so negating it while reducing a fraction would
    // overflow; it is refused even over 1.
    auto const lowest = std::numeric_limits<int64_t>::min();
    auto bad_fps = video_msg(1, "v", "ch");
    bad_fps.mutable_stream()->mutable_videomt()->set_fps_den(0);
    auto bad_tb = stream_msg(1, "d", "ch");
    bad_tb.mutable_stream()->set_tb_den(0);
    std::string const cases[] = {
        record(start_msg("other", 0, 1, 0)),
        record(bad_fps),
        record(bad_tb),
        record(slice_msg(1, 0, 1, 1)),
        record(slice_msg(1, 1, 1, 0)),
        record(slice_msg(lowest, 1, 1, 1)),
        record(slice_msg(1, -1, lowest, 1)),
    };
    for (auto const& bad : cases) {
        LogCapture log;
        ReaderRun run;
        // The bad record stands between a good stream and its packet, so three messages mean that
        // nothing else was lost with it.
        run.feed(record(start_msg("ch")) + record(stream_msg(0, "s", "ch")) + bad + record(packet_msg(0, 1)));
        auto out = run.settle();
        ASSERT_EQ(out.size(), 3u) << hex(bad);
        EXPECT_TRUE(as<cmd::MediaPacket>(out[2]));
        EXPECT_TRUE(log.contains("dropped a")) << hex(bad);
    }
}
