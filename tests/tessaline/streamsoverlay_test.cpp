/*
 * Feeds raw pictures of several streams to a canvas and checks the composed pictures, their
 * timestamps and the messages around them, then the same canvas through its HTTP requests and
 * through its configuration. A test makes a canvas, adds streams by name and position, feeds
 * pictures and ends with settled, which sends StopAll through and returns what came out before it.
 * Positions follow one rule throughout: values from -1 to 1 are shares of the canvas, larger ones
 * are pixels, and negative ones are measured from the far edge.
 */
#include "tessaline/streamsoverlay.hpp"

#include "inputs_helpers.hpp"
#include "overlay_factory_helpers.hpp"
#include "overlay_test_helpers.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

// A canvas named "canvas" and the pictures of its streams.
class CanvasTest : public ::testing::Test {
protected:
    // Replaces the canvas of an earlier case. The stream descriptions are kept, so a test that
    // loops over cases clears them itself.
    void make(int w, int h) {
        canvas = std::make_unique<FilterHarness<tl::StreamsOverlay>>(w, h);
        canvas->filter->set_name("canvas");
    }

    // A picture of the stream name of w x h in one colour.
    void feed(std::string const& name, int w, int h, int luma, cmd::ts_type dts = 0) {
        // The description is made with the first picture and used again for later ones, whatever
        // their size. A test may put its own here first to choose the format or frame rate.
        auto& si = streams[name];
        if (!si)
            si = raw_video(name, w, h);
        canvas->feed(RawPicture(AV_PIX_FMT_YUV420P, w, h).fill(luma, 100, 150).packet(si, dts));
    }

    // at throws for a name without a description, so a stream must have been fed, or entered in
    // streams by hand, before it is ended.
    void end(std::string const& name) { canvas->feed(new cmd::EndOfStream(streams.at(name).get())); }

    // Everything the canvas emitted once it has handled all that was fed.
    std::vector<MessagePtr> settled() {
        // Fed last, so once StopAll comes out the canvas has handled all the pictures before it.
        canvas->feed(new cmd::StopAll);
        auto const done = [&] { return !of_type<cmd::StopAll>(canvas->emitted.messages()).empty(); };
        EXPECT_TRUE(eventually(done));
        return canvas->emitted.messages();
    }

    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> frames() { return of_type<cmd::MediaPacket>(settled()); }

    std::unique_ptr<FilterHarness<tl::StreamsOverlay>> canvas;
    std::map<std::string, boost::intrusive_ptr<cmd::VideoStreamInfo const>> streams;
};

TEST_F(CanvasTest, StreamsAreDrawnAtTheirPositionsOverTheBackground) {
    make(64, 48);
    canvas->filter->setBackgroundColor(0xff0000);
    canvas->filter->addStream("a", 0, 0);
    // Half of 64 puts the left edge at column 32. A quarter of 48 is 12, so the bottom edge is at
    // row 36 and the six rows drawn are 30 to 35.
    canvas->filter->addStream("b", 0.5, -0.25);
    feed("a", 16, 12, 200, 1000);
    feed("b", 8, 6, 50, 5);
    auto const msgs = settled();
    ASSERT_EQ(of_type<cmd::Channel>(msgs).size(), 1u);
    EXPECT_EQ(of_type<cmd::Channel>(msgs)[0]->name(), "canvas channel");
    auto const described = of_type<cmd::VideoStreamInfo>(msgs);
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0]->name(), "canvas");
    EXPECT_EQ(described[0]->pix_fmt(), AV_PIX_FMT_YUV420P);
    auto const out = of_type<cmd::MediaPacket>(msgs);
    ASSERT_EQ(out.size(), 1u);
    // The time of a, the first stream, and not the 5 that b came with.
    EXPECT_EQ(out[0]->dts(), 1000);
    RawPicture const pic(AV_PIX_FMT_YUV420P, 64, 48, out[0]->data());
    EXPECT_EQ(pic.at(0, 0, 0), 200);
    EXPECT_EQ(pic.at(0, 15, 11), 200);
    // Just right of a, where the red background shows with a luma of 76.
    EXPECT_EQ(pic.at(0, 16, 0), 76);
    // b: left at half the width, bottom edge a quarter of the height above the canvas's.
    EXPECT_EQ(pic.at(0, 32, 36 - 6), 50);
    EXPECT_EQ(pic.at(0, 39, 35), 50);
    EXPECT_EQ(pic.at(0, 40, 35), 76);
    EXPECT_EQ(pic.at(0, 32, 36), 76);
    // Chroma planes have half the width and height: 30, 20 here is 60, 40 in the picture, outside
    // both streams.
    EXPECT_EQ(pic.at(1, 30, 20), 90);
    EXPECT_EQ(pic.at(2, 30, 20), 255);
    EXPECT_EQ(pic.at(1, 0, 0), 100);
    EXPECT_EQ(canvas->filter->getBackgroundColor(), 0xff0000);
}

// The canvas draws in YUV, whose round trip would not give the colour back: the colour
// is answered as it was set.
TEST_F(CanvasTest, TheBackgroundIsAnsweredAsItWasSet) {
    make(8, 8);
    EXPECT_EQ(canvas->filter->getBackgroundColor(), 0);
    // Ends with black, so that going back to the initial value is checked too.
    for (int const rgb : {0xff0000, 0x00ff00, 0xffffff, 0xff8000, 0}) {
        canvas->filter->setBackgroundColor(rgb);
        EXPECT_EQ(canvas->filter->getBackgroundColor(), rgb) << std::hex << rgb;
    }
}

TEST_F(CanvasTest, TheCanvasSizeIsRoundedUpToEight) {
    struct Case {
        // Sizes that are multiples of eight stay as they are: 1920 is 240 * 8, while 1921 goes up
        // to 241 * 8 = 1928.
        int in, out;
    } const cases[] = {{1, 8}, {1920, 1920}, {1921, 1928}};
    for (auto const& c : cases) {
        make(c.in, 8);
        canvas->filter->addStream("a", 0, 0);
        feed("a", 8, 8, 1);
        auto const described = of_type<cmd::VideoStreamInfo>(settled());
        ASSERT_EQ(described.size(), 1u);
        EXPECT_EQ(described[0]->width(), static_cast<uint32_t>(c.out)) << c.in;
        streams.clear();
    }
}

TEST_F(CanvasTest, NegativePositionsAnchorTheFarEdgeAndPicturesAreCutAtTheCanvas) {
    struct Case {
        double x;
        int w;
        // Left, top, right and bottom of the area drawn. At -10 the right edge is 64 - 10 = 54 and
        // the left 54 - 16 = 38. At -2 a picture 80 wide would start at -18 and is cut at 0. 1 is
        // the whole width, so nothing is visible, while 1.5 is pixels and cut down to 1.
        Box box;
    } const cases[] = {
        {-10, 16, {38, 0, 54, 12}},
        {-0.5, 16, {16, 0, 32, 12}},
        {0, 80, {0, 0, 64, 12}},
        {-2, 80, {0, 0, 62, 12}},
        {1, 16, {}},
        {1.5, 16, {1, 0, 17, 12}},
    };
    for (auto const& c : cases) {
        make(64, 16);
        canvas->filter->addStream("a", c.x, 0);
        feed("a", c.w, 12, 200);
        auto const out = frames();
        ASSERT_EQ(out.size(), 1u) << c.x;
        RawPicture const pic(AV_PIX_FMT_YUV420P, 64, 16, out[0]->data());
        // Compared with an all black canvas, so the box of changed pixels is the part of the
        // picture that was drawn. A frame comes out even where that box is empty.
        EXPECT_EQ(changed(RawPicture(AV_PIX_FMT_YUV420P, 64, 16).fill(0, 128, 128), pic), c.box) << c.x;
        // The next case has another width, and feed would otherwise go on using the old
        // description.
        streams.clear();
    }
}

TEST_F(CanvasTest, OutputTimestampsFollowEachOtherAtTheFirstStreamsFrameDuration) {
    make(16, 16);
    canvas->filter->addStream("a", 0, 0);
    // The inputs are 7 ticks apart, but only the first time is taken over: each output is then
    // 3600 ticks after the one before.
    for (int i = 0; i < 4; ++i)
        feed("a", 8, 8, i, 900000 + 7 * i);
    std::vector<cmd::ts_type> dts;
    for (auto const& p : frames())
        dts.push_back(p->dts());
    EXPECT_EQ(dts, (std::vector<cmd::ts_type>{900000, 903600, 907200, 910800}));
}

TEST_F(CanvasTest, AStreamOfUnknownFrameRateIsComposedAtTwentyFive) {
    make(16, 16);
    canvas->filter->addStream("a", 0, 0);
    // Entered before the first feed, which would otherwise make a description with a known rate.
    streams["a"] = raw_video("a", 8, 8, AV_PIX_FMT_YUV420P, {0, 1});
    feed("a", 8, 8, 1, 50);
    feed("a", 8, 8, 2, 51);
    auto const msgs = settled();
    auto const described = of_type<cmd::VideoStreamInfo>(msgs);
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0]->fps(), 25);
    std::vector<cmd::ts_type> dts;
    for (auto const& p : of_type<cmd::MediaPacket>(msgs))
        dts.push_back(p->dts());
    // 3600 ticks apart, which is 1/25 s at 90000 ticks a second; the second input's 51 has no
    // effect.
    EXPECT_EQ(dts, (std::vector<cmd::ts_type>{50, 3650}));
}

TEST_F(CanvasTest, AnEndedStreamIsDrawnUntilItsPicturesAreUsedAndTheLastEndsTheCanvas) {
    make(16, 16);
    canvas->filter->addStream("a", 0, 0);
    canvas->filter->addStream("b", 8, 0);
    feed("a", 8, 8, 1);
    feed("b", 8, 8, 2);
    feed("a", 8, 8, 3);
    feed("a", 8, 8, 4);
    // b ends after one picture while a has three. The canvas goes on to three frames, and its own
    // EndOfStream and Stop come once, not once per stream.
    end("b");
    end("a");
    auto const msgs = settled();
    auto const out = of_type<cmd::MediaPacket>(msgs);
    ASSERT_EQ(out.size(), 3u);
    // The last frame shows a's last picture: pictures waiting when the end arrives are not thrown
    // away.
    EXPECT_EQ(RawPicture(AV_PIX_FMT_YUV420P, 16, 16, out[2]->data()).at(0, 0, 0), 4);
    ASSERT_EQ(of_type<cmd::EndOfStream>(msgs).size(), 1u);
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs)[0]->stream()->name(), "canvas");
    auto const stops = of_type<cmd::Stop>(msgs);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]->channel()->name(), "canvas channel");
}

TEST_F(CanvasTest, NothingIsEmittedForStreamsThatNeverDelivered) {
    make(16, 16);
    canvas->filter->addStream("a", 0, 0);
    canvas->filter->addStream("b", 0, 0);
    // A stream that was not added to the canvas is ignored, and does not open the output either.
    feed("unknown", 8, 8, 1);
    // The descriptions are entered by hand because end needs them and no picture is fed for these
    // streams.
    streams["a"] = raw_video("a", 8, 8);
    streams["b"] = raw_video("b", 8, 8);
    end("a");
    end("b");
    auto const msgs = settled();
    // StopAll alone: with no picture there is no channel, no description and no end of stream.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_NE(dynamic_cast<cmd::StopAll const*>(msgs[0].get()), nullptr);
}

TEST_F(CanvasTest, PicturesThatAreNotWholeYuv420pAreDropped) {
    make(16, 16);
    canvas->filter->addStream("a", 0, 0);
    auto const rgb = raw_video("a", 8, 8, AV_PIX_FMT_RGB24);
    canvas->feed(RawPicture(AV_PIX_FMT_RGB24, 8, 8).packet(rgb, 0));
    // A YUV420P picture of 8 by 8 takes 64 + 16 + 16 = 96 bytes, and a packet with less is not
    // drawn.
    canvas->feed(make_packet(raw_video("a", 8, 8), 0, 10));
    EXPECT_TRUE(frames().empty());
}

class CanvasHttpTest : public CanvasTest {
protected:
    void SetUp() override {
        // Both sides are multiples of eight, so they are not rounded and percentages come out as
        // 50% of 1280 = 640.
        make(1280, 720);
        canvas->filter->addStream("in.v.0", 0, 0);
    }

    HttpReply get(std::string const& target, std::string const& method = "GET") {
        return module_request(canvas->filter, target, method);
    }
};

TEST_F(CanvasHttpTest, BackgroundIsSetFromSixHexDigitsAndReadBack) {
    // The colour is answered in hexadecimal without leading zeros, so black is a single 0.
    EXPECT_EQ(get("getbgcolor").body, "0");
    // The first is #ff8000 once decoded. The others are too short, too long, not hexadecimal and
    // empty: exactly six digits are taken, in either case, as the FF8000 below shows.
    for (char const* bad : {"%23ff8000", "fff", "ff80001", "gg0000", ""})
        EXPECT_EQ(get(std::string("setbackground?color=") + bad).status, 400) << bad;
    EXPECT_EQ(get("setbackground").status, 400);
    EXPECT_EQ(get("setbackground?color=FF8000").status, 200);
    auto const colour = get("getbgcolor");
    EXPECT_EQ(colour.status, 200);
    EXPECT_NE(colour.head.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_EQ(colour.body, "ff8000");
}

TEST_F(CanvasHttpTest, StreamsAreAddedMovedAndReported) {
    struct Case {
        std::string target;
        int status;
        // %25 is a percent sign, so 50% of 1280 gives 640. 0.07 of 720 is 50.4, cut down to 50,
        // and its share is printed with all the digits of a double. Adding a name that is already
        // there moves the stream.
        std::string shifts;  // the answer of getshifts for the stream afterwards
    } const cases[] = {
        {"add?stream=c&x=50%25&y=0", 200, "x=640(50%), y=0(0%)"},
        {"setshifts?stream=c&x=1.5&y=0.07", 200, "x=1, y=50(7.0000000000000009%)"},
        {"setshifts?stream=c&x=1e2&y=0", 400, "x=1, y=50(7.0000000000000009%)"},
        {"setshifts?stream=c&x=%2B5&y=0", 400, "x=1, y=50(7.0000000000000009%)"},
        {"setshifts?stream=c&x=5", 400, "x=1, y=50(7.0000000000000009%)"},
        {"setshifts?stream=c&x=-10&y=20", 200, "x=-10, y=20"},
        {"add?stream=c&x=100&y=0", 200, "x=100, y=0(0%)"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(get(c.target).status, c.status) << c.target;
        // Asked after refused requests as well: an exponent, a plus sign or a missing y must leave
        // the old position untouched.
        EXPECT_EQ(get("getshifts?stream=c").body, c.shifts) << c.target;
    }
    // Moving a stream does not create it, unlike add.
    EXPECT_EQ(get("setshifts?stream=never&x=1&y=1").status, 400);
    EXPECT_EQ(get("getshifts?stream=never").status, 400);
    EXPECT_EQ(get("getshifts").status, 400);
    // Names hold dots; they are names, not paths.
    EXPECT_EQ(get("getshifts?stream=in.v.0").body, "x=0(0%), y=0(0%)");
}

TEST_F(CanvasHttpTest, RemovingAnswersOkAlsoForUnknownNames) {
    // A name that is not there is no error, so a removal may be repeated; a missing parameter
    // still is one.
    EXPECT_EQ(get("remove?stream=never").status, 200);
    EXPECT_EQ(get("remove").status, 400);
    EXPECT_EQ(get("remove?stream=in.v.0").status, 200);
    EXPECT_EQ(get("getshifts?stream=in.v.0").status, 400);
}

TEST_F(CanvasHttpTest, OtherRequestsGetTheModulesDefaultAnswer) {
    EXPECT_EQ(get("getbgcolor", "POST").status, 404);
    // HEAD is not treated as a GET without a body.
    EXPECT_EQ(get("getbgcolor", "HEAD").status, 404);
    EXPECT_EQ(get("add/extra?stream=c&x=0&y=0").status, 404);
    EXPECT_EQ(get("nosuch").status, 404);
}

}  // namespace

namespace {

TEST(CanvasFactory, ReadsTheSizeTheBackgroundAndTheStreams) {
    ModuleParams const p(
        "width 1280\nheight 720\nbackground { color 0xff0000 }\n"
        "streams {\n in.v.0 { x 50%\n y -10 }\n other { }\n}");
    auto const f = boost::static_pointer_cast<tl::StreamsOverlay>(tl::flowassembler::create_Overlay(p.ctx));
    EXPECT_EQ(f->getBackgroundColor(), 0xff0000);
    // The dots belong to the stream's name here too. 50% of 1280 is 640, and -10 is kept as given,
    // to be measured from the far edge when drawing; a stream without x gets 0.
    auto const first = f->position("in.v.0");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->x, 640);
    EXPECT_EQ(first->y, -10);
    ASSERT_TRUE(f->position("other"));
    EXPECT_EQ(f->position("other")->x, 0);
}

TEST(CanvasFactory, RefusesAMissingSizeAndBadValues) {
    // In order: no width, no height, a width of zero, a colour by name, and a position with a
    // unit. All end in the same exception type, so the caller can treat them alike.
    for (char const* bad :
         {"height 720", "width 1280", "width 0\nheight 8", "width 8\nheight 8\nbackground { color red }",
          "width 8\nheight 8\nstreams { a { x 5px } }"})
        EXPECT_THROW(tl::flowassembler::create_Overlay(ModuleParams(bad).ctx), tl::flowassembler::BadKey) << bad;
}

}  // namespace
