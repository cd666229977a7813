/*
 * Checks a filter that renames a subtitle stream and moves each decoded subtitle to the time of
 * the packet carrying it. The tests feed a stream description, packets and an end of stream
 * through FilterHarness, wait for a message of a given type, then pick the output apart by type.
 * Subtitles already on time keep their data; others are copied, and ASS events that carry times
 * are rewritten in the copy. Messages of other streams and packets without a decoded subtitle must
 * not come out.
 */
#include "tessaline/fixsubtimestamp.hpp"

#include "codec_test_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::FixSubTimestamp;

// The time base of 1/1000000 is also the unit of AVSubtitle.pts, so packet and subtitle times
// compare directly as numbers.
boost::intrusive_ptr<cmd::SubtitleStreamInfo const> subtitle_stream(std::string const& name = "subtitles.0") {
    return new cmd::SubtitleStreamInfoImpl(make_channel(), name, "", 0, {1, 1000000}, 720, 576, "", "[Script Info]",
                                           {{"language", "eng"}}, nullptr);
}

boost::intrusive_ptr<cmd::SubtitlePacket> ass_packet(boost::intrusive_ptr<cmd::StreamInfo const> const& s,
                                                     cmd::ts_type dts, int64_t pts, char const* event) {
    return subtitle_packet(s, dts, [&](AVSubtitle& sub) {
        sub.format = 1;
        sub.pts = pts;
        // Milliseconds counted from pts, so a subtitle moved to 6000000 ends at 8000000 with this
        // field unchanged.
        sub.end_display_time = 2000;
        sub.num_rects = 1;
        // The list, the rectangle and its text all come from FFmpeg's allocator, because
        // avsubtitle_free gives them back to it.
        sub.rects = static_cast<AVSubtitleRect**>(av_calloc(1, sizeof(AVSubtitleRect*)));
        sub.rects[0] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        sub.rects[0]->type = SUBTITLE_ASS;
        sub.rects[0]->ass = av_strdup(event);
    });
}

TEST(FixSubTimestamp, RenamesTheStreamAndAlignsEverySubtitleWithItsPacket) {
    auto const si = subtitle_stream();
    FilterHarness<FixSubTimestamp> h;
    h.filter->set_name("fixsubs");
    h.feed(si);
    auto const same = ass_packet(si, 5000000, 5000000, "0,0,Default,,0,0,0,,Hi");
    h.feed(same);
    // This bitmap is timed at 5000000 inside a packet at 6000000, so it takes the copying path.
    h.feed(
        subtitle_packet(si, 6000000, [](AVSubtitle& sub) { fill_bitmap_subtitle(sub, 4, 5, 6, 7, 5000000, 0, 900); }));
    h.feed(make_packet(make_audio(si->channel()), 0));
    h.feed(new cmd::EndOfStream(make_audio(si->channel()).get()));
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const msgs = h.emitted.messages();
    // The description, two packets and one end of stream; the audio packet and the audio stream's
    // end leave no trace.
    ASSERT_EQ(msgs.size(), 4u);

    auto const out = of_type<cmd::SubtitleStreamInfo>(msgs);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->name(), "fixsubs");
    EXPECT_EQ(out[0]->width(), 720);
    EXPECT_EQ(std::string(out[0]->header().first, out[0]->header().second), "[Script Info]");
    EXPECT_EQ(out[0]->metadata(), si->metadata());

    auto const packets = of_type<cmd::MediaPacket>(msgs);
    ASSERT_EQ(packets.size(), 2u);
    // A subtitle already on time leaves as the same data.
    EXPECT_EQ(packets[0]->stream(), out[0]);
    // The same address shows that nothing was copied.
    EXPECT_EQ(packets[0]->data().first, same->data().first);
    // Any other is copied with the packet's time.
    EXPECT_EQ(packets[1]->stream(), out[0]);
    AVSubtitle const& copy = subtitle_of(*packets[1]);
    EXPECT_EQ(copy.pts, 6000000);
    EXPECT_EQ(copy.end_display_time, 900u);
    ASSERT_EQ(copy.num_rects, 1u);
    AVSubtitleRect const& r = *copy.rects[0];
    EXPECT_EQ(r.x, 4);
    EXPECT_EQ(r.h, 7);
    // The bitmap is 6 by 7, so index 41 is its last pixel; checking it shows that the copy reaches
    // the end of the data. The palette in data[1] has to be copied as well.
    EXPECT_EQ(r.data[0][6 * 7 - 1], 1);
    EXPECT_EQ(reinterpret_cast<uint32_t const*>(r.data[1])[1], 0xffffffffu);

    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs)[0]->stream(), out[0]);
}

TEST(FixSubTimestamp, EventTimesFollowTheSubtitle) {
    // Times are microseconds: 3725500000 is 3725.5 seconds, written 1:2:5.50 with unpadded hours,
    // minutes and seconds and two decimals. Commas inside the text stay, and an event with too few
    // fields comes back unchanged.
    struct Case {
        char const* in;
        int64_t start;
        int64_t end;
        char const* out;
    } const cases[] = {
        {"0,0:00:05.00,0:00:07.00,Default,,0,0,0,,Hello, world", 6000000, 8000000,
         "0,0:0:6.00,0:0:8.00,Default,,0,0,0,,Hello, world"},
        {"0,0:00:05.00,0:00:07.00,Default,,0,0,0,,x", 3725500000, 3727500000, "0,1:2:5.50,1:2:7.50,Default,,0,0,0,,x"},
        // FFmpeg's own events carry no times: ReadOrder, Layer and Style stay.
        {"3,1,Default,,0,0,0,,Hello", 6000000, 8000000, "3,1,Default,,0,0,0,,Hello"},
        {"short", 6000000, 8000000, "short"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(tl::retime_ass_event(c.in, c.start, c.end), c.out) << c.in;
}

TEST(FixSubTimestamp, CopiedAssEventsAreRetimed) {
    auto const si = subtitle_stream();
    FilterHarness<FixSubTimestamp> h;
    h.feed(si);
    // The packet's 6 seconds become the start, and the 2000 ms display time gives the end at 8
    // seconds.
    h.feed(ass_packet(si, 6000000, 5000000, "0,0:00:05.00,0:00:07.00,Default,,0,0,0,,Hello, world"));
    ASSERT_TRUE(wait_for_type<cmd::MediaPacket>(h.emitted));
    auto const& sub = subtitle_of(*of_type<cmd::MediaPacket>(h.emitted.messages())[0]);
    EXPECT_STREQ(sub.rects[0]->ass, "0,0:0:6.00,0:0:8.00,Default,,0,0,0,,Hello, world");
}

TEST(FixSubTimestamp, PacketsThatHoldNoDecodedSubtitleAreDropped) {
    auto const si = subtitle_stream();
    FilterHarness<FixSubTimestamp> h;
    // The first packet arrives before its stream is described and the second after it; neither
    // holds an AVSubtitle, so both must vanish.
    h.feed(make_packet(si, 0, 64));
    h.feed(si);
    h.feed(make_packet(si, 0, 64));
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    EXPECT_TRUE(of_type<cmd::MediaPacket>(h.emitted.messages()).empty());
}

}  // namespace
}  // namespace tessaline_test
