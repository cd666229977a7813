/*
 * Feeds stream descriptions, packets and control messages to a bitstream-filter stage and checks
 * what comes out. The fixture makes one second of H.264 and AAC in MPEG-TS with ffmpeg, demuxes it
 * once and shares the result between its tests, which only read it. They send it through feed_all,
 * which returns once the ends of stream have been emitted, so the output can then be read as a
 * finished list. The remaining tests build their own packets to show splitting, flushing and
 * dropping, and the last one creates filters from configuration keys.
 */
#include "tessaline/bsfilters.hpp"

#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "codec_test_helpers.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"

namespace tessaline_test {
namespace {

using tl::BSFilters;

class BSFiltersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ScratchDir dir;
        // Video comes first, so it is stream 0 and audio stream 1, which the expected names "v.0"
        // and "a.1" rely on. With -g 5 the 25 frames hold both keyframes and other frames. MPEG-TS
        // carries the AAC with ADTS headers, the input aac_adtstoasc needs.
        ASSERT_TRUE(make_media(dir / "av.ts",
                               "-f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
                               "-f lavfi -i sine=duration=1 -c:v libx264 -g 5 -c:a aac -f mpegts"));
        // demux reads every packet into memory and closes the file, so av does not need the file
        // afterwards.
        av = std::make_unique<Demuxed>(demux(dir / "av.ts"));
    }
    static void TearDownTestSuite() { av.reset(); }

    // Feeds every description and packet of the file, then the end of every stream.
    static void feed_all(FilterHarness<BSFilters>& h) {
        // Descriptions go first, because a packet whose stream has not been described is dropped.
        for (auto const& s : av->streams)
            h.feed(s);
        for (auto const& p : av->packets)
            h.feed(p);
        for (auto const& s : av->streams)
            h.feed(new cmd::EndOfStream(s.get()));
        ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted, av->streams.size()));
    }

    static inline std::unique_ptr<Demuxed> av;
};

// An ADTS header without a checksum takes 7 bytes, and the filter moves its content into the
// stream's configuration.
TEST_F(BSFiltersTest, AdtsToAscMakesEveryAudioPacketSevenBytesShorter) {
    FilterHarness<BSFilters> h;
    h.filter->set_name("bsf");
    h.filter->addAudioFilter("aac_adtstoasc");
    feed_all(h);
    auto const msgs = h.emitted.messages();
    auto const audio_in = av->first<cmd::AudioStreamInfo>();
    auto const in_packets = av->packets_of(audio_in.get());
    auto const audio_out = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(audio_out.size(), 1u);
    EXPECT_EQ(audio_out[0]->name(), "bsf.a.1");

    std::vector<boost::intrusive_ptr<tl::AVMediaPkt const>> out_packets;
    // Packets are picked by pointer to the emitted description, so one still naming the input
    // stream would be missing from the count below.
    for (auto const& p : of_type<tl::AVMediaPkt>(msgs))
        if (p->stream() == audio_out[0])
            out_packets.push_back(p);
    ASSERT_EQ(out_packets.size(), in_packets.size());
    for (size_t i = 0; i < in_packets.size(); ++i) {
        EXPECT_EQ(out_packets[i]->data().second + 7, in_packets[i]->data().second) << i;
        EXPECT_EQ(out_packets[i]->dts(), in_packets[i]->dts());
        EXPECT_EQ(out_packets[i]->_pkt->stream_index, 1);
    }
    // The filter's own parameters describe the packets: raw AAC with its configuration.
    ASSERT_TRUE(out_packets[0]->_pkt->side_data_elems || audio_out[0]->extradata().second);
}

TEST_F(BSFiltersTest, StreamsOfAKindWithoutFiltersPassUnchangedUnderNewNames) {
    FilterHarness<BSFilters> h;
    h.filter->set_name("bsf");
    feed_all(h);
    auto const msgs = h.emitted.messages();
    auto const video = of_type<cmd::VideoStreamInfo>(msgs);
    auto const audio = of_type<cmd::AudioStreamInfo>(msgs);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0]->name(), "bsf.v.0");
    EXPECT_EQ(audio[0]->name(), "bsf.a.1");
    EXPECT_EQ(audio[0]->layout().mask(), cmd::AudioLayout(1, cmd::AudioLayout::Channels{}).mask());
    auto const out = of_type<tl::AVMediaPkt>(msgs);
    // Sizes must agree before the loop pairs packets by index; the pairing also requires that
    // audio and video leave in the order they came.
    ASSERT_EQ(out.size(), av->packets.size());
    for (size_t i = 0; i < out.size(); ++i) {
        auto const& in = *av->packets[i];
        EXPECT_EQ(std::string(out[i]->data().first, out[i]->data().second),
                  std::string(in.data().first, in.data().second));
        // The sum is the presentation time, so this compares that time and not its two parts.
        EXPECT_EQ(out[i]->dts() + out[i]->pts_offset(), in.dts() + in.pts_offset());
        EXPECT_EQ(out[i]->is_keyframe(), in.is_keyframe());
        EXPECT_EQ(out[i]->duration(), in.duration());
    }
    // Each end of stream names the filter's own stream.
    auto const eos = of_type<cmd::EndOfStream>(msgs);
    // feed_all ends the streams in file order, video before audio.
    EXPECT_EQ(eos[0]->stream(), video[0]);
    EXPECT_EQ(eos[1]->stream(), audio[0]);
}

// Two filters on one kind of stream must not lose or add packets.
TEST_F(BSFiltersTest, AnnexBFilterOnVideoKeepsEveryPacket) {
    FilterHarness<BSFilters> h;
    h.filter->addVideoFilter("h264_mp4toannexb");
    h.filter->addVideoFilter("h264_metadata");
    feed_all(h);
    auto const video = of_type<cmd::VideoStreamInfo>(h.emitted.messages());
    size_t count = 0;
    for (auto const& p : of_type<tl::AVMediaPkt>(h.emitted.messages()))
        count += p->stream() == video[0];
    EXPECT_EQ(count, av->packets_of(av->first<cmd::VideoStreamInfo>().get()).size());
}

// pcm_rechunk cuts 1500-sample packets into 1024-sample ones and keeps the rest back.
TEST(BSFilters, OnePacketMayGiveSeveralAndTheEndFlushesWhatIsHeld) {
    // Two channels of 16-bit samples make 4 bytes per sample, and the 1/48000 time base lets dts
    // count samples.
    boost::intrusive_ptr<cmd::AudioStreamInfo const> si(
        new cmd::AudioStreamInfoImpl(make_channel(), "pcm", "pcm_s16le", 0, {1, 48000}, "", 48000,
                                     cmd::AudioLayout(uint64_t{0x3}), AV_SAMPLE_FMT_S16, {}, nullptr));
    FilterHarness<BSFilters> h;
    h.filter->addAudioFilter("pcm_rechunk");
    h.feed(si);
    for (int i = 0; i < 5; ++i)
        h.feed(make_packet(si, i * 1500, 1500 * 4, true));
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const out = of_type<tl::AVMediaPkt>(h.emitted.messages());
    // Five packets hold 7500 samples: seven full pieces take 7168, and the remaining 332 come out
    // at the end of stream, padded to 1024.
    ASSERT_EQ(out.size(), 8u);
    for (auto const& p : out)
        EXPECT_EQ(p->data().second, 1024u * 4);
    // A plain packet is copied and has no duration of its own.
    EXPECT_EQ(out[0]->dts(), 0);
}

TEST(BSFilters, UndescribedStreamsAreDroppedAndStopPasses) {
    LogCapture log;
    // The drop message is looked for in the log below, so the category must let notices through.
    utility::logger::adjust_category("bsfilters", utility::logger::NOTICE);
    FilterHarness<BSFilters> h;
    auto const c = make_channel();
    // The packet's stream is never fed as a description, which is what gets it dropped.
    h.feed(make_packet(make_audio(c), 0));
    boost::intrusive_ptr<cmd::Stop const> stop(new cmd::Stop(c));
    h.feed(stop);
    ASSERT_TRUE(h.emitted.wait_for(1));
    // The packet was fed before the stop, so finding the stop first shows that the packet did not
    // pass. The comparison is by pointer: the same object comes out.
    EXPECT_EQ(h.emitted.messages()[0], MessagePtr(stop));
    EXPECT_TRUE(log.contains("DROP"));
    utility::logger::adjust_category("bsfilters", utility::logger::WARNING);
}

// Filter names may stand alone or under "audio" or "video", "class" is not taken for a filter, and
// an unknown filter or format is a BadKey.
TEST(BSFiltersFactory, FilterNamesFromTheKeys) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        bool ok;
    } const cases[] = {
        {{{"class", "BSFilters"}, {"h264_mp4toannexb", ""}}, true},
        {{{"audio.aac_adtstoasc", ""}, {"video.null", ""}}, true},
        {{{"format", "mp4"}}, true},
        {{{"nosuchfilter", ""}}, false},
        {{{"audio.nosuchfilter", ""}}, false},
        {{{"format", "nosuchformat"}}, false},
    };
    for (auto const& c : cases) {
        boost::property_tree::ptree params;
        // put splits the key at the dot, so "audio.aac_adtstoasc" becomes a child of an "audio"
        // node.
        for (auto const& [k, v] : c.keys)
            params.put(k, v);
        tl::flowassembler::FactoryContext ctx;
        ctx.params = &params;
        if (c.ok)
            EXPECT_TRUE(tl::flowassembler::create_BSFilters(ctx)) << c.keys[0].first;
        else
            EXPECT_THROW(tl::flowassembler::create_BSFilters(ctx), tl::flowassembler::BadKey) << c.keys[0].first;
    }
}

}  // namespace
}  // namespace tessaline_test
