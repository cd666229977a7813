/*
 * Drives the overlay filter with plain grey pictures and with stills or animations made by ffmpeg,
 * then judges it by the messages it emits and by the area that no longer is grey. The base fixture
 * leads from settings to emitted pictures: make builds a filter named logo, run feeds it a
 * description and then pictures, and drawn reduces the outcome to a box. A derived fixture adds a
 * folder of plugs and sends the module's text commands, whose shifts are reported only after a
 * stream description has been fed. The last tests build the overlay from parameter text through
 * its factory.
 */
#include "tessaline/pngoverlay.hpp"

#include <filesystem>

#include "inputs_helpers.hpp"
#include "overlay_test_helpers.hpp"
#include "overlay_factory_helpers.hpp"
#include "plug_helpers.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;
using Settings = tl::Overlay::Settings;

namespace {

// Each test has its own MediaDir, so the image files the helpers write under fixed names such as
// frame1.png don't meet those of another test.
class PngOverlayTest : public ::testing::Test {
protected:
    // A still of one colour.
    std::string logo(std::string const& name, char const* colour, int w, int h) {
        std::string const path = dir.file(name);
        // ASSERT_TRUE can't be used in a function that returns a value, so a failed ffmpeg run is
        // recorded here and the path is returned all the same.
        EXPECT_TRUE(MediaDir::ffmpeg("-f lavfi -i color=" + std::string(colour) + ":size=" + std::to_string(w) + "x" +
                                     std::to_string(h) + " -frames:v 1 " + path));
        return path;
    }

    // Two pictures, red then blue, shown for 1/rate s each.
    std::string animation(int rate) {
        // The names end in 1 and 2 because ffmpeg reads them back below as the numbered sequence
        // frame%d.png.
        logo("frame1.png", "red", 8, 6);
        logo("frame2.png", "blue", 8, 6);
        std::string const path = dir.file("anim" + std::to_string(rate) + ".apng");
        // With -plays 0 the APNG repeats without end, which is what brings red back after blue.
        EXPECT_TRUE(MediaDir::ffmpeg("-framerate " + std::to_string(rate) + " -i " + dir.file("frame%d.png") +
                                     " -plays 0 " + path));
        return path;
    }

    // Sets only the picture and the transparent flag. Position, size and the enabled state keep
    // the defaults of Settings until a test changes them.
    Settings opaque(std::string const& uri) {
        Settings s;
        s.png_uri = uri;
        s.transparent = false;
        return s;
    }

    std::unique_ptr<FilterHarness<tl::Overlay>> make(Settings s) {
        auto h = std::make_unique<FilterHarness<tl::Overlay>>(std::move(s));
        // run asks for the packets of stream logo, so the name has to be set before anything is
        // fed.
        h->filter->set_name("logo");
        return h;
    }

    // Feeds the description and n grey pictures; the pictures emitted, in order.
    static std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> run(
        FilterHarness<tl::Overlay>& h, boost::intrusive_ptr<cmd::VideoStreamInfo const> const& si, int n) {
        // Format and size come from the description, so the pictures fed fit whatever raw stream
        // the caller describes.
        RawPicture grey(si->pix_fmt(), static_cast<int>(si->width()), static_cast<int>(si->height()));
        grey.fill(128, 128, 128);
        h.feed(si);
        for (int i = 0; i < n; ++i)
            h.feed(grey.packet(si, 3600 * i));
        // The description is emitted ahead of the pictures, hence one message more than n: for n =
        // 1 the wait is for 2.
        EXPECT_TRUE(h.emitted.wait_for(static_cast<size_t>(n) + 1));
        return packets_of(h.emitted.messages(), "logo");
    }

    // Where the picture landed on a grey 128x96 frame.
    Box drawn(Settings s, int n = 1) {
        auto h = make(std::move(s));
        auto const si = raw_video("in", 128, 96);
        auto const out = run(*h, si, n);
        RawPicture grey(AV_PIX_FMT_YUV420P, 128, 96);
        grey.fill(128, 128, 128);
        // Only the last picture emitted is compared with plain grey. There must be one, so n has
        // to be at least 1.
        return changed(grey, RawPicture(AV_PIX_FMT_YUV420P, 128, 96, out.back()->data()));
    }

    MediaDir dir;
};

TEST_F(PngOverlayTest, PositionsAreFractionsUpToOneAndPixelsBeyondCountedFromTheFarEdgeWhenNegative) {
    std::string const red = logo("red.png", "red", 8, 6);
    // On the 128x96 frame x = 0.5 is 64, and x = 1 is 128, just past the right edge, so nothing
    // changes. Negative values count back from the far edge: -100 gives 28, y = -6 gives 90, and
    // -0.1 is -12.8 pixels and lands at 116, as a shift of -12 would. A picture that sticks out is
    // cut, so y = 93 leaves rows 93 to 95.
    struct Case {
        double x, y;
        Box box;
    } const cases[] = {
        {0.5, 0, {64, 0, 72, 6}},
        {1, 0, {}},
        {-100, 0, {28, 0, 36, 6}},
        {-0.1, 0, {116, 0, 124, 6}},
        {0, -6, {0, 90, 8, 96}},
        {200, 0, {}},
        {-1000, 0, {}},
        {10, 93, {10, 93, 18, 96}},
    };
    for (auto const& c : cases) {
        auto s = opaque(red);
        s.x_shift = c.x;
        s.y_shift = c.y;
        EXPECT_EQ(drawn(s), c.box) << c.x << "," << c.y;
    }
}

TEST_F(PngOverlayTest, ASingleGivenDimensionKeepsThePicturesProportions) {
    std::string const red = logo("red.png", "red", 40, 20);
    // 0 stands for a dimension not given. For the 40x20 picture a width of 20 gives height 10, a
    // width of 1 is the whole 128 and gives 64, and a height of 0.25 is 24 of 96 and gives width
    // 48. When both are given the proportions are not kept: 0.5 and 10 give 64x10.
    struct Case {
        double w, h;
        int width, height;
    } const cases[] = {{0, 0, 40, 20}, {20, 0, 20, 10}, {1, 0, 128, 64}, {0, 0.25, 48, 24}, {0.5, 10, 64, 10}};
    for (auto const& c : cases) {
        auto s = opaque(red);
        s.width = c.w;
        s.height = c.h;
        Box const b = drawn(s);
        EXPECT_EQ(b.right - b.left, c.width) << c.w << "x" << c.h;
        EXPECT_EQ(b.bottom - b.top, c.height) << c.w << "x" << c.h;
    }
}

// The description, the picture and the end of the stream come out in the order they were fed, and
// all three name the stream after the filter instead of "in".
TEST_F(PngOverlayTest, DrawnPicturesAreNewPacketsOnTheModulesStream) {
    auto h = make(opaque(logo("red.png", "red", 8, 6)));
    auto const si = raw_video("in", 32, 24);
    RawPicture grey(AV_PIX_FMT_YUV420P, 32, 24);
    grey.fill(128, 128, 128);
    h->feed(si);
    h->feed(grey.packet(si, 7200));
    h->feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(h->emitted.wait_for(3));
    auto const msgs = h->emitted.messages();
    auto const* described = dynamic_cast<cmd::VideoStreamInfo const*>(msgs[0].get());
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->name(), "logo");
    EXPECT_EQ(described->width(), 32u);
    // A picture that was drawn on arrives as a MediaPacketImpl, whereas one passed through
    // untouched arrives as a PngDelegate. Other tests here rely on that difference.
    auto const* pkt = dynamic_cast<cmd::MediaPacketImpl const*>(msgs[1].get());
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(pkt->dts(), 7200);
    EXPECT_TRUE(pkt->is_keyframe());
    EXPECT_EQ(pkt->pts_offset(), 0);
    EXPECT_EQ(pkt->stream()->name(), "logo");
    auto const* eos = dynamic_cast<cmd::EndOfStream const*>(msgs[2].get());
    ASSERT_NE(eos, nullptr);
    EXPECT_EQ(eos->stream()->name(), "logo");
}

TEST_F(PngOverlayTest, SwitchedOffOrWithoutAPicturePicturesPassReLabelledAndUnchanged) {
    LogLevel level("pngoverlay", utility::logger::INFO);
    LogCapture log;
    auto off = opaque(logo("red.png", "red", 8, 6));
    off.enabled = false;
    // A filter that is switched off and one whose picture can't be opened must behave alike, so
    // both go through the same checks.
    for (auto s : {off, opaque(dir.file("missing.png"))}) {
        auto h = make(s);
        auto const si = raw_video("in", 32, 24);
        auto const in = RawPicture(AV_PIX_FMT_YUV420P, 32, 24).fill(1, 2, 3).packet(si, 0);
        h->feed(si);
        h->feed(in);
        ASSERT_TRUE(h->emitted.wait_for(2));
        auto const* out = dynamic_cast<tl::details::PngDelegate const*>(h->emitted.messages()[1].get());
        ASSERT_NE(out, nullptr);
        // Pointers are compared, not bytes: the emitted packet shows the input's own memory and
        // differs only in the stream it reports.
        EXPECT_EQ(out->data().first, in->data().first);
        EXPECT_EQ(out->stream()->name(), "logo");
    }
    // Only the second filter of the loop has a missing picture, so this line comes from that one.
    EXPECT_TRUE(log.contains("Can't open source from " + dir.file("missing.png") + " , continuing without overlaying"));
}

TEST_F(PngOverlayTest, AnAnimationAdvancesWithTheVideosFrameRate) {
    auto h = make(opaque(animation(2)));
    // 27 pictures are just enough to see the animation start over: 0 to 12 show red, 13 to 25
    // blue, and 26 red again.
    auto const out = run(*h, raw_video("in", 16, 12), 27);
    ASSERT_EQ(out.size(), 27u);
    // One sample is enough to tell the two apart: the logo lies at the top left by default, so the
    // first luma byte is inside it, and red and blue differ in luma.
    std::vector<int> luma;
    for (auto const& p : out)
        luma.push_back(static_cast<uint8_t>(p->data().first[0]));
    // Half a second at 25 frames per second is 12.5, shown 13 times.
    for (int i = 0; i < 27; ++i)
        EXPECT_EQ(luma[i], luma[i < 13 || i == 26 ? 0 : 13]) << i;
    EXPECT_NE(luma[0], luma[13]);
}

TEST_F(PngOverlayTest, FramesTooShortToBeShownAreGivenUp) {
    LogLevel level("pngoverlay", utility::logger::INFO);
    LogCapture log;
    // At 100 per second each animation picture lasts 10 ms, a quarter of the 40 ms a video picture
    // lasts at 25 per second, so it would never get a video picture of its own.
    auto h = make(opaque(animation(100)));
    auto const out = run(*h, raw_video("in", 16, 12), 2);
    EXPECT_TRUE(log.contains("Picture's frames are too short, cancel overlaying"));
    // After giving up the filter goes on as if it had no picture: the video still comes out,
    // passed through untouched.
    for (auto const& p : out)
        EXPECT_NE(dynamic_cast<tl::details::PngDelegate const*>(p.get()), nullptr);
}

// The overlay neither refuses the format nor passes the packet through as a PngDelegate: it emits
// a packet of its own with the same bytes.
TEST_F(PngOverlayTest, OtherPixelFormatsAreCopiedUndrawn) {
    auto h = make(opaque(logo("red.png", "red", 8, 6)));
    auto const si = raw_video("in", 16, 12, AV_PIX_FMT_RGB24);
    auto const in = RawPicture(AV_PIX_FMT_RGB24, 16, 12).fill(7, 0, 0).packet(si, 0);
    h->feed(si);
    h->feed(in);
    ASSERT_TRUE(h->emitted.wait_for(2));
    // Holds a reference to the message for as long as the raw pointer pkt is in use.
    auto const out = h->emitted.messages()[1];
    auto const* pkt = dynamic_cast<cmd::MediaPacketImpl const*>(out.get());
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(std::string(pkt->data().first, pkt->data().second), std::string(in->data().first, in->data().second));
}

TEST_F(PngOverlayTest, AnUnknownSampleAspectRatioCountsAsSquareAndAnImpossibleSizeLeavesPicturesUndrawn) {
    auto s = opaque(logo("red.png", "red", 8, 6));
    auto h = make(s);
    // FFmpeg uses 0/1 for an unknown sample aspect ratio. The box keeps the picture's own 8x6, so
    // the zero neither stretches it nor stops the drawing.
    EXPECT_EQ(changed(RawPicture(AV_PIX_FMT_YUV420P, 32, 24).fill(128, 128, 128),
                      RawPicture(AV_PIX_FMT_YUV420P, 32, 24,
                                 run(*h, raw_video("in", 32, 24, AV_PIX_FMT_YUV420P, {25, 1}, {0, 1}), 1)[0]->data())),
              (Box{0, 0, 8, 6}));
    // 0.001 of a 32 pixel wide frame is 0.032 pixels, which comes to no width at all, so there is
    // nothing to draw.
    s.width = 0.001;
    auto tiny = make(s);
    auto const out = run(*tiny, raw_video("in", 32, 24), 1);
    EXPECT_NE(dynamic_cast<tl::details::PngDelegate const*>(out[0].get()), nullptr);
}

// Adds two pictures inside a plug folder and one beside it. red is 8x4 and blue 4x4, so the
// reported size tells which of them is loaded.
class PngOverlayHttpTest : public PngOverlayTest {
protected:
    void SetUp() override {
        plugs = dir / "plugs";
        // logo writes straight into plugs, so the folder has to exist before the first picture is
        // made.
        std::filesystem::create_directory(plugs);
        red = logo("plugs/red.png", "red", 8, 4);
        blue = logo("plugs/blue.png", "blue", 4, 4);
        outside = logo("outside.png", "green", 4, 4);
    }

    // Returns once the description has come out, so a command sent next finds the frame size
    // known. Percentages are worked out from that size.
    std::unique_ptr<FilterHarness<tl::Overlay>> described(Settings s) {
        auto h = make(std::move(s));
        h->feed(raw_video("in", 128, 96));
        EXPECT_TRUE(h->emitted.wait_for(1));
        return h;
    }

    std::filesystem::path plugs;
    std::string red, blue, outside;
};

// No stream is fed here: state and picture can be asked for and switched before any video arrives.
TEST_F(PngOverlayHttpTest, StateIsSwitchedAndReadAsText) {
    auto h = make(opaque(red));
    auto const state = module_request(h->filter, "getstate");
    EXPECT_EQ(state.status, 200);
    EXPECT_NE(state.head.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_EQ(state.body, "logo on");
    EXPECT_EQ(module_request(h->filter, "off").body, "logo off");
    EXPECT_EQ(module_request(h->filter, "getstate").body, "logo off");
    EXPECT_FALSE(h->filter->isEnabled());
    EXPECT_EQ(module_request(h->filter, "on").body, "logo on");
    // The picture from the settings is reported just as it was given there.
    EXPECT_EQ(module_request(h->filter, "png_uri").body, red);
    // The command exists, but not for POST. The 404 still carries the header that names the
    // module.
    auto const post = module_request(h->filter, "getstate", "POST");
    EXPECT_EQ(post.status, 404);
    EXPECT_NE(post.head.find("X-Tessaline-Module: logo"), std::string::npos);
}

// The commands answer at once while the overlay waits to pass a picture into a full
// queue: it lets go of its lock before it passes a picture on.
TEST_F(PngOverlayHttpTest, CommandsNeverWaitForThePictureBeingPassedOn) {
    auto h = described(opaque(red));
    auto sink = boost::make_shared<SlowSink>();
    // A grey 128x96 picture takes 18432 bytes in YUV 4:2:0, far above one byte, so a single
    // waiting picture fills the queue.
    sink->set_queue_bytes(1);
    h->filter->connect(sink);
    auto const si = raw_video("in", 128, 96);
    RawPicture grey(si->pix_fmt(), 128, 96);
    grey.fill(128, 128, 128);
    for (int i = 0; i < 4; ++i)
        h->feed(grey.packet(si, 3600 * i));
    // Commands are sent only once the sink is inside its slow call. Sent earlier, they could be
    // answered before there was anything to wait for.
    ASSERT_TRUE(eventually([&] { return sink->entered.load(); }));
    // The sink is let go after 3 s and a command may take less than 1 s, so one that waited for
    // the sink fails its limit and the test still ends.
    ReleaseLater release(*sink, std::chrono::seconds(3));
    for (char const* command : {"getstate", "off", "getshifts", "on"}) {
        HttpReply reply;
        EXPECT_LT(time_of([&] { reply = module_request(h->filter, command); }), std::chrono::seconds(1)) << command;
        EXPECT_EQ(reply.status, 200) << command;
    }
}

TEST_F(PngOverlayHttpTest, ShiftsAreSetInPixelsOrPercentAndReported) {
    auto h = make(opaque(red));
    // Without a description there is no frame size to work out percentages from: the reply is
    // still 200, with an empty body.
    auto const before = module_request(h->filter, "getshifts");
    EXPECT_EQ(before.status, 200);
    EXPECT_EQ(before.body, "");
    h->feed(raw_video("in", 128, 96));
    ASSERT_TRUE(h->emitted.wait_for(1));
    // %25 is an encoded percent sign, so x=50%25 is 50% of 128, which is 64, and -12.5% is -16. A
    // bare number counts as pixels, so 0.5 comes to 0 here, while in the settings it means half
    // the width. In the other direction, 3 of 96 is reported as 3.125%.
    struct Case {
        char const* query;
        int status;
        char const* report;
    } const cases[] = {
        {"x=50%25&y=-6", 200, "x=64(50%), y=-6(-6.25%)"},
        {"x=0.5&y=0", 200, "x=0(0%), y=0(0%)"},
        {"x=1e3&y=0", 400, "x=0(0%), y=0(0%)"},
        {"x=5px&y=0", 400, "x=0(0%), y=0(0%)"},
        {"x=5", 400, "x=0(0%), y=0(0%)"},
        {"x=-12.5%25&y=3", 200, "x=-16(-12.5%), y=3(3.125%)"},
    };
    // The rows run in order on one filter. A refused query must leave the shifts as they were,
    // which is why the rows with 400 repeat the report above them.
    for (auto const& c : cases) {
        EXPECT_EQ(module_request(h->filter, std::string("setshifts?") + c.query).status, c.status) << c.query;
        EXPECT_EQ(module_request(h->filter, "getshifts").body, c.report) << c.query;
    }
}

TEST_F(PngOverlayHttpTest, ASizeThatComesToNothingIsRefused) {
    auto h = described(opaque(red));
    EXPECT_EQ(module_request(h->filter, "getsize").body, "width=8(6.25%), height=4(4.16667%)");
    // A width of 0 follows from the height: 25% of 96 is 24, six times the picture's 4, so its 8
    // becomes 48.
    EXPECT_EQ(module_request(h->filter, "setsize?width=0&height=25%25").status, 200);
    EXPECT_EQ(module_request(h->filter, "getsize").body, "width=48(37.5%), height=24(25%)");
    // Two ways to be refused: a width that comes to less than a pixel, and a query that leaves out
    // the height. Neither may change the size set before.
    EXPECT_EQ(module_request(h->filter, "setsize?width=0.001&height=0").status, 400);
    EXPECT_EQ(module_request(h->filter, "setsize?width=10").status, 400);
    EXPECT_EQ(module_request(h->filter, "getsize").body, "width=48(37.5%), height=24(25%)");
}

TEST_F(PngOverlayHttpTest, PicturesNamedOverHttpMustLieInThePlugDirectory) {
    // The link itself lies in the plug folder but its target doesn't, so it must be judged by
    // where it leads.
    std::filesystem::create_symlink(outside, plugs / "link.png");
    auto s = opaque(red);
    s.plug_dir.emplace(plugs);
    auto h = described(s);
    auto const canonical = std::filesystem::canonical(blue).string();
    // A name that doesn't lead into the folder gets 403, while one that does but can't be opened
    // gets 400. In both cases red stays loaded. An empty query is answered with 200 and changes
    // nothing. The accepted picture is reported by its canonical path, not by the name in the
    // query.
    struct Case {
        std::string query;
        int status;
        std::string uri_after;
    } const cases[] = {
        {"", 200, red},
        {"uri=../outside.png", 403, red},
        {"uri=" + outside, 403, red},
        {"uri=link.png", 403, red},
        {"uri=file:blue.png", 403, red},
        {"uri=missing.png", 400, red},
        {"uri=blue.png", 200, canonical},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(module_request(h->filter, "png?" + c.query).status, c.status) << c.query;
        EXPECT_EQ(module_request(h->filter, "png_uri").body, c.uri_after) << c.query;
    }
    // The size is now blue's own 4x4, not red's 8x4: 4 of 128 is 3.125% and 4 of 96 is 4.16667%.
    EXPECT_EQ(module_request(h->filter, "getsize").body, "width=4(3.125%), height=4(4.16667%)");
}

// plug_dir stays unset, so even the full path of a picture that exists is refused and the one from
// the settings stays.
TEST_F(PngOverlayHttpTest, WithoutAPlugDirectoryPicturesAreNotTakenOverHttp) {
    auto h = described(opaque(red));
    EXPECT_EQ(module_request(h->filter, "png?uri=" + blue).status, 403);
    EXPECT_EQ(module_request(h->filter, "png_uri").body, red);
}

TEST_F(PngOverlayHttpTest, APictureNeverOpenedIsReportedAsNotSet) {
    auto h = make(opaque(dir.file("missing.png")));
    // The path that failed to open is not reported, although the settings name it.
    EXPECT_EQ(module_request(h->filter, "png_uri").body, "Picture is not set");
    EXPECT_EQ(module_request(h->filter, "getsize").body, "");
}

}  // namespace

namespace {

TEST_F(PngOverlayTest, TheFactoryReadsPositionsAsNumbersOrPercentages) {
    std::string const red = logo("red.png", "red", 8, 6);
    // Both spellings mean half the frame, so each must put the picture at 64 of 128.
    for (char const* x : {"50%", "0.5"}) {
        ModuleParams const p("png_uri \"" + red + "\"\nx_shift " + x + "\ntransparent 0\nstate on");
        auto const f = boost::static_pointer_cast<tl::Overlay>(tl::flowassembler::create_PNGOverlay(p.ctx));
        f->set_name("logo");
        Emitted out;
        // Connected before the first message is processed, since the checks below count on the
        // description being message 0 and the picture message 1.
        out.connect_to(*f);
        auto const si = raw_video("in", 128, 96);
        f->process(si);
        f->process(RawPicture(AV_PIX_FMT_YUV420P, 128, 96).fill(128, 128, 128).packet(si, 0));
        ASSERT_TRUE(out.wait_for(2));
        RawPicture const pic(AV_PIX_FMT_YUV420P, 128, 96,
                             dynamic_cast<cmd::MediaPacket const&>(*out.messages()[1]).data());
        EXPECT_EQ(changed(RawPicture(AV_PIX_FMT_YUV420P, 128, 96).fill(128, 128, 128), pic), (Box{64, 0, 72, 6})) << x;
    }
}

TEST(PngOverlayFactory, StartsOnlyWhenTheStateIsExactlyOnAndRefusesBadValues) {
    // The state is compared exactly, so "On" starts switched off, while leaving the state out
    // starts switched on.
    struct Case {
        char const* params;
        bool enabled;
    } const cases[] = {{"", true}, {"state on", true}, {"state On", false}, {"state off", false}};
    for (auto const& c : cases) {
        ModuleParams const p(c.params);
        auto const f = boost::static_pointer_cast<tl::Overlay>(tl::flowassembler::create_PNGOverlay(p.ctx));
        EXPECT_EQ(f->isEnabled(), c.enabled) << c.params;
    }
    // None of these is a plain finite number: a word, a number with a unit, a truth value spelled
    // out, and infinity. Creation itself must fail, not the first picture.
    for (char const* bad : {"x_shift abc", "png_height 5px", "transparent false", "y_shift inf"})
        EXPECT_THROW(tl::flowassembler::create_PNGOverlay(ModuleParams(bad).ctx), tl::flowassembler::BadKey) << bad;
}

}  // namespace
