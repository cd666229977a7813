/*
 * Compares the whole printed text of HlsBundle and SegmentWritten, so that a changed unit,
 * separator or quoting rule fails here. The objects are filled through their public fields and
 * printed directly, without a running pipeline.
 */
#include "hls_test_helpers.hpp"

using namespace tessaline_test;

namespace {

TEST(HlsBundle, StartsEmptyAndPrintsItsQualities) {
    auto b = make_bundle(3333, 3999, {{"hd", "x", "", ""}});
    EXPECT_EQ(text_of(*b), "HlsBundle(segtime=3333ms, duration=3999ms, chunks=[hd])");
    EXPECT_FALSE(b->_cut);
    EXPECT_FALSE(b->_out_of_network);
    EXPECT_FALSE(b->_in_cue);
    EXPECT_FALSE(b->_cue);
    EXPECT_EQ(b->_elapsed, 0u);
    EXPECT_EQ(text_of(cmd::HlsBundle()), "HlsBundle(segtime=0ms, duration=0ms, chunks=[])");
}

TEST(SegmentWritten, PrintsItsStreamLettersInFixedOrder) {
    auto channel = make_channel();
    auto data = boost::intrusive_ptr<cmd::DataStreamInfo const>(
        new cmd::DataStreamInfoImpl(channel, "scte", "scte_35", 0, {1, 90000}, "", {}, nullptr));
    struct Case {
        bool video, audio, data;
        std::string letters;
    };
    // Letters come in the order V, A, D, and an absent stream leaves no gap: video alone gives
    // "V", not "V" and padding.
    for (auto const& c :
         std::vector<Case>{{false, true, false, "A"}, {true, true, true, "VAD"}, {true, false, false, "V"}}) {
        cmd::SegmentWritten w;
        w._stream_id = "hd";
        w._segtime_ms = 1000;
        w._segdur_ms = 4000;
        w._root = "/srv/www";
        w._filename = "1000/1000.ts";
        if (c.video)
            w._video = make_video(channel);
        if (c.audio)
            w._audio = make_audio(channel);
        if (c.data)
            w._data = data;
        EXPECT_EQ(text_of(w),
                  "segment(hd ts=1000 duration=4000 " + c.letters + " root=[\"/srv/www\"] filename=[\"1000/1000.ts\"]");
    }
}

TEST(SegmentWritten, QuotesPathsWithEscapes) {
    cmd::SegmentWritten w;
    w._root = "/srv/a\"b";
    w._filename = "c\\d.ts";
    // An empty stream id and an empty letter list keep their separators, hence the space after the
    // parenthesis and the two before root. A quote or backslash inside a path gains one backslash.
    EXPECT_EQ(text_of(w), "segment( ts=0 duration=0  root=[\"/srv/a\\\"b\"] filename=[\"c\\\\d.ts\"]");
}

}  // namespace
