#include "tessaline/cueextract.hpp"

#include <cstring>

#include "tessaline/avvideoencoder.hpp"
#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::CueExtract;
using CueExtractHarness = FilterHarness<CueExtract>;

struct Extractor {
    Extractor() { h.filter->set_name("extract"); }

    boost::intrusive_ptr<cmd::CutCue> cut(StreamPtr s, cmd::ts_type time, Bytes const& bytes) {
        boost::intrusive_ptr<cmd::CutCue> c(new cmd::CutCue(std::move(s), time, true));
        c->set_buffer(std::vector<unsigned char>(bytes.begin(), bytes.end()));
        return c;
    }

    // What the filter emitted for the messages, the end-of-stream marker behind them left out.
    std::vector<MessagePtr> run(std::vector<MessagePtr> const& in) {
        for (auto const& m : in)
            h.feed(m);
        boost::intrusive_ptr<cmd::EndOfStream> const end(new cmd::EndOfStream(companion.get()));
        h.feed(end);
        EXPECT_TRUE(eventually([&] {
            auto const got = h.emitted.messages();
            return !got.empty() && got.back() == end;
        }));
        auto got = h.emitted.messages();
        got.pop_back();
        return got;
    }

    CueExtractHarness h{"venc"};
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    StreamPtr companion = make_data_stream(channel, "venc.data", {1, 90000});
};

// A cut on the followed encoder's companion stream becomes a packet of the section it
// carries, ahead of the cut, on an SCTE-35 stream announced before the companion's own
// description; a second companion description passes alone.
TEST(CueExtract, CutsOfTheCompanionStreamBecomePackets) {
    Extractor e;
    Bytes const section = splice_insert(900000);
    auto const cut = e.cut(e.companion, 900000, section);
    auto const again = make_data_stream(e.channel, "venc.data", {1, 90000});
    auto const got = e.run({e.companion, cut, again});
    ASSERT_EQ(got.size(), 5u);
    auto const* scte = dynamic_cast<cmd::DataStreamInfo const*>(got[0].get());
    ASSERT_NE(scte, nullptr);
    EXPECT_EQ(scte->name(), "extract");
    EXPECT_EQ(scte->codec(), "scte_35");
    EXPECT_EQ(scte->tb(), cmd::timebase_type(1, 90000));
    EXPECT_EQ(scte->channel(), e.channel);
    EXPECT_EQ(got[1], e.companion);
    auto const* pkt = dynamic_cast<cmd::MediaPacket const*>(got[2].get());
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->stream().get(), scte);
    EXPECT_EQ(pkt->dts(), 500000);
    EXPECT_EQ(pkt->pts_offset(), 0);
    EXPECT_TRUE(pkt->is_keyframe());
    EXPECT_EQ(bytes_of(pkt->data()), section);
    EXPECT_EQ(got[3], cut);
    EXPECT_EQ(got[4], again);
}

TEST(CueExtract, OtherCuesPassWithoutAPacket) {
    Extractor e;
    auto const other = make_data_stream(e.channel, "venc2.data", {1, 90000});
    std::vector<MessagePtr> const cues{
        e.cut(other, 900000, splice_insert(1)),
        e.cut(e.companion, 900000, {}),
        scte_cue(e.companion, 900000, splice_insert(1)),
        new cmd::DtmfCue(e.companion, 900000, true, "12#"),
    };
    std::vector<MessagePtr> in{e.companion};
    in.insert(in.end(), cues.begin(), cues.end());
    auto const got = e.run(in);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(std::vector<MessagePtr>(got.begin() + 2, got.end()), cues);
}

TEST(CueExtract, ACutThatDoesNotDecodeIsDropped) {
    LogCapture log;
    Extractor e;
    Bytes broken = splice_insert(1);
    broken.back() ^= 1;
    auto const got = e.run({e.companion, e.cut(e.companion, 900000, broken)});
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(log.contains("SCTE-35 decode: CRC_32 mismatch"));
}

// A cut whose companion description never came still gets its stream and packet; a
// companion counted in another time base has its cut time brought to 90 kHz.
TEST(CueExtract, ACutBeforeItsDescriptionStillBecomesAPacket) {
    Extractor e;
    auto const slow = make_data_stream(e.channel, "venc.data", {1, 25});
    auto const got = e.run({e.cut(slow, 250, splice_insert(1))});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(dynamic_cast<cmd::DataStreamInfo const*>(got[0].get())->name(), "extract");
    EXPECT_EQ(dynamic_cast<cmd::MediaPacket const*>(got[1].get())->dts(), 900000 - 400000);
}

// The real thing: a software encoder forces a key frame at a cue and announces the cut,
// which comes out as an SCTE-35 packet of the cue's section.
TEST(CueExtract, AnEncodersCutBecomesAnScte35Packet) {
    boost::shared_ptr<tl::AVVideoEncoder> encoder = boost::make_shared<tl::AVVideoEncoder>("libx264", "", true, false);
    encoder->set_name("venc");
    encoder->set_option("preset", "ultrafast");
    encoder->set_option("g", "1000");
    encoder->set_option("sc_threshold", "0");
    CueExtractHarness h("venc");
    h.filter->set_name("extract");
    encoder->connect(h.filter);

    auto const channel = make_channel();
    boost::intrusive_ptr<cmd::VideoStreamInfo const> const raw(new cmd::VideoStreamInfoImpl(
        channel, "raw", "", 0, {1, 90000}, "", 160, 120, {25, 1}, {1, 1}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr));
    auto const cues = make_scte_stream(channel, "in.d.0");
    Bytes const section = splice_insert(10 * 3600);
    encoder->process(raw);
    encoder->process(scte_cue(cues, 10 * 3600, section));
    for (int i = 0; i < 20; ++i)
        encoder->process(make_packet(raw, 3600 * i, 160 * 120 * 3 / 2, true));
    encoder->process(new cmd::EndOfStream(raw.get()));
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::EndOfStream>(h.emitted.messages()).empty(); }));

    auto const messages = h.emitted.messages();
    auto const streams = of_type<cmd::DataStreamInfo>(messages);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->name(), "extract");
    EXPECT_EQ(streams[1]->name(), "venc.data");
    auto const scte = dts_of(h.emitted, "extract");
    ASSERT_EQ(scte.size(), 1u);
    EXPECT_EQ(scte[0], 10 * 3600 - 400000);
    for (auto const& p : packets(h.emitted)) {
        if (p->stream() == streams[0]) {
            EXPECT_EQ(bytes_of(p->data()), section);
        }
    }
    ASSERT_EQ(of_type<cmd::CutCue>(messages).size(), 1u);
}

}  // namespace
}  // namespace tessaline_test
