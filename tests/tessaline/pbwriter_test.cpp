/*
 * Checks the records PBWriter makes of descriptions, packets and slices, first as raw bytes, then
 * as parsed messages, and last through a whole dump. Most writer tests feed a WriterRun, whose
 * settle() waits for the filter to catch up before the emitted bytes are parsed again. What a
 * writer has described and the ids it gave last for its lifetime, so the order of feeds within a
 * test decides which records appear. The last test sends a dump of real media through the reader
 * and writer filters and compares the two files byte for byte.
 */
#include "mediadump_helpers.hpp"
#include "tessaline/filereader.hpp"
#include "tessaline/filewriter.hpp"
#include "tessaline/pbreader.hpp"
#include "tessaline/pbwriter.hpp"

using namespace tessaline_test;

namespace {

// A fresh writer; records() returns what it emitted for everything fed so far.
class WriterRun {
public:
    void feed(MessagePtr const& m) { h.feed(m); }

    // The StopAll fed here works as a fence: once that same object is the last one emitted, the
    // messages fed before it have been handled. Only this newest marker is taken off the returned
    // copy. The harness keeps what was emitted, so a second call returns the earlier output again,
    // with the earlier marker still inside it.
    std::vector<MessagePtr> settle() {
        MessagePtr marker(new cmd::StopAll);
        feed(marker);
        EXPECT_TRUE(eventually([&] {
            auto m = h.emitted.messages();
            return !m.empty() && m.back() == marker;
        }));
        auto out = h.emitted.messages();
        out.pop_back();
        return out;
    }

    std::vector<mediaproto::Msg> records() { return records_of(bytes_of(settle())); }

    Harness<tl::PBWriter> h;
};

// Reducing records to their types lets one assertion check both number and order, and makes the
// later access by index valid.
std::vector<mediaproto::Msg::Type> types_of(std::vector<mediaproto::Msg> const& records) {
    std::vector<mediaproto::Msg::Type> out;
    for (auto const& r : records)
        out.push_back(r.type());
    return out;
}

using T = mediaproto::Msg;

}  // namespace

// A record is a four-byte big-endian length, which doesn't count itself, followed by the message.
// For the packet the length is 0x11 = 17: two bytes of type, two of tag and size for the body, and
// 13 of body. The dts 90000 becomes the varint 90 bf 05, seven bits at a time from the lowest.
TEST(RecordFormat, BytesOnTheWire) {
    auto packet = packet_msg(0, 90000, "abc", true);
    auto none = stream_msg(0, "", "", mediaproto::Stream::VIDEO);
    auto profile = stream_msg(0, "", "");
    // As an unsigned 32-bit value -99 is 0xffffff9d, which takes five varint bytes. A signed field
    // would be sign-extended to 64 bits and take ten.
    profile.mutable_stream()->mutable_avparams()->set_profile(static_cast<uint32_t>(-99));
    auto nopts = packet_msg(0, static_cast<uint64_t>(AV_NOPTS_VALUE), "", true);
    struct Case {
        std::string record;
        std::string expected;
    } const cases[] = {
        {record(type_msg(T::Nop)), "00 00 00 02 08 00"},
        {record(type_msg(T::Stop)), "00 00 00 02 08 02"},
        {record(packet), "00 00 00 11 08 04 2a 0d 08 00 10 90 bf 05 20 00 2a 03 61 62 63"},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(hex(tc.record), tc.expected);

    // NONE is a negative enum value, and protobuf extends those to 64 bits, hence nine ff bytes
    // and a final 01. AV_NOPTS_VALUE has only bit 63 set, which gives nine 80 bytes and the same
    // 01.
    none.mutable_stream()->mutable_videomt()->set_pix_fmt(mediaproto::NONE);
    EXPECT_NE(hex(record(none)).find("50 ff ff ff ff ff ff ff ff ff 01"), std::string::npos);
    EXPECT_NE(hex(record(profile)).find("48 9d ff ff ff 0f"), std::string::npos);
    EXPECT_NE(hex(record(nopts)).find("10 80 80 80 80 80 80 80 80 80 01"), std::string::npos);
}

// A submessage that is present but empty still costs its tag and a zero size, 12 00, so the length
// grows from 2 to 4 compared with the bare Stop above.
TEST(RecordFormat, StopRecordWithItsEmptyBody) {
    auto stop = type_msg(T::Stop);
    stop.mutable_stop();
    EXPECT_EQ(hex(record(stop)), "00 00 00 04 08 02 12 00");
}

TEST(PBWriter, PacketOfAFreshWriterIsPrecededByItsDescriptions) {
    auto c = make_channel("ch", 7, {1, 1000});
    WriterRun run;
    // Only the packet is fed, so the Start and Stream records must come from the stream and
    // channel it refers to.
    run.feed(make_packet(make_video(c, "v"), 90000, 3, true));
    auto records = run.records();
    ASSERT_EQ(types_of(records), (std::vector{T::Start, T::Stream, T::MediaPacket}));
    EXPECT_EQ(records[0].start().channel(), "ch");
    EXPECT_EQ(records[0].start().start_ts(), 7u);
    EXPECT_EQ(records[0].start().tb_den(), 1000u);
    EXPECT_EQ(records[1].stream().id(), 0u);
    EXPECT_EQ(records[1].stream().channel(), "ch");
    auto const& p = records[2].mediapacket();
    EXPECT_EQ(p.stream_id(), 0u);
    EXPECT_EQ(p.dts(), 90000u);
    EXPECT_EQ(p.frametype(), mediaproto::I);
    // The optional fields must be absent here, which is not the same as being present with the
    // value 0.
    EXPECT_FALSE(p.has_pts_offset());
    EXPECT_FALSE(p.has_duration());
}

TEST(PBWriter, SliceDescribesItsStreamsFirst) {
    auto c = make_channel();
    auto v = make_video(c, "v");
    auto a = make_audio(c, "a");
    WriterRun run;
    // Ids follow the first appearance in the slice: v gets 0 and a gets 1. The third packet
    // belongs to v again and adds no description, so two Stream records precede the single
    // GopSlice.
    run.feed(make_slice({make_packet(v, 0, 4, true), make_packet(a, 10), make_packet(v, 3600)}, {3, 2}, {2, 5}));
    auto records = run.records();
    ASSERT_EQ(types_of(records), (std::vector{T::Start, T::Stream, T::Stream, T::GopSlice}));
    EXPECT_EQ(records[1].stream().name(), "v");
    EXPECT_EQ(records[2].stream().name(), "a");
    auto const& g = records[3].gopslice();
    EXPECT_EQ(g.ts_num(), 3);
    EXPECT_EQ(g.ts_den(), 2);
    EXPECT_EQ(g.duration_num(), 2);
    EXPECT_EQ(g.duration_den(), 5);
    ASSERT_EQ(g.packets_size(), 3);
    EXPECT_EQ(g.packets(0).stream_id(), 0u);
    EXPECT_EQ(g.packets(1).stream_id(), 1u);
    EXPECT_EQ(g.packets(2).dts(), 3600u);
}

TEST(PBWriter, StreamIdsStayPutAndNeverRepeatWithinADump) {
    auto a = make_channel("a");
    auto b = make_channel("b");
    auto va = make_video(a, "v");
    auto vb = make_video(b, "v");
    WriterRun run;
    run.feed(make_packet(va, 1));
    // Feeding a channel that is already described writes its Start once more, but doesn't restart
    // the ids or forget its streams.
    run.feed(a);
    run.feed(make_packet(vb, 2));
    // Channel a is still known, so only a Stream record follows. Its id is 2 because ids are
    // counted across the channels of a dump, not for each channel.
    run.feed(make_audio(a, "s"));
    auto records = run.records();
    ASSERT_EQ(types_of(records), (std::vector{T::Start, T::Stream, T::MediaPacket, T::Start, T::Start, T::Stream,
                                              T::MediaPacket, T::Stream}));
    EXPECT_EQ(records[1].stream().id(), 0u);
    EXPECT_EQ(records[5].stream().channel(), "b");
    EXPECT_EQ(records[5].stream().id(), 1u);
    EXPECT_EQ(records[6].mediapacket().stream_id(), 1u);
    EXPECT_EQ(records[7].stream().id(), 2u);
}

TEST(PBWriter, EndedStreamIsDescribedAgainUnderItsId) {
    auto c = make_channel();
    auto v = make_video(c, "v");
    auto a = make_audio(c, "a");
    WriterRun run;
    run.feed(make_packet(v, 1));
    run.feed(make_packet(a, 1));
    run.feed(MessagePtr(new cmd::EndOfStream(v.get())));
    // Start, two Streams and two packets make five, so EndOfStream itself writes no record. The
    // second records() call below returns these five again, and the new ones start at index 5.
    EXPECT_EQ(run.records().size(), 5u);
    run.feed(make_packet(v, 2));
    auto records = run.records();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[5].type(), T::Stream);
    EXPECT_EQ(records[5].stream().id(), 0u);
    EXPECT_EQ(records[6].mediapacket().stream_id(), 0u);
}

TEST(PBWriter, OnlyRecordsAndStopAllLeaveIt) {
    auto c = make_channel();
    MessagePtr const stop_all(new cmd::StopAll);
    WriterRun run;
    // A Stop command for a channel, a raw block and StartAll are all swallowed. StopAll passes
    // through as the same object, and settle() has already removed its own marker, so exactly one
    // message is left.
    run.feed(MessagePtr(new cmd::Stop(c)));
    run.feed(block("raw"));
    run.feed(MessagePtr(new cmd::StartAll));
    run.feed(stop_all);
    auto out = run.settle();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], stop_all);
}

TEST(PBWriter, PacketFields) {
    auto c = make_channel();
    auto v = make_video(c, "v");
    auto delegated = boost::intrusive_ptr<tl::AVMediaPkt>(new tl::AVMediaPkt);
    // av_new_packet resets the packet's fields to their defaults, so the timestamps and duration
    // have to be set after it.
    av_new_packet(delegated->_pkt.get(), 2);
    delegated->_pkt->dts = 10;
    delegated->_pkt->pts = 12;
    delegated->_pkt->duration = 3600;
    delegated->_si = v;
    WriterRun run;
    // The offset is stored in 32 bits: 4294967297 is 2^32 + 1 and keeps only 1, while -1 in the
    // next packet wraps to 4294967295. That next packet also has no payload, and its data field
    // must still be present.
    run.feed(make_packet(v, 0, 1, false, 4294967297));
    run.feed(make_packet(v, 1, 0, false, -1));
    run.feed(delegated);
    auto records = run.records();
    ASSERT_EQ(records.size(), 5u);
    auto const& offset = records[2].mediapacket();
    EXPECT_EQ(offset.pts_offset(), 1u);
    EXPECT_EQ(offset.frametype(), mediaproto::P);
    auto const& negative = records[3].mediapacket();
    EXPECT_EQ(negative.pts_offset(), 4294967295u);
    EXPECT_TRUE(negative.has_data());
    EXPECT_TRUE(negative.data().empty());
    auto const& timed = records[4].mediapacket();
    // The offset is pts minus dts, here 12 - 10 = 2.
    EXPECT_EQ(timed.pts_offset(), 2u);
    EXPECT_EQ(timed.duration(), 3600u);
    EXPECT_EQ(timed.data().size(), 2u);
}

TEST(PBWriter, StreamBodies) {
    auto c = make_channel();
    auto nv12 = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::VideoStreamInfoImpl(c, "nv12", "rawvideo", 100, {1, 25}, "", 64, 48, {50, 2}, {4, 3}, AV_PIX_FMT_NV12,
                                     {{"z", "1"}, {"a", "2"}}, nullptr, nullptr));
    auto rgb = boost::intrusive_ptr<cmd::StreamInfo const>(new cmd::VideoStreamInfoImpl(
        c, "rgb", "rawvideo", 100, {1, 25}, "", 64, 48, {25, 1}, {1, 1}, AV_PIX_FMT_RGB24, {}, nullptr, nullptr));
    auto audio = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::AudioStreamInfoImpl(c, "a", "aac", 16000, {1, 48000}, std::string("\x11\x90", 2), 48000,
                                     cmd::AudioLayout("5.1"), AV_SAMPLE_FMT_S16, {}, nullptr));
    auto sub = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::SubtitleStreamInfoImpl(c, "s", "webvtt", 0, {1, 1000}, 720, 576, "", "", {}, nullptr));
    auto data = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(c, "d", "scte_35", 0, {1, 90000}, "", {{"k2", "v2"}, {"k1", "v1"}}, nullptr));
    WriterRun run;
    // The channel is never fed, yet its Start comes first, so the five descriptions give six
    // records and stream n is found at index n + 1.
    for (auto const& s : {nv12, rgb, audio, sub, data})
        run.feed(s);
    auto records = run.records();
    ASSERT_EQ(records.size(), 6u);
    auto const& v = records[1].stream();
    EXPECT_EQ(v.type(), mediaproto::Stream::VIDEO);
    EXPECT_EQ(v.videomt().pix_fmt(), mediaproto::NV12);
    // The rate was given as 50/2 and arrives in lowest terms as 25/1.
    EXPECT_EQ(v.videomt().fps_num(), 25u);
    EXPECT_EQ(v.videomt().fps_den(), 1u);
    EXPECT_EQ(v.videomt().aspect_num(), 4u);
    ASSERT_EQ(v.metadata_size(), 2);
    // Metadata comes out ordered by key, so "a" precedes "z" although it was given second. The
    // info of the data stream below follows the same order.
    EXPECT_EQ(v.metadata(0).key(), "a");
    EXPECT_FALSE(v.has_extradata());
    EXPECT_FALSE(v.has_avparams());
    // RGB24 is written as NONE, the value whose ten-byte form is checked above.
    EXPECT_EQ(records[2].stream().videomt().pix_fmt(), mediaproto::NONE);
    auto const& a = records[3].stream();
    EXPECT_EQ(a.type(), mediaproto::Stream::AUDIO);
    EXPECT_EQ(a.extradata(), std::string("\x11\x90", 2));
    EXPECT_EQ(a.audiomt().freq(), 48000u);
    EXPECT_EQ(a.audiomt().nchan(), 6u);
    EXPECT_EQ(a.audiomt().ssize(), 2u);
    EXPECT_EQ(a.audiomt().sample_fmt(), mediaproto::AudioMediaType::S16);
    EXPECT_EQ(a.audiomt().layout(), "5.1");
    auto const& s = records[4].stream();
    EXPECT_EQ(s.type(), mediaproto::Stream::SUBTITLE);
    EXPECT_EQ(s.subtitlemt().width(), 720u);
    // An empty header is left out rather than written as an empty string.
    EXPECT_FALSE(s.subtitlemt().has_header());
    EXPECT_FALSE(s.subtitlemt().has_aspect_num());
    auto const& d = records[5].stream();
    EXPECT_EQ(d.type(), mediaproto::Stream::DATA);
    ASSERT_EQ(d.datamt().info_size(), 2);
    EXPECT_EQ(d.datamt().info(0).key(), "k1");
}

TEST(PBWriter, RecordLengthAndSize) {
    mediaproto::Msg m = packet_msg(0, 1, "");
    // Past 127 bytes the sizes of the data and of the packet body each need a second varint byte,
    // and the 2 subtracted makes room for them. The message is then exactly 258 bytes, or 262 with
    // its prefix. As 258 is 0x0102, its two low bytes differ and show the byte order.
    m.mutable_mediapacket()->set_data(std::string(258 - m.ByteSizeLong() - 2, 'x'));
    auto r = tl::serialize(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data().second, 262u);
    EXPECT_EQ(hex(std::string(r->data().first, 4)), "00 00 01 02");
}

// A dump made from real media, read back by FileReader and PbReader and written again by
// PBWriter and FileWriter, is the same dump.
TEST(PBWriter, DumpReadAndWrittenAgainIsTheSame) {
    ScratchDir dir;
    make_media(dir.file("in.ts"), av_args);
    auto media = dump_source(dir.file("in.ts"));
    ASSERT_EQ(media.streams.size(), 2u);
    // The slice below takes packets 20 to 39, so there must be enough of them for single packets
    // before and after it.
    ASSERT_GT(media.packets.size(), 50u);

    {
        WriterRun first;
        first.feed(media.channel);
        for (auto const& s : media.streams)
            first.feed(s);
        for (size_t i = 0; i < 20; ++i)
            first.feed(media.packets[i]);
        first.feed(make_slice(std::vector(media.packets.begin() + 20, media.packets.begin() + 40)));
        for (size_t i = 40; i < media.packets.size(); ++i)
            first.feed(media.packets[i]);
        write_file(dir.file("first.pb"), bytes_of(first.settle()));
    }

    auto source = boost::make_shared<tl::FileReader>(dir.file("first.pb"));
    auto writer = boost::make_shared<tl::FileWriter>(dir.file("second.pb"));
    Emitted end;
    // Connected before the start, so that the StopAll that ends the wait can't be missed.
    end.connect_to(*writer);
    auto chain = source | boost::make_shared<tl::PbReader>() | boost::make_shared<tl::PBWriter>() | writer;
    tl::start(chain);
    ASSERT_TRUE(eventually([&] {
        auto m = end.messages();
        return !m.empty() && dynamic_cast<cmd::StopAll const*>(m.back().get());
    }));
    chain.reset();
    destroy(source);
    std::string const first = read_file(dir.file("first.pb"));
    std::string const second = read_file(dir.file("second.pb"));
    auto const records = records_of(first);
    // Equal files would prove little if the first lacked these fields, so it must hold codec
    // parameters and a nonzero duration somewhere. Records of other types return default
    // submessages, which simply don't match.
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](auto const& r) { return r.stream().has_avparams(); }));
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](auto const& r) { return r.mediapacket().duration(); }));
    // Comparing sizes first gives a readable failure, and EXPECT_TRUE below keeps gtest from
    // printing two binary dumps.
    EXPECT_EQ(first.size(), second.size());
    EXPECT_TRUE(first == second);
}
