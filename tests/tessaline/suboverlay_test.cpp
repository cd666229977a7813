#include "tessaline/suboverlay.hpp"

#include <atomic>
#include <cstring>

#include "inputs_helpers.hpp"
#include "overlay_factory_helpers.hpp"
#include "overlay_test_helpers.hpp"
#include "tessaline/command/decodedupto.hpp"
#include "tessaline/modulekeys.hpp"
#include "subtitle_media.hpp"

using namespace tessaline_test;
using Settings = tl::SubOverlay::Settings;

namespace {

char const ass_header[] =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Arial,32,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Pictures at 25 per second in 1/90000 (picture i at dts 3600 i), subtitles in microseconds.
class SubOverlayTest : public ::testing::Test {
protected:
    void make(Settings const& s = {}, int w = 64, int h = 48, AVPixelFormat fmt = AV_PIX_FMT_YUV420P, int canvas_w = 0,
              int canvas_h = 0) {
        subs = std::make_unique<FilterHarness<tl::SubOverlay>>(s);
        subs->filter->set_name("subs");
        video = raw_video("v", w, h, fmt);
        text = new cmd::SubtitleStreamInfoImpl(make_channel(), "s", "", 0, {1, 1000000}, canvas_w, canvas_h, "",
                                               ass_header, {}, nullptr);
        grey = std::make_unique<RawPicture>(fmt, w, h);
        grey->fill(128, 128, 128);
        subs->feed(video);
        subs->feed(text);
    }

    void pictures(int from, int to) {
        for (int i = from; i < to; ++i)
            subs->feed(grey->packet(video, 3600 * i));
    }

    void subtitle(AVSubtitle sub) {
        boost::intrusive_ptr<cmd::SubtitlePacket> p(new cmd::SubtitlePacket(text, sizeof(AVSubtitle), sub.pts));
        std::memcpy(p->data_storage(), &sub, sizeof(AVSubtitle));
        subs->feed(p);
    }

    // Shown from start_ms to end_ms after pts_us.
    void bitmap(int x, int y, int w, int h, int64_t pts_us, uint32_t start_ms, uint32_t end_ms) {
        AVSubtitle sub{};
        fill_bitmap_subtitle(sub, x, y, w, h, pts_us, start_ms, end_ms);
        subtitle(sub);
    }

    // A text subtitle of one event, or of none.
    void ass(char const* line, int64_t pts_us, uint32_t end_ms) {
        AVSubtitle sub{};
        sub.format = 1;
        sub.pts = pts_us;
        sub.end_display_time = end_ms;
        if (line) {
            sub.num_rects = 1;
            sub.rects = static_cast<AVSubtitleRect**>(av_calloc(1, sizeof(AVSubtitleRect*)));
            sub.rects[0] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
            sub.rects[0]->type = SUBTITLE_ASS;
            sub.rects[0]->ass = av_strdup(line);
        }
        subtitle(sub);
    }

    // The pictures emitted once the video has ended.
    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> drained() {
        subs->feed(new cmd::EndOfStream(video.get()));
        auto const ended = [&] { return !of_type<cmd::EndOfStream>(subs->emitted.messages()).empty(); };
        EXPECT_TRUE(eventually(ended));
        return of_type<cmd::MediaPacket>(subs->emitted.messages());
    }

    // The pictures that received a subtitle.
    static std::vector<int> drawn(std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> const& out) {
        std::vector<int> at;
        for (size_t i = 0; i < out.size(); ++i)
            if (!dynamic_cast<tl::DelegatePacket const*>(out[i].get()))
                at.push_back(static_cast<int>(i));
        return at;
    }

    // Fed by a branch of pictures and a branch of subtitles of their own, as a job with a
    // video and a subtitle decoder side by side builds it.
    void two_branches() {
        subs->filter->add_input();
        subs->filter->add_input();
    }

    void read_up_to(cmd::ts_type usec) { subs->feed(new cmd::DecodedUpTo(make_channel(), usec)); }

    // Waits until everything fed so far has been handled.
    void settle() {
        std::atomic<bool> done{false};
        subs->feed(new cmd::FilterCommand(subs->filter, [&] { done = true; }));
        ASSERT_TRUE(eventually([&] { return done.load(); }));
    }

    size_t pictures_out() { return of_type<cmd::MediaPacket>(subs->emitted.messages()).size(); }

    Box box(cmd::MediaPacket const& p) const {
        return changed(*grey, RawPicture(grey->fmt, grey->width, grey->height, p.data()));
    }

    std::unique_ptr<FilterHarness<tl::SubOverlay>> subs;
    boost::intrusive_ptr<cmd::VideoStreamInfo const> video;
    boost::intrusive_ptr<cmd::SubtitleStreamInfo const> text;
    std::unique_ptr<RawPicture> grey;
};

TEST_F(SubOverlayTest, PicturesLeaveTenFramesLateReLabelledAndTheEndDrainsThem) {
    make();
    pictures(0, 10);
    subs->feed(new cmd::StopAll);
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::StopAll>(subs->emitted.messages()).empty(); }));
    EXPECT_TRUE(of_type<cmd::MediaPacket>(subs->emitted.messages()).empty());
    pictures(10, 11);
    ASSERT_TRUE(eventually([&] { return of_type<cmd::MediaPacket>(subs->emitted.messages()).size() == 1; }));
    auto const out = drained();
    ASSERT_EQ(out.size(), 11u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->dts(), 3600 * static_cast<cmd::ts_type>(i));
        EXPECT_EQ(out[i]->stream()->name(), "subs");
    }
    EXPECT_TRUE(drawn(out).empty());
    auto const msgs = subs->emitted.messages();
    auto const described = of_type<cmd::VideoStreamInfo>(msgs);
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0]->name(), "subs");
    ASSERT_EQ(of_type<cmd::EndOfStream>(msgs).size(), 1u);
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs)[0]->stream()->name(), "subs");
}

TEST_F(SubOverlayTest, ABitmapSubtitleIsDrawnOnlyIntoPicturesInsideItsWindow) {
    make();
    // From picture 5 (0.2 s) up to picture 9 (0.36 s), which is not drawn.
    bitmap(8, 4, 16, 8, 190000, 10, 170);
    pictures(0, 14);
    auto const out = drained();
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(drawn(out), (std::vector<int>{5, 6, 7, 8}));
    EXPECT_EQ(box(*out[5]), (Box{8, 4, 24, 12}));
    EXPECT_EQ(static_cast<uint8_t>(out[5]->data().first[4 * 64 + 8]), 235);
}

// A subtitle whose start is a picture's time is drawn on that picture, whether it reaches
// the filter before or after the picture.
TEST_F(SubOverlayTest, ASubtitleStartingAtAPicturesTimeIsDrawnOnIt) {
    for (bool subtitle_first : {true, false}) {
        SCOPED_TRACE(subtitle_first ? "subtitle first" : "picture first");
        make();
        pictures(0, 5);
        // From picture 5 (0.2 s) up to picture 9 (0.36 s), which is not drawn.
        if (subtitle_first)
            bitmap(8, 4, 16, 8, 200000, 0, 160);
        pictures(5, 6);
        if (!subtitle_first)
            bitmap(8, 4, 16, 8, 200000, 0, 160);
        pictures(6, 14);
        EXPECT_EQ(drawn(drained()), (std::vector<int>{5, 6, 7, 8}));
    }
}

TEST_F(SubOverlayTest, ALateSubtitleStillAppliesToPicturesWaitingBeforeIt) {
    make();
    pictures(0, 8);
    bitmap(0, 0, 8, 8, 70000, 10, 130);
    pictures(8, 12);
    EXPECT_EQ(drawn(drained()), (std::vector<int>{2, 3, 4}));
}

// The subtitle branch far behind the pictures: they wait until it has read past them, so
// a subtitle coming 28 pictures late is still drawn into its own.
TEST_F(SubOverlayTest, PicturesWaitForASubtitleBranchOfItsOwnToReadPastThem) {
    make();
    two_branches();
    pictures(0, 28);
    settle();
    EXPECT_EQ(pictures_out(), 0u);
    // Read up to picture 5: pictures 0 to 4 leave.
    read_up_to(200000);
    settle();
    EXPECT_EQ(pictures_out(), 5u);
    // From picture 13 (0.52 s) up to picture 18 (0.72 s), which is not drawn.
    bitmap(0, 0, 8, 8, 520000, 0, 200);
    read_up_to(1200000);
    settle();
    EXPECT_EQ(pictures_out(), 18u);
    EXPECT_EQ(drawn(drained()), (std::vector<int>{13, 14, 15, 16, 17}));
}

// Once the video has ended, the pictures still wait for the subtitle branch; its end, the
// stop that comes from every input, or a new video description lets them go and ends the
// output of the video that ended.
TEST_F(SubOverlayTest, TheEndOfTheVideoWaitsForTheSubtitleBranch) {
    enum class Then { branch_ends, stop_from_every_input, new_video };
    for (Then then : {Then::branch_ends, Then::stop_from_every_input, Then::new_video}) {
        SCOPED_TRACE(static_cast<int>(then));
        make();
        two_branches();
        pictures(0, 12);
        read_up_to(100000);
        subs->feed(new cmd::EndOfStream(video.get()));
        settle();
        // Pictures 0 to 2 are before 0.1 s.
        EXPECT_EQ(pictures_out(), 3u);
        EXPECT_TRUE(of_type<cmd::EndOfStream>(subs->emitted.messages()).empty());
        bitmap(0, 0, 8, 8, 400000, 0, 80);
        MessagePtr const stop(new cmd::StopAll);
        switch (then) {
            case Then::branch_ends:
                read_up_to(cmd::DecodedUpTo::end);
                break;
            case Then::stop_from_every_input:
                subs->feed(stop);
                subs->feed(stop);
                break;
            case Then::new_video:
                subs->feed(raw_video("v2", 64, 48, AV_PIX_FMT_YUV420P));
                break;
        }
        ASSERT_TRUE(eventually([&] { return !of_type<cmd::EndOfStream>(subs->emitted.messages()).empty(); }));
        auto const msgs = subs->emitted.messages();
        EXPECT_EQ(of_type<cmd::EndOfStream>(msgs)[0]->stream(), of_type<cmd::VideoStreamInfo>(msgs)[0]);
        auto const out = of_type<cmd::MediaPacket>(msgs);
        ASSERT_EQ(out.size(), 12u);
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i]->dts(), 3600 * static_cast<cmd::ts_type>(i));
        EXPECT_EQ(drawn(out), (std::vector<int>{10, 11}));
    }
}

// The pictures held for a subtitle branch are bounded in number and in bytes. A branch
// that never marked its progress is then waited for ten pictures only; one that lags is
// told once, and each further picture lets the earliest go.
TEST_F(SubOverlayTest, PicturesWaitForTheSubtitleBranchOnlyUpToALimit) {
    struct Case {
        int width, height;
        bool marked;
        int fed;
        size_t left;
        char const* told;
    };
    for (auto const& c : {Case{64, 48, false, 251, 241, "subs: no word from the subtitle branch in 251 pictures"},
                          Case{64, 48, true, 251, 1, "subs: the subtitle branch is more than 251 pictures behind"},
                          Case{1920, 1080, true, 22, 1, "subs: the subtitle branch is more than 22 pictures behind"}}) {
        SCOPED_TRACE(c.told);
        LogCapture log;
        make({}, c.width, c.height);
        two_branches();
        if (c.marked)
            read_up_to(0);
        pictures(0, c.fed - 1);
        settle();
        EXPECT_EQ(pictures_out(), 0u);
        pictures(c.fed - 1, c.fed);
        settle();
        EXPECT_EQ(pictures_out(), c.left);
        EXPECT_TRUE(log.contains(c.told)) << log.text();
    }
}

TEST_F(SubOverlayTest, BitmapRectsArePlacedFromTheSubtitleCanvasShiftedAndStretched) {
    Settings shifted;
    shifted.shift_x = 5;
    shifted.shift_y = -3;
    shifted.scale_w = 1.5;
    Settings teletext;
    teletext.teletext = true;
    teletext.shift_x = 6;
    struct Case {
        char const* what;
        Settings settings;
        int video_w, video_h, canvas_w, canvas_h;
        int x, y, w, h;
        Box box;
    } const cases[] = {
        {"scaled from the canvas", {}, 1920, 1080, 720, 576, 100, 500, 200, 40, {266, 936, 798, 1010}},
        {"shifted, stretched, on even positions", shifted, 64, 48, 0, 0, 8, 4, 16, 8, {12, 0, 36, 8}},
        {"a teletext page covers the picture", teletext, 64, 48, 0, 0, 8, 4, 16, 8, {0, 0, 64, 48}},
    };
    for (auto const& c : cases) {
        make(c.settings, c.video_w, c.video_h, AV_PIX_FMT_YUV420P, c.canvas_w, c.canvas_h);
        bitmap(c.x, c.y, c.w, c.h, 0, 0, 1000);
        pictures(1, 2);
        auto const out = drained();
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(box(*out[0]), c.box) << c.what;
    }
}

TEST_F(SubOverlayTest, TextIsRenderedInsideItsWindowAndAnEmptySubtitleClearsIt) {
    make({}, 320, 240);
    ass("0,0,Default,,0,0,0,,HELLO", 0, 200);
    ass(nullptr, 110000, 0);
    ass("1,0,Default,,0,0,0,,AGAIN", 190000, 100);
    // Pictures 1 to 10 at 0.04 s apart: HELLO on 1 and 2, nothing on 3 and 4, AGAIN on 5 to 7.
    pictures(1, 11);
    auto const out = drained();
    EXPECT_EQ(drawn(out), (std::vector<int>{0, 1, 4, 5, 6}));
    for (int i : {0, 4}) {
        Box const b = box(*out[i]);
        // Bottom-centred text, well inside the picture.
        EXPECT_GT(b.top, 120) << i;
        EXPECT_LT(b.bottom, 240) << i;
        EXPECT_GT(b.left, 60) << i;
        EXPECT_LT(b.right, 260) << i;
    }
}

TEST_F(SubOverlayTest, OnlyYuv420pVideoIsDrawnInto) {
    LogCapture log;
    make({}, 64, 48, AV_PIX_FMT_NV12);
    bitmap(0, 0, 8, 8, 0, 0, 1000);
    pictures(1, 3);
    EXPECT_TRUE(drawn(drained()).empty());
    EXPECT_TRUE(log.contains("Sub overlaying only supported for yuv420p video"));
}

// The video described anew at another size: the pictures held so far leave under the old
// description first, and subtitles are drawn into the pictures of both sizes.
TEST_F(SubOverlayTest, PicturesOfANewSizeFollowThoseHeldUnderTheOld) {
    make();
    bitmap(0, 0, 8, 8, 1000, 0, 1000);
    pictures(0, 5);
    auto const smaller = raw_video("v", 32, 24, AV_PIX_FMT_YUV420P);
    subs->feed(smaller);
    RawPicture small_grey(AV_PIX_FMT_YUV420P, 32, 24);
    small_grey.fill(128, 128, 128);
    for (int i = 5; i < 9; ++i)
        subs->feed(small_grey.packet(smaller, 3600 * i));
    video = smaller;
    auto const out = drained();
    auto const described = of_type<cmd::VideoStreamInfo>(subs->emitted.messages());
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[1]->width(), 32u);
    ASSERT_EQ(out.size(), 9u);
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        auto const& d = described[i < 5 ? 0 : 1];
        EXPECT_EQ(out[i]->stream(), d);
        EXPECT_EQ(out[i]->data().second, d->width() * d->height() * 3 / 2);
    }
    EXPECT_EQ(drawn(out), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// What is neither pictures nor subtitles goes by unchanged; the end of the subtitles
// stops here.
TEST_F(SubOverlayTest, MessagesOfOtherKindsGoByUnchanged) {
    make();
    std::vector<MessagePtr> const going_by{make_channel(), make_audio(make_channel())};
    MessagePtr const stop(new cmd::StopAll);
    for (auto const& m : going_by)
        subs->feed(m);
    subs->feed(new cmd::EndOfStream(text.get()));
    subs->feed(stop);
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::StopAll>(subs->emitted.messages()).empty(); }));
    auto const messages = subs->emitted.messages();
    // What make() had the filter describe comes first.
    ASSERT_GE(messages.size(), going_by.size() + 1);
    EXPECT_EQ(
        std::vector<MessagePtr>(messages.end() - static_cast<std::ptrdiff_t>(going_by.size()) - 1, messages.end()),
        (std::vector<MessagePtr>{going_by[0], going_by[1], stop}));
}

TEST_F(SubOverlayTest, HttpCommandsSwitchMoveAndStretch) {
    make();
    struct Case {
        char const* target;
        int status;
    } const cases[] = {
        {"off", 200},
        {"set_scale?w=0", 400},
        {"set_scale?w=1.5&h=x", 200},
        {"set_scale", 400},
        {"shift?x=5&y=abc", 200},
        {"set_shift?y=-3", 200},
        {"set_shift?x=99999999999", 400},
        {"set_shift?x=1.5", 400},
    };
    for (auto const& c : cases)
        EXPECT_EQ(module_request(subs->filter, c.target).status, c.status) << c.target;
    auto const state = module_request(subs->filter, "state");
    EXPECT_EQ(state.body, "subtitles: off");
    EXPECT_NE(state.head.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_EQ(module_request(subs->filter, "on").status, 200);
    EXPECT_EQ(module_request(subs->filter, "state").body, "subtitles: on");
    EXPECT_EQ(module_request(subs->filter, "state", "POST").status, 404);
    EXPECT_EQ(module_request(subs->filter, "state", "HEAD").status, 404);
    // Shifted by (5, -3) and stretched by 1.5 across.
    bitmap(8, 4, 16, 8, 0, 0, 1000);
    pictures(1, 2);
    auto const out = drained();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(box(*out[0]), (Box{12, 0, 36, 8}));
}

}  // namespace

namespace {

TEST(SubOverlayFactory, ReadsItsKeysStrictly) {
    ModuleParams const good("shift_x -4\nshift_y 2\nscale_w 1.5\nforce_style \"Fontsize=20,,Outline=0\"\nteletext 1");
    EXPECT_NO_THROW(tl::flowassembler::create_SubOverlay(good.ctx));
    for (char const* bad : {"teletext yes", "shift_x 1.5", "scale_h wide"})
        EXPECT_THROW(tl::flowassembler::create_SubOverlay(ModuleParams(bad).ctx), tl::flowassembler::BadKey) << bad;
}

}  // namespace
