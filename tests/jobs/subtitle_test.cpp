// Whole jobs through the subtitle codecs: DVB subtitles decoded and encoded again with
// their closing subtitle, and a teletext page chosen by its language.
#include "../tessaline/subtitle_media.hpp"
#include "audio_media_helpers.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

TEST(SubtitleJob, DvbSubtitlesDecodeAndEncodeAgainWithTheClosingSubtitle) {
    TempDir dir;
    ASSERT_TRUE(tessaline_test::make_dvb_subtitles(dir / "in.ts", 3, 720, 576, "eng"));
    run_to_end(dir,
               media_job(dir, "in.ts", "sdec { class SDecoder\n lang eng }\n senc { class SEncoder\n codec dvbsub }",
                         "out.ts", "mpegts", "senc", "0x102"));
    // Three subtitles two seconds apart, and the closing one at the end of the last
    // subtitle's display time, without a picture.
    std::istringstream lines(probe(dir, "out.ts", "packet=pts,size", "csv=p=0"));
    std::vector<std::pair<long, long>> found;
    long pts = 0;
    long size = 0;
    char comma = 0;
    for (std::string line; std::getline(lines, line);)
        if (std::istringstream(line) >> pts >> comma >> size)
            found.emplace_back(pts, size);
    ASSERT_EQ(found.size(), 4u);
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ(found[i].first - found[i - 1].first, 180000);
    EXPECT_GT(found[3].first, found[2].first);
    EXPECT_LT(found[3].second, found[2].second);
}

TEST(SubtitleJob, TeletextPageChosenByLanguage) {
    TempDir dir;
    ASSERT_TRUE(
        tessaline_test::make_teletext(dir / "in.ts", {{"eng", 1, 0x00, "HELLO THERE"}, {"fre", 2, 0x50, "BONJOUR"}}));
    run_to_end(dir, media_job(dir, "in.ts",
                              "sdec { class SDecoder\n lang fre\n txt_format text }\n"
                              "senc { class SEncoder\n codec subrip }",
                              "out.srt", "srt", "senc", "1"));
    auto const text = read_file(dir / "out.srt");
    EXPECT_NE(text.find("BONJOUR"), std::string::npos) << text;
    EXPECT_EQ(text.find("HELLO"), std::string::npos) << text;
}

}  // namespace
