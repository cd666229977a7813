// The file example (examples/file-hls.info), which takes a file's times as they come, fed
// a transport stream in which one picture's or one block of sound's PES is stamped far
// off its stream's timeline (1000 s ahead or behind, or near the end of the 33-bit clock):
// the glitch never becomes the encoders' or the writer's last. The file is published
// whole, as if the glitch had not been there: every picture in order, the sound in every
// segment, no discontinuity, and the playlists last as long as the file. So it is with an
// AVRenum behind the source, which puts the file on the wall clock.

#include <regex>

#include <gtest/gtest.h>

#include "examples_helpers.hpp"
#include "ts_retime.hpp"

namespace far_timestamp_file {

using namespace examples_test;

constexpr int seconds = 14;
constexpr int64_t ticks_a_second = 90000;
constexpr uint8_t h264 = 0x1b;
constexpr uint8_t aac = 0x0f;

struct Case {
    char const* name;
    uint8_t type;  // the stream whose PES is moved
    size_t pes;    // which of its PES, counted from 0
    int64_t shift;
    bool renum = false;  // an AVRenum right behind the source
};

void PrintTo(Case const& c, std::ostream* os) {
    *os << c.name;
}

class FarTimestampFileJob : public ::testing::TestWithParam<Case> {};

TEST_P(FarTimestampFileJob, IsPublishedWholeAsIfTheGlitchHadNotBeenThere) {
    auto const& c = GetParam();
    TempDir dir;
    auto const clean = make_film(dir, "clean.ts", seconds, 160, 90, 25);
    std::string ts = read_file(clean);
    auto const programme = ts_retime::programme_of(ts);
    auto const starts = ts_retime::pes_starts(ts, programme.pid(c.type));
    ASSERT_GT(starts.size(), c.pes);
    ts_retime::shift_pes(ts, starts[c.pes], c.shift);
    auto const film = dir / "film.ts";
    write_file(film, ts);

    auto const vod = dir / "vod";
    auto config = small_file_example(film, vod);
    if (c.renum)
        config = std::regex_replace(config, std::regex(R"("@picture\|sound")"), "renum { class AVRenum }\n$&");
    Tessaline job(dir, config);
    ASSERT_EQ(job.wait(time_bound(120s)), 0) << job.err();
    for (auto const& [quality, size] : {std::pair{"hd", "320x180"}, {"sd", "160x90"}}) {
        SCOPED_TRACE(quality);
        fs::path const playlist = vod / quality / "manifest.m3u8";
        auto const p = media_playlist(read_file(playlist));
        EXPECT_TRUE(p.ended);
        EXPECT_NEAR(p.seconds, seconds, 0.15);
        EXPECT_TRUE(p.after_discontinuity.empty());
        for (auto const& uri : p.uris)
            EXPECT_EQ(streams_of(dir, (vod / quality / uri).string()),
                      std::vector<std::string>({std::string("h264 ") + size, "aac"}))
                << uri;
        // Every picture of the file, in order: the glitch one too, in its place.
        auto const pictures = pictures_against(dir, playlist.string(), "0:v:0", clean, 160, 90);
        EXPECT_EQ(pictures.pictures, seconds * 25);
        EXPECT_GT(pictures.worst, 30);
    }
}

Case const cases[] = {
    {"APicture1000sAhead", h264, 160, 1000 * ticks_a_second},
    {"APicture1000sBehind", h264, 160, -1000 * ticks_a_second},
    {"APictureNearTheEndOfThe33BitClock", h264, 160, (int64_t{1} << 33) - 100 * ticks_a_second},
    {"ABlockOfSound1000sAhead", aac, 40, 1000 * ticks_a_second},
    {"APicture1000sAheadThroughAVRenum", h264, 160, 1000 * ticks_a_second, true},
    {"APicture1000sBehindThroughAVRenum", h264, 160, -1000 * ticks_a_second, true},
    {"ABlockOfSound1000sAheadThroughAVRenum", aac, 40, 1000 * ticks_a_second, true},
};

INSTANTIATE_TEST_SUITE_P(Files, FarTimestampFileJob, ::testing::ValuesIn(cases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace far_timestamp_file
