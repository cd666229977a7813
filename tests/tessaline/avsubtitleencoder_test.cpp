/*
 * Feeds a subtitle encoder filter with decoded subtitles and checks the descriptions and coded
 * packets it emits. A test feeds the stream description first, then the subtitles, and then runs
 * the loop, since the closing subtitle that clears a DVB picture comes later by itself or with the
 * end of the stream. DVB output is checked by decoding it again: one rectangle for a shown
 * subtitle, none for a closing one. The round trip puts a real decoder ahead of the encoder.
 */
#include "tessaline/avsubtitleencoder.hpp"

#include <boost/property_tree/ptree.hpp>

#include "codec_test_helpers.hpp"
#include "tessaline/avsubtitledecoder.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"

namespace tessaline_test {
namespace {

using tl::AVSubtitleEncoder;

// The time base of 1/90000 turns microseconds into ticks by * 9 / 100, which the expected dts
// values below rely on. Each call makes a new description object, so two calls give two different
// streams even under one name.
boost::intrusive_ptr<cmd::SubtitleStreamInfo const> decoded_stream(std::string const& name = "subs") {
    return new cmd::SubtitleStreamInfoImpl(make_channel(), name, "", 0, {1, 90000}, 720, 576, "", "",
                                           {{"language", "eng"}}, nullptr);
}

// A bitmap subtitle shown from pts + start to pts + end (milliseconds).
boost::intrusive_ptr<cmd::SubtitlePacket> bitmap(boost::intrusive_ptr<cmd::StreamInfo const> const& s, int64_t pts_us,
                                                 uint32_t start_ms, uint32_t end_ms, int x = 100) {
    return subtitle_packet(
        s, pts_us, [&](AVSubtitle& sub) { fill_bitmap_subtitle(sub, x, 400, 120, 30, pts_us, start_ms, end_ms); });
}

boost::intrusive_ptr<cmd::SubtitlePacket> clearing(boost::intrusive_ptr<cmd::StreamInfo const> const& s,
                                                   int64_t pts_us) {
    // No rectangle is added, so this subtitle shows nothing and takes the earlier one off the
    // screen.
    return subtitle_packet(s, pts_us, [&](AVSubtitle& sub) { sub.pts = pts_us; });
}

// The rectangles a DVB subtitle packet carries, decoded again.
std::vector<AVSubtitleRect> decode_dvb(tl::AVMediaPkt const& p) {
    AVCodec const* codec = avcodec_find_decoder(AV_CODEC_ID_DVB_SUBTITLE);
    // Each call opens its own context, so a packet has to decode without help from the packets
    // before it.
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_open2(c, codec, nullptr);
    AVSubtitle sub{};
    int got = 0;
    avcodec_decode_subtitle2(c, &sub, &got, p._pkt.get());
    std::vector<AVSubtitleRect> rects;
    // The structs are copied by value and their buffers are freed just below. Plain numbers such
    // as x and y stay valid in the result, but the pointers inside must not be followed. When
    // nothing was decoded, got is 0 and the list stays empty.
    for (unsigned i = 0; got && i < sub.num_rects; ++i)
        rects.push_back(*sub.rects[i]);
    avsubtitle_free(&sub);
    avcodec_free_context(&c);
    return rects;
}

std::vector<boost::intrusive_ptr<tl::AVMediaPkt const>> coded(Emitted& e) {
    return of_type<tl::AVMediaPkt>(e.messages());
}

TEST(SubtitleEncoder, DvbSubtitleIsFollowedByItsClosingSubtitle) {
    auto const si = decoded_stream();
    FilterHarness<AVSubtitleEncoder> h("dvbsub");
    h.filter->set_name("senc");
    h.feed(si);
    // Shown from 10.5 s for 300 ms.
    h.feed(bitmap(si, 10000000, 500, 800));
    // Nothing more is fed after the bitmap: the second packet is the closing one, which the filter
    // sends on its own while the loop runs.
    ASSERT_TRUE(run_loop_until([&] { return coded(h.emitted).size() == 2; }));
    auto const msgs = h.emitted.messages();

    auto const out = of_type<cmd::SubtitleStreamInfo>(msgs);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->name(), "senc");
    EXPECT_EQ(out[0]->codec(), "dvbsub");
    EXPECT_EQ(out[0]->tb(), si->tb());
    EXPECT_EQ(out[0]->width(), 720);
    ASSERT_TRUE(out[0]->av_params());
    EXPECT_EQ(out[0]->av_params()->codec_id, AV_CODEC_ID_DVB_SUBTITLE);

    auto const packets = coded(h.emitted);
    EXPECT_EQ(packets[0]->stream(), out[0]);
    // 10 s + 500 ms = 10.5 s, and 10.5 * 90000 = 945000. The 300 ms on screen are 27000 ticks,
    // which puts the closing subtitle at 945000 + 27000 = 972000.
    EXPECT_EQ(packets[0]->dts(), 945000);
    EXPECT_EQ(packets[0]->pts_offset(), 0);
    EXPECT_EQ(packets[0]->_pkt->duration, 27000);
    EXPECT_FALSE(packets[0]->is_keyframe());
    EXPECT_EQ(decode_dvb(*packets[0]).size(), 1u);
    // The closing subtitle sits at the end of the display time and clears the screen.
    EXPECT_EQ(packets[1]->dts(), 972000);
    EXPECT_EQ(packets[1]->dts() + packets[1]->pts_offset(), 972000);
    EXPECT_TRUE(decode_dvb(*packets[1]).empty());
}

TEST(SubtitleEncoder, ANewerSubtitleReplacesThePendingClosingOne) {
    auto const si = decoded_stream();
    FilterHarness<AVSubtitleEncoder> h("dvbsub");
    h.feed(si);
    h.feed(bitmap(si, 1000000, 0, 10000));
    h.feed(bitmap(si, 2000000, 0, 200));
    ASSERT_TRUE(run_loop_until([&] { return coded(h.emitted).size() == 3; }));
    // The first subtitle would have closed at 11 s, but the second takes its place at 2 s and
    // closes at 2.2 s, which is tick 198000. So the three packets are two pictures and one closing
    // subtitle.
    EXPECT_EQ(coded(h.emitted)[2]->dts(), (2000000 + 200000) * 9 / 100);
}

TEST(SubtitleEncoder, AClearingSubtitleIsEncodedAndCancelsTheClosingOne) {
    auto const si = decoded_stream();
    FilterHarness<AVSubtitleEncoder> h("dvbsub");
    h.feed(si);
    h.feed(bitmap(si, 1000000, 0, 300));
    h.feed(clearing(si, 1100000));
    ASSERT_TRUE(run_loop_until([&] { return coded(h.emitted).size() == 2; }));
    // Well past the first subtitle's end, still no closing subtitle.
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    // The loop has to keep running during the wait, or a closing subtitle still pending would have
    // no chance to show up. 600 ms is twice the 300 ms display time.
    run_loop_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(coded(h.emitted).size(), 2u);
}

TEST(SubtitleEncoder, ShiftMovesEveryRectangleAndIsReported) {
    LogCapture log;
    utility::logger::adjust_category("avsencoder", utility::logger::INFO);
    auto const si = decoded_stream();
    FilterHarness<AVSubtitleEncoder> h("dvbsub");
    h.filter->set_option("shift_x", "10");
    h.filter->set_option("shift_y", "-20");
    h.feed(si);
    // With 60 s on screen the closing subtitle is far off, and the first packet is the shifted
    // picture: x 100 + 10 = 110, y 400 - 20 = 380.
    h.feed(bitmap(si, 1000000, 0, 60000, 100));
    ASSERT_TRUE(wait_for_type<tl::AVMediaPkt>(h.emitted));
    auto const rects = decode_dvb(*coded(h.emitted)[0]);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 110);
    EXPECT_EQ(rects[0].y, 380);
    // The shift takes effect, as the rectangle shows, and the log still names shift_x as an option
    // that can't be set. The line needs the INFO level set above.
    EXPECT_TRUE(log.contains("Can't set option: shift_x=10"));
    utility::logger::adjust_category("avsencoder", utility::logger::WARNING);
}

TEST(SubtitleEncoder, PacketsOfOtherStreamsOrNotDecodedAreDropped) {
    LogCapture log;
    auto const si = decoded_stream();
    FilterHarness<AVSubtitleEncoder> h("dvbsub");
    // The stream is called "subs", so this filter drops its packet by name. The second filter
    // takes the stream and drops a packet without a decoded subtitle and one that belongs to
    // another description.
    h.filter->set_input_stream_name("other");
    h.feed(si);
    h.feed(bitmap(si, 1000000, 0, 100));
    FilterHarness<AVSubtitleEncoder> h2("dvbsub");
    h2.feed(si);
    // Coded bytes are not a decoded subtitle.
    auto raw = make_packet(si, 0, 64, true);
    std::memset(raw->data_storage(), 0xff, 64);
    h2.feed(raw);
    h2.feed(bitmap(decoded_stream(), 1000000, 0, 100));
    EXPECT_TRUE(log.contains("dropped a packet that holds no decoded subtitle"));
    // The ends of the streams serve as markers: once they come out, the packets fed before them
    // have been dealt with, and the empty lists below mean dropped, not late.
    h.feed(new cmd::EndOfStream(si.get()));
    h2.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h2.emitted));
    // The description was announced all the same.
    EXPECT_EQ(of_type<cmd::SubtitleStreamInfo>(h.emitted.messages()).size(), 1u);
    EXPECT_TRUE(coded(h.emitted).empty());
    EXPECT_TRUE(coded(h2.emitted).empty());
}

TEST(SubtitleEncoder, TextSubtitlesNeedNoClosingOne) {
    auto const si = decoded_stream();
    FilterHarness<AVSubtitleEncoder> h("ass");
    h.feed(si);
    h.feed(subtitle_packet(si, 1000000, [](AVSubtitle& sub) {
        sub.format = 1;
        sub.pts = 1000000;
        sub.end_display_time = 100;
        sub.num_rects = 1;
        // The array, the rectangle and the string come from FFmpeg's allocator because
        // avsubtitle_free releases them with av_free.
        sub.rects = static_cast<AVSubtitleRect**>(av_calloc(1, sizeof(AVSubtitleRect*)));
        sub.rects[0] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        sub.rects[0]->type = SUBTITLE_ASS;
        sub.rects[0]->ass = av_strdup("0,0,Default,,0,0,0,,Hello");
    }));
    // A text subtitle without rectangles would clear the screen in DVB; here it yields no packet,
    // so the single packet expected below is the "Hello" line.
    h.feed(subtitle_packet(si, 2000000, [](AVSubtitle& sub) {
        sub.format = 1;
        sub.pts = 2000000;
    }));
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    run_loop_until([&] { return std::chrono::steady_clock::now() > until; });
    auto const packets = coded(h.emitted);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_NE(std::string(packets[0]->data().first, packets[0]->data().second).find("Hello"), std::string::npos);
}

TEST(SubtitleEncoder, AnEncoderThatDoesNotOpenAnnouncesNothing) {
    LogCapture log;
    auto const si = decoded_stream();
    FilterHarness<AVSubtitleEncoder> h("dvbsub");
    h.filter->set_name("senc");
    // A value that the codec's option can't parse makes avcodec_open2 fail, and the filter then
    // sends neither description nor packets.
    h.filter->set_option("strict", "nosuchvalue");
    h.feed(si);
    h.feed(bitmap(si, 1000000, 0, 100));
    EXPECT_TRUE(log.contains("senc: avcodec_open2 err="));
    std::atomic<bool> done{false};
    // This task is scheduled after the feeds and marks the point at which the empty output is
    // examined.
    h.filter->schedule([&] { done = true; });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_TRUE(h.emitted.messages().empty());
}

TEST(SEncoderFactory, CodecIsRequired) {
    boost::property_tree::ptree params;
    tl::flowassembler::FactoryContext ctx;
    // The context holds a pointer, so keys put into params later are seen by the second
    // create_SEncoder call.
    ctx.params = &params;
    EXPECT_THROW(tl::flowassembler::create_SEncoder(ctx), tl::flowassembler::BadKey);
    params.put("codec", "dvbsub");
    params.put("output", "out");
    auto f = tl::flowassembler::create_SEncoder(ctx);
    Emitted e;
    e.connect_to(*f);
    f->process(decoded_stream());
    ASSERT_TRUE(wait_for_type<cmd::SubtitleStreamInfo>(e));
    EXPECT_EQ(of_type<cmd::SubtitleStreamInfo>(e.messages())[0]->name(), "out");
}

}  // namespace
}  // namespace tessaline_test

namespace tessaline_test {
namespace {

TEST(SubtitleRoundTrip, DvbSubtitlesDecodeAndEncodeAgainWithTheClosingOne) {
    ScratchDir dir;
    ASSERT_TRUE(make_dvb_subtitles(dir / "subs.ts", 3, 720, 576, "eng"));
    auto const in = demux(dir / "subs.ts");
    auto const si = in.first<cmd::SubtitleStreamInfo>();
    auto dec = boost::make_shared<tl::AVSubtitleDecoder>("eng", 5000, false, false, "*", -1);
    auto enc = boost::make_shared<AVSubtitleEncoder>("dvbsub");
    Emitted out;
    out.connect_to(*enc);
    dec | enc;
    dec->process(si);
    for (auto const& p : in.packets_of(si.get()))
        dec->process(p);
    dec->process(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(out));
    auto const msgs = out.messages();
    auto const packets = coded(out);
    // Three pictures and one closing subtitle: the next picture replaces the pending closing one
    // of the first two, and the third has no successor.
    ASSERT_EQ(packets.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        auto const rects = decode_dvb(*packets[i]);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].x, 100 + 10 * static_cast<int>(i));
        EXPECT_EQ(packets[i]->dts(), (1 + 2 * static_cast<int64_t>(i)) * 1000000);
    }
    // The last subtitle's closing one ends the stream at the end of its display time
    // (the page time-out the encoder wrote), ahead of the end of the stream.
    EXPECT_TRUE(decode_dvb(*packets[3]).empty());
    EXPECT_EQ(packets[3]->dts(), 5000000 + packets[2]->_pkt->duration);
    EXPECT_TRUE(dynamic_cast<cmd::EndOfStream const*>(msgs.back().get()));
}

TEST(SubtitleEncoder, TheEndOfTheStreamBringsThePendingClosingSubtitle) {
    auto const si = decoded_stream();
    FilterHarness<AVSubtitleEncoder> h("dvbsub");
    h.feed(si);
    h.feed(bitmap(si, 1000000, 0, 60000));
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const packets = coded(h.emitted);
    ASSERT_EQ(packets.size(), 2u);
    // 1 s + 60 s = 61 s, which is tick 5490000. The closing subtitle keeps its future time but is
    // sent at once, ahead of the end of the stream, instead of 60 s later.
    EXPECT_EQ(packets[1]->dts(), (1000000 + 60000000) * 9 / 100);
}

}  // namespace
}  // namespace tessaline_test
