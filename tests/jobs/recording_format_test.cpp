// Whole jobs recording a transport stream that begins in the middle of a GOP: a recording
// is in the format its name says, as the ffmpeg program would choose it, and its video
// begins on a key frame, so that it plays without a decoding error.
#include <fstream>

#include <gtest/gtest.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;

namespace {

// Six seconds of H.264 (a key frame every two) and AAC, cut at a sixth of its bytes: the
// first pictures read need a key frame that is not there.
fs::path mid_gop_source(TempDir const& dir) {
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 6 "
                       "-c:v libx264 -preset veryfast -g 50 -bf 0 -c:a aac -f mpegts " +
                           (dir / "full.ts").string()));
    std::string const full = read_file(dir / "full.ts");
    size_t const cut = full.size() / 6 / 188 * 188;
    return dir.write("cut.ts", full.substr(cut));
}

std::string recording_job(fs::path const& source, fs::path const& out, std::string const& keys) {
    return "stream {\n main {\n  src { class SimpleDemuxer\n   uri \"" + source.string() +
           "\" }\n  rec { class AVMuxer\n   check_context 0\n" + keys + "   uri \"" + out.string() + "\" }\n }\n}\n";
}

std::string first_line(std::string const& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

TEST(RecordingJob, ARecordingIsWhatItsNameSays) {
    TempDir dir;
    auto const source = mid_gop_source(dir);
    struct Case {
        char const* name;
        char const* keys;
        char const* format;  // as ffprobe names it
    } const cases[] = {
        {"rec.ts", "", "mpegts"},
        {"rec.mkv", "", "matroska,webm"},
        {"rec.mp4", "", "mov,mp4,m4a,3gp,3g2,mj2"},
        {"rec.flv", "", "flv"},
        {"rec", "", "flv"},
        {"named.flv", "   format mpegts\n", "mpegts"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const out = dir / c.name;
        Tessaline job(dir, recording_job(source, out, c.keys));
        ASSERT_EQ(job.wait(time_bound(60s)), 0) << job.err();
        EXPECT_EQ(first_line(output_of("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" +
                                       out.string() + "'")),
                  c.format);
        EXPECT_EQ(first_line(output_of("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 '" +
                                       out.string() + "'"))
                      .substr(0, 1),
                  "K");
        EXPECT_EQ(output_of("ffmpeg -v error -nostdin -i '" + out.string() + "' -f null -"), "");
        EXPECT_GT(probe_packets(dir, out.string(), "a"), 0);
    }
}
