/*
 * Feeds SCTE-104 splice requests to the injecting filter and checks the SCTE-35 stream and
 * sections that come out. A request is made by changing fields of a sample message, wrapped in a
 * packet of a data stream and sent through the harness. The filter answers asynchronously, so the
 * tests wait for a number of messages or for a marker fed last. The stream description normally
 * goes in before the packets; the last test reverses that order.
 */
#include "tessaline/scteinject.hpp"

#include <boost/property_tree/ptree.hpp>

#include "scte/multiple_operation_message.hpp"
#include "timestamp_helpers.hpp"
#include "utility/strings.hpp"

namespace tessaline_test {
namespace {

using SCTEInjectHarness = FilterHarness<tl::SCTEInject>;

// One splice request behind the 0x08 byte, as a capture source sends it.
Bytes splice_request(uint8_t type, uint32_t event_id, uint16_t break_duration, uint16_t pre_roll) {
    // The sample includes the leading 0x08 byte, which is not part of the message itself, so the
    // decoder starts one byte later and gets one byte less.
    std::string const bytes = ext::base64::decode("CP//AB4AAKsAAAAAAQEBAA4BQAACtAAAAeAEsAAAAA==");
    scte_104::MultipleOperationMessage message(reinterpret_cast<uint8_t const*>(bytes.data()) + 1, bytes.size() - 1);
    message.decode();
    auto& request = message.operations().at(0).request_data();
    request.set_splice_insert_type(type);
    request.set_splice_event_id(event_id);
    request.set_break_duration(break_duration);
    request.set_pre_roll_time(pre_roll);
    // The setters change the decoded fields only; the bytes have to be encoded again before data()
    // reflects them.
    message.encode(true);
    return message.data();
}

// Unlike the plain data packets used elsewhere here, this one carries a pts offset; dts and offset
// both count in ticks of the stream's time base.
boost::intrusive_ptr<cmd::MediaPacketImpl> request_packet(StreamPtr s, Bytes const& bytes, cmd::ts_type dts,
                                                          cmd::ts_offset_type pts_offset) {
    boost::intrusive_ptr<cmd::MediaPacketImpl> p(
        new cmd::MediaPacketImpl(std::move(s), bytes.size(), dts, false, pts_offset));
    std::copy(bytes.begin(), bytes.end(), p->data_storage());
    return p;
}

struct Injector {
    // The name is set before the stream is fed because the outgoing description bears it, and the
    // stream is fed here so that later packets find a description.
    explicit Injector(cmd::timebase_type tb = {1, 90000}) : input(make_data_stream(make_channel(), "scte104", tb)) {
        h.filter->set_name("inject");
        h.feed(input);
    }

    // The packets sent for the given input packets, once the marker behind them arrived.
    std::vector<MediaPktPtr> translate(std::vector<MessagePtr> const& in) {
        // Call this once per Injector: the wait below is met by any end of stream, so a marker
        // left by an earlier call would end it too soon.
        for (auto const& m : in)
            h.feed(m);
        // This packet is never fed. It supplies a stream for the marker and keeps that stream
        // alive while the marker is built.
        auto const marker = make_packet(make_video(make_channel()), 1);
        h.feed(new cmd::EndOfStream(marker->stream().get()));
        // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(eventually([&] { return !of_type<cmd::EndOfStream>(h.emitted.messages()).empty(); }));
        return packets(h.emitted);
    }

    SCTEInjectHarness h;
    StreamPtr input;
};

TEST(SCTEInject, EachDataStreamBecomesAnScte35StreamOfItsOwn) {
    Injector i;
    ASSERT_TRUE(i.h.emitted.wait_for(1));
    auto const out = of_type<cmd::DataStreamInfo>(i.h.emitted.messages()).at(0);
    EXPECT_NE(out, i.input);
    EXPECT_EQ(out->name(), "inject");
    EXPECT_EQ(out->codec(), "scte_35");
    EXPECT_EQ(out->tb(), cmd::timebase_type(1, 90000));
    EXPECT_EQ(out->channel(), i.input->channel());
    ASSERT_NE(out->av_params(), nullptr);
    EXPECT_EQ(out->av_params()->codec_type, AVMEDIA_TYPE_DATA);
    EXPECT_EQ(out->av_params()->codec_id, AV_CODEC_ID_SCTE_35);
}

TEST(SCTEInject, SpliceStartBecomesTheSpliceOutTemplateWithItsFields) {
    Injector i;
    // The break is given in tenths of a second: 300 is 30 s, or 300 * 9000 = 2700000 ticks of 90
    // kHz. With no pre-roll the splice falls on the packet's own time.
    auto const sent = i.translate({data_packet(i.input, splice_request(1, 77, 300, 0), 900000)});
    ASSERT_EQ(sent.size(), 1u);
    auto const& pkt = sent[0];
    EXPECT_EQ(ext::base64::encode(reinterpret_cast<unsigned char const*>(pkt->data().first), pkt->data().second),
              "/DAlAAAAAAAAAP/wFAUAAABNf+/+AA27oH4AKTLgAAEQ/wAAq/YD0w==");
    EXPECT_EQ(pkt->dts(), 900000);
    EXPECT_EQ(pkt->pts_offset(), 0);
    EXPECT_TRUE(pkt->is_keyframe());
    EXPECT_EQ(pkt->stream(), of_type<cmd::DataStreamInfo>(i.h.emitted.messages()).at(0));
    auto const s = section_in(pkt->data());
    EXPECT_EQ(s.splice_insert().splice_event_id(), 77u);
    EXPECT_TRUE(s.splice_insert().out_of_network_indicator());
    EXPECT_EQ(s.splice_insert().break_duration().duration(), 2700000u);
    // splice_request() does not set these last three values, so they do not follow from its
    // arguments.
    EXPECT_EQ(s.splice_insert().unique_program_id(), 1);
    EXPECT_EQ(s.splice_insert().avail_num(), 16);
    EXPECT_EQ(s.splice_insert().avails_expected(), 255);
}

TEST(SCTEInject, SpliceEndBecomesTheSpliceInTemplate) {
    Injector i;
    // The request still carries a break of 300, but a splice-in has no duration. Leaving out the
    // five bytes of that field makes the section 35 bytes long instead of 40.
    auto const sent = i.translate({data_packet(i.input, splice_request(3, 78, 300, 0), 900000)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->data().second, 35u);
    auto const s = section_in(sent[0]->data());
    EXPECT_EQ(s.splice_insert().splice_event_id(), 78u);
    EXPECT_FALSE(s.splice_insert().out_of_network_indicator());
    EXPECT_FALSE(s.splice_insert().duration_flag());
    EXPECT_EQ(splice_pts(s), 900000u);
}

// The splice lies the pre-roll (milliseconds) after the packet's pts, whatever the
// input's time base; the packet keeps its pts offset.
TEST(SCTEInject, SpliceTimeIsThePacketPtsPlusThePreRoll) {
    struct Case {
        cmd::timebase_type tb;
        cmd::ts_type dts;
        cmd::ts_offset_type pts_offset;
        uint16_t pre_roll;
        cmd::ts_type out_dts;
        cmd::ts_offset_type out_offset;
        uint64_t splice;
    };
    // In the last case dts 250 at 1/25 is 10 s, or 900000 ticks; the offset of one frame is 3600
    // and the 40 ms pre-roll another 3600, which gives 907200. In the first, 4000 ms add 360000 to
    // 900000.
    for (auto const& c :
         {Case{{1, 1000}, 10000, 0, 4000, 900000, 0, 1260000}, Case{{1, 90000}, 900000, 0, 4000, 900000, 0, 1260000},
          Case{{1, 90000}, 900000, 3000, 0, 900000, 3000, 903000}, Case{{1, 25}, 250, 1, 40, 900000, 3600, 907200}}) {
        SCOPED_TRACE(c.tb.denominator());
        Injector i(c.tb);
        auto const sent =
            i.translate({request_packet(i.input, splice_request(1, 1, 10, c.pre_roll), c.dts, c.pts_offset)});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]->dts(), c.out_dts);
        EXPECT_EQ(sent[0]->pts_offset(), c.out_offset);
        EXPECT_EQ(splice_pts(section_in(sent[0]->data())), c.splice);
    }
}

TEST(SCTEInject, WhatCannotBeTranslatedIsDroppedWithAWarning) {
    // Declared first, so that it is capturing before the filter exists and until after it is gone.
    LogCapture log;
    Injector i;
    Bytes garbage{0x08, 0x00, 0x01};
    Bytes other = splice_request(1, 1, 10, 0);
    // Only the leading byte changes; the message behind it stays valid, so the refusal must come
    // from that byte.
    other[0] = 0x09;
    auto const sent =
        i.translate({data_packet(i.input, other, 1), data_packet(i.input, {}, 2),
                     data_packet(i.input, splice_request(2, 1, 10, 0), 3),
                     data_packet(i.input, splice_request(0, 1, 10, 0), 4), data_packet(i.input, garbage, 5)});
    // The marker has passed by now, so the packets fed ahead of it have been dealt with and their
    // warnings can be looked up.
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains("Unsupported Operation Message"));
    EXPECT_TRUE(log.contains("Unsupported Splice Insert Type: SpliceStart_Immediate"));
    EXPECT_TRUE(log.contains("Unsupported Splice Insert Type: Reserved"));
    EXPECT_TRUE(log.contains("SCTE-104 decode error: "));
}

// A packet that comes before any description waits for one and is translated after it;
// other messages pass meanwhile.
TEST(SCTEInject, APacketBeforeAnyDescriptionWaitsForItAndOtherMessagesPass) {
    // Uses the bare harness, because Injector would feed the description at once.
    SCTEInjectHarness h;
    auto const c = make_channel();
    auto const input = make_data_stream(c, "scte104");
    auto const video = make_video(c);
    auto const frame = make_packet(video, 7);
    boost::intrusive_ptr<cmd::EndOfStream> const end(new cmd::EndOfStream(video.get()));
    h.feed(data_packet(input, splice_request(1, 1, 10, 0), 1));
    h.feed(video);
    h.feed(frame);
    h.feed(end);
    ASSERT_TRUE(h.emitted.wait_for(2));
    // The end of stream overtakes the waiting data packet, and the video frame is absent from what
    // has been sent so far.
    EXPECT_EQ(h.emitted.messages(), (std::vector<MessagePtr>{video, end}));
    h.feed(input);
    ASSERT_TRUE(h.emitted.wait_for(4));
    auto const messages = h.emitted.messages();
    // Video and end hold places 0 and 1, so the new description comes third and the translated
    // packet, which must refer to it, fourth.
    EXPECT_NE(dynamic_cast<cmd::DataStreamInfo const*>(messages.at(2).get()), nullptr);
    auto const out = packets(h.emitted);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->stream(), messages.at(2));
    EXPECT_EQ(out[0]->dts(), 1);
}

}  // namespace
}  // namespace tessaline_test
