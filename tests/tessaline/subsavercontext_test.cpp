/*
 * Checks how subtitles become WebVTT segments, from queued packets to the bytes in _out, and how
 * out-of-network periods cut a subtitle into pieces. The context tests follow one order of calls:
 * open_context, write_packet for each subtitle, write, then close_context, after which _out is
 * compared with the text that vtt_file builds. The cutting rules are also tested directly through
 * correct_duration, with a table of cases. Packet times are in the time base of their stream,
 * while cue keys are in microseconds.
 */
#include <optional>

#include "rendition_test_helpers.hpp"
#include "tessaline/subsavercontext.hpp"

using namespace tessaline_test;
namespace details = zq::korvalis::tessaline::details;
namespace saver = zq::korvalis::tessaline::saver;

namespace {

constexpr long s = 1000000;  // one second in microseconds

class ContextTest : public ::testing::Test {
protected:
    // One segment: the subtitles written by the context, as its file holds them.
    std::string segment(std::vector<std::pair<cmd::MediaPktPtr, std::optional<std::pair<long, long>>>> const& subs,
                        details::CueTable const& cues = {}) {
        ctx.open_context();
        // A subtitle without a clip passes zeros and false, so the zeros are not taken as a real
        // range.
        for (auto const& [p, clip] : subs)
            ctx.write_packet(p, clip ? clip->first : 0, clip ? clip->second : 0, clip.has_value(), cues);
        ctx.write();
        ctx.close_context();
        std::string text(ctx._out.begin(), ctx._out.end());
        // One test may call this helper several times on the same ctx, so the bytes are removed to
        // keep each returned text to a single segment.
        ctx._out.clear();
        return text;
    }
    cmd::MediaPktPtr sub(long from_ms, long duration_ms, std::string const& text = "hello") {
        return make_subtitle(stream, from_ms, duration_ms, text);
    }

    // Must stay declared before ctx: members are initialised in declaration order, and ctx is
    // built from the raw pointer that stream holds.
    boost::intrusive_ptr<cmd::SubtitleStreamInfo const> stream = make_subtitle_stream(make_channel(), "subs");
    details::SubSaverContext ctx{stream.get()};
};

}  // namespace

TEST_F(ContextTest, ASegmentWithoutSubtitlesHoldsTheHeaderAndTheTimestampMap) {
    EXPECT_EQ(segment({}), vtt_file({}));
}

TEST_F(ContextTest, CueTimesAreTheStreamTimesInMilliseconds) {
    EXPECT_EQ(segment({{sub(10000, 2500, "line one\nline two"), std::nullopt}}),
              vtt_file({{"00:10.000", "00:12.500", "line one\nline two"}}));
    // 3661500 ms is 1 h, 1 min and 1.5 s. The hours field appears here but not in the ten-second
    // cue above.
    EXPECT_EQ(segment({{sub(3661500, 1000), std::nullopt}}), vtt_file({{"01:01:01.500", "01:01:02.500", "hello"}}));
}

TEST_F(ContextTest, EverySegmentStartsAgainWithItsOwnHeader) {
    segment({{sub(1000, 500), std::nullopt}});
    EXPECT_EQ(segment({{sub(5000, 500, "b"), std::nullopt}}), vtt_file({{"00:05.000", "00:05.500", "b"}}));
}

// Packets may arrive out of order: "late" is passed first and comes out last. Of two that start at
// 5000 ms, the one passed second moves to 5001, and its end moves too, from 7000 to 7001, so its
// length stays 2000 ms.
TEST_F(ContextTest, SubtitlesAreWrittenInTimeOrderEachAtLeastOneMillisecondAfterTheOneBefore) {
    EXPECT_EQ(segment({{sub(7000, 1000, "late"), std::nullopt},
                       {sub(5000, 1000, "first"), std::nullopt},
                       {sub(5000, 2000, "second"), std::nullopt}}),
              vtt_file({{"00:05.000", "00:06.000", "first"},
                        {"00:05.001", "00:07.001", "second"},
                        {"00:07.000", "00:08.000", "late"}}));
}

TEST_F(ContextTest, ATimeBaseOtherThanMillisecondsIsRescaled) {
    stream = make_subtitle_stream(make_channel(), "subs", "webvtt", {1, 90000});
    details::SubSaverContext c90(stream.get());
    c90.open_context();
    // In ticks of 1/90000 s, 900000 is 10 s and 45000 is half a second.
    c90.write_packet(make_subtitle(stream, 900000, 45000, "x"), 0, 0, false, {});
    c90.write();
    c90.close_context();
    EXPECT_EQ(std::string(c90._out.begin(), c90._out.end()), vtt_file({{"00:10.000", "00:10.500", "x"}}));
}

// With a span of 20000 to 26000 ms, "running" (18000 to 22000) loses its first two seconds, "over"
// ends at 19000 and disappears, and "cut" (24000 to 28000) stops at 26000.
TEST_F(ContextTest, ClippingKeepsTheSubtitleInsideTheSegmentAndEndsItByItsOwnEnd) {
    std::pair<long, long> const span{20000, 26000};
    EXPECT_EQ(segment({{sub(18000, 4000, "running"), span}, {sub(15000, 4000, "over"), span}}),
              vtt_file({{"00:20.000", "00:22.000", "running"}}));
    EXPECT_EQ(segment({{sub(24000, 4000, "cut"), span}}), vtt_file({{"00:24.000", "00:26.000", "cut"}}));
}

// The first subtitle has no duration. The second runs from 6000 to 7000, wholly before its clip
// range, so nothing of it remains.
TEST_F(ContextTest, PiecesWithoutLengthAreDropped) {
    EXPECT_EQ(segment({{sub(5000, 0), std::nullopt}, {sub(6000, 1000), std::pair<long, long>{8000, 9000}}}),
              vtt_file({}));
}

// The break from 11 s to 12 s splits a subtitle of 10 s to 13 s, and both pieces repeat the full
// text.
TEST_F(ContextTest, OutOfNetworkPeriodsCutSubtitlesIntoPieces) {
    details::CueTable const cues{{11 * s, true}, {12 * s, false}};
    EXPECT_EQ(segment({{sub(10000, 3000), std::nullopt}}, cues),
              vtt_file({{"00:10.000", "00:11.000", "hello"}, {"00:12.000", "00:13.000", "hello"}}));
}

// write_packet only queues. "queued" comes after the last write, so close_context drops it, while
// "kept" is already in the output.
TEST_F(ContextTest, ClosingDiscardsWhatWasNotWritten) {
    ctx.open_context();
    ctx.write_packet(sub(1000, 500, "kept"), 0, 0, false, {});
    ctx.write();
    ctx.write_packet(sub(2000, 500, "queued"), 0, 0, false, {});
    ctx.close_context();
    EXPECT_EQ(std::string(ctx._out.begin(), ctx._out.end()), vtt_file({{"00:01.000", "00:01.500", "kept"}}));
}

// The second call returns false and adds nothing: the output still has a single header.
TEST_F(ContextTest, OpeningAnOpenContextDoesNothing) {
    EXPECT_TRUE(ctx.open_context());
    EXPECT_FALSE(ctx.open_context());
    ctx.close_context();
    EXPECT_EQ(std::string(ctx._out.begin(), ctx._out.end()), vtt_file({}));
}

// Without open_context, the other calls are harmless and not even the header is produced.
TEST_F(ContextTest, SubtitlesOfAClosedContextAreDropped) {
    ctx.write_packet(sub(1000, 500), 0, 0, false, {});
    ctx.write();
    ctx.close_context();
    EXPECT_TRUE(ctx._out.empty());
}

TEST(SubSaverContext, AnEncoderThatDoesNotOpenLeavesTheSegmentWithoutBytes) {
    LogCapture log;
    auto const stream = make_subtitle_stream(make_channel(), "subs", "webvtt", {1, 1000}, "");
    details::SubSaverContext ctx(stream.get());
    // The result is true even though the codec fails to open, so it can't be used to detect that
    // failure. The signs are the log message and the empty output.
    EXPECT_TRUE(ctx.open_context());
    ctx.write_packet(make_subtitle(stream, 1000, 500, "lost"), 0, 0, false, {});
    ctx.write();
    ctx.close_context();
    EXPECT_TRUE(ctx._out.empty());
    EXPECT_TRUE(log.contains("can't open codec for webvtt: "));
    // The next segment tries again.
    EXPECT_TRUE(ctx.open_context());
    ctx.close_context();
}

namespace {

struct CorrectionCase {
    char const* what;
    // A true entry starts a break at its key and a false one ends it. The first entry also tells
    // the state before it: a lone false at 11 s means the break was already running, so 10000 to
    // 13000 keeps only 11000 to 13000.
    details::CueTable cues;
    // May be greater than end: such a range comes back unchanged without cues, but gives no pieces
    // once there are cues.
    long start;
    long end;
    // Empty when the whole subtitle is dropped.
    std::vector<details::Piece> pieces;
};

// Times in milliseconds, cue keys in microseconds.
CorrectionCase const corrections[] = {
    {"no cues: unchanged", {}, 10000, 13000, {{10000, 13000}}},
    {"no cues, no length: unchanged", {}, 13000, 10000, {{13000, 10000}}},
    {"no length", {{20 * s, true}}, 13000, 10000, {}},
    {"a break inside", {{11 * s, true}, {12 * s, false}}, 10000, 13000, {{10000, 11000}, {12000, 13000}}},
    {"inside a break from before", {{9 * s, true}}, 10000, 13000, {}},
    {"a break ends inside", {{11 * s, false}}, 10000, 13000, {{11000, 13000}}},
    {"a break starts inside", {{11 * s, true}}, 10000, 13000, {{10000, 11000}}},
    {"ends as a break starts", {{11 * s, true}}, 10000, 11000, {{10000, 11000}}},
    {"ends before a later break", {{20 * s, true}, {30 * s, false}}, 10000, 13000, {{10000, 13000}}},
    {"inside a break that ends later", {{20 * s, false}}, 10000, 13000, {}},
    {"after a break", {{5 * s, true}, {8 * s, false}}, 10000, 13000, {{10000, 13000}}},
    {"a break at the start", {{10 * s, true}, {12 * s, false}}, 10000, 13000, {{12000, 13000}}},
    {"a repeated state changes nothing",
     {{11 * s, true}, {11500000, true}, {12 * s, false}},
     10000,
     13000,
     {{10000, 11000}, {12000, 13000}}},
    {"a break to the end", {{11 * s, true}, {13 * s, false}}, 10000, 13000, {{10000, 11000}}},
};

}  // namespace

TEST(CorrectDuration, KeepsWhatLiesOutsideTheBreaks) {
    for (auto const& tc : corrections)
        EXPECT_EQ(details::correct_duration(tc.start, tc.end, {1, 1000}, tc.cues), tc.pieces) << tc.what;
}

TEST(CorrectDuration, PiecesComeBackInTheSubtitlesTimeBase) {
    // At 90000 ticks a second the subtitle runs from 10 s to 13 s, and the cues at 11 s and 12 s
    // become 990000 and 1080000.
    EXPECT_EQ(details::correct_duration(900000, 1170000, {1, 90000}, {{11 * s, true}, {12 * s, false}}),
              (std::vector<details::Piece>{{900000, 990000}, {1080000, 1170000}}));
}

TEST(CorrectDuration, LogsTheCorrectionsAndTheDrops) {
    LogCapture log;
    // The level is set by category name, outside this test's own objects, so it is put back to
    // WARNING once both calls are done.
    utility::logger::adjust_category("hlssubsaver", utility::logger::DEBUG);
    details::correct_duration(10000, 13000, {1, 1000}, {{11 * s, true}, {12 * s, false}});
    // The break has been running since 9 s and has no end, which leads to the "drop subtitle"
    // message.
    details::correct_duration(10000, 13000, {1, 1000}, {{9 * s, true}});
    utility::logger::adjust_category("hlssubsaver", utility::logger::WARNING);
    // The range is logged in microseconds, 10000 ms as 10000000, whereas the corrected pieces are
    // logged in the stream's time base.
    EXPECT_TRUE(log.contains("Trying to correct sub 10000000 to 13000000"));
    EXPECT_TRUE(log.contains("based on cues CUE(11000000, 1), CUE(12000000, 0)"));
    EXPECT_TRUE(log.contains("corrected timestamps: (10000, 11000), (12000, 13000)"));
    EXPECT_TRUE(log.contains("drop subtitle"));
}

TEST(SaverTimestamps, RescaleToMicrosecondsRoundingHalvesAwayFromZero) {
    EXPECT_EQ(saver::get_ts(3, {1, 3}), 1000000);
    // One tick is half a microsecond here, so 0.5 becomes 1 and, below, -0.5 becomes -1.
    EXPECT_EQ(saver::get_ts(1, {1, 2000000}), 1);
    EXPECT_EQ(saver::get_ts(-1, {1, 2000000}), -1);
    EXPECT_EQ(saver::get_ts(1234567, {1, 1000000}), 1234567);
    auto const stream = make_subtitle_stream(make_channel(), "subs", "webvtt", {1, 90000});
    // The overload for a packet takes the time base from its stream: 90045 / 90000 s is 1.0005 s.
    EXPECT_EQ(saver::get_ts(make_subtitle(stream, 90045, 0, "")), 1000500);
}
