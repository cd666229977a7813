/*
 * Turns pairs of a video source and text options into FilterParams and compares the resulting
 * size, pixel shape and FFmpeg filter line with literal values. A table drives most of it: each
 * row becomes a raw stream description, is handed over with its options, and is checked on all
 * four results. Further tests cover the logged sizes, the error texts of refused options, what a
 * second source changes after recompute, and the two option helpers in tl::details. Because the
 * expected lines are whole strings, a change in rounding or in the order of filter steps fails
 * here.
 */
#include "tessaline/filterparams.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "video_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::FilterParams;
using tl::options_map;

// A sar of 0/1 is FFmpeg's mark for an unknown pixel shape. The table expects it to count as
// square: 1920x1080 with 0/1 scales to 1280x720 just as with 1/1.
struct Source {
    int w, h;
    cmd::rational_type sar;
    AVPixelFormat fmt = AV_PIX_FMT_YUV420P;
};

// The rate is fixed at 25/1, so the row asking for fps 25 shows that the fps step is written even
// when it changes nothing.
boost::intrusive_ptr<cmd::VideoStreamInfo const> source(Source const& s) {
    return make_raw_video(make_channel(), s.w, s.h, "in", {1, 90000}, {25, 1}, s.sar, s.fmt);
}

// Rows have no names, so this text identifies the failing one, for example "1920x1080 1/1
// width=1280".
std::string label(Source const& s, options_map const& options) {
    std::ostringstream text;
    text << s.w << "x" << s.h << " " << s.sar;
    for (auto const& [key, value] : options)
        text << " " << key << "=" << value;
    return text.str();
}

// Given one side, the other follows from the display aspect and goes down to an even number: 1000
// wide at 16/9 would be 562.5 high, so 562, and 1001 becomes 1000. Pixels are square by default,
// so the width absorbs the source's pixel shape: the 704 columns left by the crop at 16/15 make
// 750.9, so 750.
TEST(FilterParams, SizePixelShapeAndLineFollowFromTheSourceAndTheOptions) {
    struct Case {
        Source src;
        options_map options;
        int width, height;
        // With both sides and dar given, the pixels make up the difference: 16/9 on 720x576 needs
        // 16/9 * 576/720 = 64/45.
        cmd::rational_type sar;
        std::string line;
    };
    // A scale step appears only when the size differs from that of the cropped picture. The
    // width16 row rounds 1000 down to 992, a multiple of 16, although its value is "no"; the
    // height stays 562, taken from 1000, where 992 would have given 558. An fps of "25/" reads as
    // 0/1 and adds no fps step.
    Case const cases[] = {
        {{1920, 1080, {1, 1}}, {}, 1920, 1080, {1, 1}, "setsar=1/1"},
        {{1920, 1080, {1, 1}, AV_PIX_FMT_YUV422P}, {}, 1920, 1080, {1, 1}, "setsar=1/1,format=yuv420p"},
        {{1920, 1080, {1, 1}},
         {{"width", "1280"}, {"fps", "25"}},
         1280,
         720,
         {1, 1},
         "fps=25/1,scale=1280:720:flags=bicubic:interl=-1,setsar=1/1"},
        {{1920, 1080, {0, 1}},
         {{"width", " 1280px"}},
         1280,
         720,
         {1, 1},
         "scale=1280:720:flags=bicubic:interl=-1,setsar=1/1"},
        {{1920, 1080, {1, 1}},
         {{"width", "1000"}},
         1000,
         562,
         {1, 1},
         "scale=1000:562:flags=bicubic:interl=-1,setsar=1/1"},
        {{1920, 1080, {1, 1}},
         {{"width", "1001"}},
         1000,
         562,
         {1, 1},
         "scale=1000:562:flags=bicubic:interl=-1,setsar=1/1"},
        {{1920, 1080, {1, 1}},
         {{"width", "1000"}, {"width16", "no"}},
         992,
         562,
         {1, 1},
         "scale=992:562:flags=bicubic:interl=-1,setsar=1/1"},
        {{1920, 1080, {1, 1}},
         {{"height", "360"}},
         640,
         360,
         {1, 1},
         "scale=640:360:flags=bicubic:interl=-1,setsar=1/1"},
        // The display aspect is that of the picture left after the crop.
        {{720, 576, {16, 15}},
         {{"crop_left", "8"}, {"crop_right", "8"}},
         750,
         576,
         {1, 1},
         "crop=704:576:8:0,scale=750:576:flags=bicubic:interl=-1,setsar=1/1"},
        {{720, 576, {16, 15}},
         {{"crop_left", "8"}, {"crop_right", "8"}, {"keep_dar", ""}},
         768,
         576,
         {1, 1},
         "crop=704:576:8:0,scale=768:576:flags=bicubic:interl=-1,setsar=1/1"},
        // "keep_dar" acts by its presence: the pixels take the shape the size needs.
        {{720, 576, {16, 15}},
         {{"width", "720"}, {"height", "576"}, {"keep_dar", "0"}},
         720,
         576,
         {16, 15},
         "setsar=16/15"},
        {{720, 576, {16, 15}}, {{"width", "720"}, {"height", "576"}}, 720, 576, {1, 1}, "setsar=1/1"},
        {{1920, 1080, {1, 1}},
         {{"width", "720"}, {"height", "576"}, {"dar", "16/9"}},
         720,
         576,
         {64, 45},
         "scale=720:576:flags=bicubic:interl=-1,setsar=64/45"},
        {{720, 576, {16, 15}}, {{"sar", "source"}}, 720, 576, {16, 15}, "setsar=16/15"},
        {{720, 576, {16, 15}},
         {{"dar", "source"}, {"height", "288"}},
         384,
         288,
         {1, 1},
         "scale=384:288:flags=bicubic:interl=-1,setsar=1/1"},
        {{640, 360, {1, 1}}, {{"fps", "30000/1001"}}, 640, 360, {1, 1}, "fps=30000/1001,setsar=1/1"},
        {{640, 360, {1, 1}}, {{"fps", "30000:1001"}}, 640, 360, {1, 1}, "fps=30000/1001,setsar=1/1"},
        {{640, 360, {1, 1}}, {{"fps", "25/"}}, 640, 360, {1, 1}, "setsar=1/1"},
        {{640, 360, {1, 1}},
         {{"deinterlace", "yadif"}, {"filter", "hflip"}, {"colorspace", "gray"}},
         640,
         360,
         {1, 1},
         "yadif,hflip,setsar=1/1,format=gray"},
        {{640, 360, {1, 1}},
         {{"width", "320"}, {"algorithm", "lanczos"}, {"interl", "1"}},
         320,
         180,
         {1, 1},
         "scale=320:180:flags=lanczos:interl=1,setsar=1/1"},
        // A hardware surface format is for the filters to choose, never a format= step.
        {{640, 360, {1, 1}, AV_PIX_FMT_YUV422P}, {{"colorspace", "cuda"}}, 640, 360, {1, 1}, "setsar=1/1"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(label(c.src, c.options));
        // FilterParams receives a raw pointer, so the stream description is held here for as long
        // as the object is in use.
        auto const si = source(c.src);
        FilterParams const params(si.get(), c.options);
        EXPECT_EQ(params.width, c.width);
        EXPECT_EQ(params.height, c.height);
        EXPECT_EQ(params.sar, c.sar);
        EXPECT_EQ(params.get_filter_line(), c.line);
    }
}

TEST(FilterParams, TheSizesAreLoggedAsFractions) {
    LogCapture log;
    utility::logger::adjust_category("videofilters", utility::logger::INFO);
    auto const si = source({1920, 1080, {1, 1}});
    FilterParams const params(si.get(), {{"width", "1280"}});
    // The level belongs to the logger and outlasts this test, so it goes back to WARNING as soon
    // as the object is built.
    utility::logger::adjust_category("videofilters", utility::logger::WARNING);
    EXPECT_TRUE(log.contains("old size: 1920x1080, SAR 1/1, DAR 16/9; new size 1280x720, SAR 1/1, DAR 16/9"));
}

TEST(FilterParams, UnusableOptionsAreRefused) {
    struct Case {
        options_map options;
        std::string error;
    };
    // The first row fixes one value too many: 720x576 at 4/3 needs pixels of 16/15, which a sar of
    // 1 contradicts.
    Case const cases[] = {
        {{{"width", "720"}, {"height", "576"}, {"dar", "4/3"}, {"sar", "1"}},
         "conflicting options sar, dar, width and height in config file, remove one to proceed"},
        {{{"width", "wide"}}, "not an integer: \"wide\""},
        {{{"crop_top", ""}}, "not an integer: \"\""},
        {{{"fps", "25/0"}}, "bad rational: zero denominator"},
        {{{"sar", "0"}}, "bad rational: zero denominator"},
        {{{"colorspace", "nosuchformat"}}, "unknown colorspace \"nosuchformat\""},
    };
    auto const si = source({720, 576, {16, 15}});
    for (auto const& c : cases) {
        SCOPED_TRACE(label({720, 576, {16, 15}}, c.options));
        try {
            FilterParams const params(si.get(), c.options);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (std::exception const& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// A later source keeps the computed size and crop; only the pixel shape follows it, so
// the output shows the new source's display aspect.
TEST(FilterParams, ALaterSourceOnlyMovesThePixelShape) {
    auto const first = source({1920, 1080, {1, 1}});
    // The crop leaves 1072 of 1080 lines; 1280 * 1072/1920 is 714.7, which goes down to 714.
    FilterParams params(first.get(), {{"width", "1280"}, {"crop_top", "4"}, {"crop_bottom", "4"}});
    ASSERT_EQ(params.height, 714);
    auto const second = source({720, 576, {16, 15}});
    params.recompute(second.get());
    EXPECT_EQ(params.width, 1280);
    EXPECT_EQ(params.height, 714);
    // The new source's whole picture is 720 * 16/15 by 576, that is 4/3, so the pixels become 4/3
    // * 714/1280 = 119/160.
    EXPECT_EQ(params.sar, cmd::rational_type(119, 160));
    // The crop amounts stay at 4 lines each while the crop step follows the new height: 576 - 8 =
    // 568.
    EXPECT_EQ(params.get_filter_line(), "crop=720:568:0:4,scale=1280:714:flags=bicubic:interl=-1,setsar=119/160");
}

TEST(FilterParams, FractionsReadSlashColonOrAWholeNumber) {
    struct Case {
        std::optional<std::string> text;
        cmd::rational_type value;
    };
    // Missing text and an empty denominator both read as 0/1, blanks are skipped, and anything
    // after a second separator is ignored, so "4:3:2" is 4/3.
    Case const cases[] = {
        {std::nullopt, {0, 1}}, {"25", {25, 1}},     {"50/2", {25, 1}}, {"30000:1001", {30000, 1001}},
        {"25/", {0, 1}},        {" 16/ 9", {16, 9}}, {"0/5", {0, 1}},   {"4:3:2", {4, 3}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)"));
        EXPECT_EQ(tl::details::parse_fraction(c.text), c.value);
    }
    EXPECT_THROW(tl::details::parse_fraction(std::string("x/2")), std::invalid_argument);
}

// Presence and value must stay apart, because keep_dar acts even with an empty value: an empty
// string means the key is there, nullopt that it is not.
TEST(FilterParams, AnOptionIsFoundAlsoWhenEmpty) {
    options_map const options{{"keep_dar", ""}};
    EXPECT_EQ(tl::details::get_option(options, "keep_dar"), std::optional<std::string>(""));
    EXPECT_EQ(tl::details::get_option(options, "width"), std::nullopt);
}

}  // namespace
}  // namespace tessaline_test
