// Whole jobs through the modules that work on raw pictures, and through those that put
// pictures of their own in a stream (blackouts, FillGap, Evergreen), fed a decoder's raw
// pictures and its decoded frames alike: every picture reaches the file, each plane right.
#include <signal.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "audio_media_helpers.hpp"
#include "scte_ts.hpp"
#include "working_dir.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

struct PictureModule {
    char const* name;
    // The module block, named "work"; the stream it makes.
    char const* block;
    char const* stream;
    int width, height;
};

class PictureForms : public ::testing::TestWithParam<PictureModule> {};

// Ten grey 64x48 pictures through the module, in both forms, losslessly into a file:
// ten pictures of the module's size come out, grey in every sample of every plane.
TEST_P(PictureForms, EveryPictureReachesTheFile) {
    auto const& m = GetParam();
    for (std::string const decoder : {"vdec { class VDecoder }", "vdec { class VDecoder\n pass_frames \"\" }"}) {
        SCOPED_TRACE(decoder);
        TempDir dir;
        make_media(dir, "in.nut", "-f lavfi -i color=gray:size=64x48:rate=25 -frames:v 10 -c:v ffv1 -pix_fmt yuv420p");
        auto const log = run_to_end(
            dir,
            media_job(dir, "in.nut",
                      decoder + "\n" + m.block + "\n venc { class VEncoder\n codec ffv1\n input " + m.stream + " }",
                      "out.nut", "nut", "venc", "0"));
        EXPECT_EQ(probe(dir, "out.nut", "stream=width,height"),
                  "width=" + std::to_string(m.width) + "\nheight=" + std::to_string(m.height) + "\n");
        output_of(dir, {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", (dir / "out.nut").string(), "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", (dir / "out.yuv").string()});
        std::string const bytes = read_file(dir / "out.yuv");
        size_t const luma = static_cast<size_t>(m.width) * m.height;
        size_t const picture = luma * 3 / 2;
        ASSERT_EQ(bytes.size(), 10 * picture) << log;
        int wrong = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Grey: Y 126, U and V 128.
            int const want = i % picture < luma ? 126 : 128;
            if (static_cast<uint8_t>(bytes[i]) != want && ++wrong <= 3)
                ADD_FAILURE() << "picture " << i / picture << " byte " << i % picture << ": "
                              << int{static_cast<uint8_t>(bytes[i])};
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, PictureForms,
    ::testing::Values(
        PictureModule{"ImageResampler",
                      "work { class ImageResampler\n options { width 32\n height 24\n colorspace yuv420p } }", "work",
                      32, 24},
        PictureModule{"VideoFilter", "work { class VideoFilter\n options { width 32\n height 24 } }", "work", 32, 24},
        PictureModule{"FilterComplex",
                      "work { class FilterComplex\n options { filter_scheme \"[vdec]->[flipped]\"\n filter_line "
                      "\"[vdec]hflip[flipped]\" } }",
                      "flipped", 64, 48}),
    [](auto const& info) { return std::string(info.param.name); });

// The two forms a decoder passes its pictures in: raw pictures and decoded frames.
std::vector<std::string> const decoders{"vdec { class VDecoder }", "vdec { class VDecoder\n pass_frames \"\" }"};

using Yuv = std::array<int, 3>;

// Picture n of the programme: every sample of a plane alike, each plane its own value.
Yuv programme(int n) {
    return {40 + 2 * n, 60 + n, 200 - n};
}

// Black as the black plug makes it, and the red slate as the scaler makes it of RGB.
constexpr Yuv black{16, 128, 128};
constexpr Yuv red{81, 90, 240};

// The programme's pictures from ffmpeg's lavfi: 64x48 at the rate given, numbered from 0.
std::string programme_source(int rate) {
    return "-f lavfi -i color=gray:size=64x48:rate=" + std::to_string(rate) +
           ",format=yuv420p,geq=lum='40+2*N':cb='60+N':cr='200-N'";
}

// Each picture of a file as the value of every sample of each plane (read as yuv420p);
// -1 for a plane whose samples are not all alike.
std::vector<Yuv> flat_pictures(TempDir const& dir, std::string const& name) {
    output_of(dir, {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", (dir / name).string(), "-f", "rawvideo",
                    "-pix_fmt", "yuv420p", (dir / (name + ".yuv")).string()});
    std::string const bytes = read_file(dir / (name + ".yuv"));
    size_t const luma = 64 * 48, chroma = luma / 4, picture = luma + 2 * chroma;
    std::vector<Yuv> pictures;
    for (size_t at = 0; at + picture <= bytes.size(); at += picture) {
        Yuv p;
        size_t const starts[] = {at, at + luma, at + luma + chroma};
        size_t const sizes[] = {luma, chroma, chroma};
        for (int plane = 0; plane < 3; ++plane) {
            auto const first = static_cast<uint8_t>(bytes[starts[plane]]);
            p[plane] = first;
            for (size_t i = 0; i < sizes[plane]; ++i)
                if (static_cast<uint8_t>(bytes[starts[plane] + i]) != first)
                    p[plane] = -1;
        }
        pictures.push_back(p);
    }
    return pictures;
}

std::vector<std::string> lines_without(std::string const& log, std::string const& piece) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(piece) == std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string text(Yuv const& p) {
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ")";
}

bool near(Yuv const& got, Yuv const& want, int tolerance) {
    for (int plane = 0; plane < 3; ++plane)
        if (got[plane] < 0 || std::abs(got[plane] - want[plane]) > tolerance)
            return false;
    return true;
}

// The pictures wanted, in order, each within its tolerance in every plane.
struct Want {
    Yuv yuv;
    int tolerance = 0;
};

void expect_pictures(std::vector<Yuv> const& got, std::vector<Want> const& want) {
    ASSERT_EQ(got.size(), want.size());
    int wrong = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (!near(got[i], want[i].yuv, want[i].tolerance) && ++wrong <= 5)
            ADD_FAILURE() << "picture " << i << ": " << text(got[i]) << ", not " << text(want[i].yuv);
}

std::vector<Want> programme_pictures(int from, int to) {
    std::vector<Want> w;
    for (int n = from; n < to; ++n)
        w.push_back({programme(n)});
    return w;
}

std::vector<Want> operator+(std::vector<Want> a, std::vector<Want> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Want> times(int n, Want const& w) {
    return std::vector<Want>(static_cast<size_t>(n), w);
}

// A module that puts pictures of its own in a stream. The job reads in.nut (30 pictures
// of the programme at 25 a second, lossless) unless the case makes in.ts.
struct Substitute {
    char const* name;
    // Makes the case's own input in the folder, if any.
    std::function<void(TempDir const&)> media = {};
    // The modules between the decoder and the encoder, and the stream the encoder takes.
    std::function<std::string(TempDir const&)> block = {};
    char const* stream = "";
    std::function<std::vector<Want>(TempDir const&)> want = {};
    // Checks the pictures where they depend on the job's pace, instead of want.
    std::function<void(std::vector<Yuv> const&)> check = {};
    // The module passes the end of its stream on, and the job ends by itself.
    bool ends = false;
    // The source's SCTE-35 cues go to the module beside the decoded pictures.
    bool cues = false;
    // The source is read no faster than real time.
    bool paced = false;
};

void PrintTo(Substitute const& s, std::ostream* os) {
    *os << s.name;
}

class SubstitutePictures : public ::testing::TestWithParam<Substitute> {};

std::string job_of(TempDir const& dir, Substitute const& c, std::string const& decoder, std::string const& input) {
    std::string const tail = c.block(dir) + "\n venc { class VEncoder\n codec ffv1\n input " + c.stream +
                             " }\n mux { class AVMuxer\n uri \"" + (dir / "out.nut").string() +
                             "\"\n format nut\n streams { venc 0 } }\n }\n";
    std::string const source = "stream {\n main {\n src { class SimpleDemuxer\n uri \"" + (dir / input).string() +
                               "\" }\n" + (c.paced ? "pace { class Shaper }\n" : "");
    if (!c.cues)
        return source + decoder + "\n" + tail + "}\n";
    return source + "\"@video|cues\" \"\"\n" + tail + " video { " + decoder +
           " }\n cues { ddec { class DDecoder\n handle_overflow 1 } }\n}\n";
}

// Whichever form the decoder passes its pictures in, the module's pictures and the
// programme's reach the file, each where it belongs, every plane right.
TEST_P(SubstitutePictures, ReachTheFileInEveryPlane) {
    auto const& c = GetParam();
    for (auto const& decoder : decoders) {
        SCOPED_TRACE(decoder);
        TempDir dir;
        WorkingDir cwd(dir);
        std::string input = "in.nut";
        if (c.media)
            c.media(dir);
        else
            make_media(dir, input, programme_source(25) + " -frames:v 30 -c:v ffv1");
        if (fs::exists(dir / "in.ts"))
            input = "in.ts";
        auto const want = c.want ? c.want(dir) : std::vector<Want>{};
        Tessaline job(dir, job_of(dir, c, decoder, input), {"--log", "avmuxer=DEBUG", "--log", "fillgap=INFO"});
        if (c.ends) {
            ASSERT_TRUE(job.logged("All streams ended")) << job.err();
        } else {
            // The module keeps the end of its streams to itself: the job is stopped once the
            // muxer has had every picture.
            ASSERT_TRUE(job.until([&] { return count(job.err(), "mediapacket:packet(") >= want.size(); })) << job.err();
        }
        job.signal(SIGTERM);
        ASSERT_EQ(job.wait(), 0) << job.err();
        if (c.check)
            c.check(flat_pictures(dir, "out.nut"));
        else
            expect_pictures(flat_pictures(dir, "out.nut"), want);
        if (::testing::Test::HasFailure())
            for (auto const& line : lines_without(job.err(), "[DEBUG]"))
                std::cerr << line << "\n";
    }
}

// 40 pictures at 5 a second, lossless H.264 in MPEG-TS, with a break from 4 s to 6 s
// announced by SCTE-35 cues at the start, as splicers send it ahead of time. Read in real
// time, as a live source comes: read at once, the pictures could pass the break before
// its cue, which takes another branch, reached the blackout on a loaded machine.
void programme_with_break(TempDir const& dir) {
    make_media(dir, "plain.ts",
               programme_source(5) +
                   " -frames:v 40 -c:v libx264 -qp 0 -preset ultrafast -g 5 -bf 0 -muxdelay 0 -muxpreload 0 -f mpegts");
    scte_ts::add_splices(
        dir / "plain.ts", dir / "in.ts",
        {{3, scte_ts::splice_insert(true, 4 * 90000, 7, 2 * 90000)}, {4, scte_ts::splice_insert(false, 6 * 90000, 7)}});
}

double first_picture_time(TempDir const& dir, std::string const& name) {
    return std::stod(output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                     "stream=start_time", "-of", "csv=p=0", (dir / name).string()}));
}

// A picture at 4 s or after, and before 6 s, is blacked out.
std::vector<Want> break_pictures(TempDir const& dir) {
    double const start = first_picture_time(dir, "in.ts");
    std::vector<Want> w;
    for (int n = 0; n < 40; ++n) {
        double const at = start + n / 5.0;
        w.push_back({at > 4 - 0.01 && at < 6 - 0.01 ? black : programme(n)});
    }
    return w;
}

void slate(TempDir const& dir) {
    make_media(dir, "in.nut", programme_source(25) + " -frames:v 30 -c:v ffv1");
    make_media(dir, "slate.png", "-f lavfi -i color=red:size=64x48 -frames:v 1");
}

// 30 pictures: pictures 10 to 19 of the programme left out, the times of the others kept,
// a gap of ten pictures.
void programme_with_gap(TempDir const& dir, int rate) {
    make_media(
        dir, "in.nut",
        programme_source(rate) + " -frames:v 30 -vf select='not(between(n,10,19))' -fps_mode passthrough -c:v ffv1");
}

// Pictures 0 to 9, then 60 to 79 of the programme: two seconds without a picture.
void programme_with_pause(TempDir const& dir) {
    make_media(
        dir, "in.nut",
        programme_source(25) + " -frames:v 30 -vf select='not(between(n,10,59))' -fps_mode passthrough -c:v ffv1");
    make_media(dir, "still.png", "-f lavfi -i color=red:size=64x48 -frames:v 1");
}

// What each picture is, in order, for a failure's message: "p9" for programme picture 9,
// "S" for the still, "?" for anything else.
std::string sequence(std::vector<Yuv> const& got) {
    std::string out;
    for (auto const& p : got) {
        std::string what = near(p, red, 2) ? "S" : "?";
        for (int n = 0; n < 80; ++n)
            if (near(p, programme(n), 0))
                what = "p" + std::to_string(n);
        out += what + " ";
    }
    return out;
}

// Programme pictures 0 to 9 and 60 to 79 in order, each once, with the fill of the pause
// between: the still picture (the timer filled the silence, at least ten of them) and
// perhaps repeats of picture 9 (a gap closed when the pictures came back). A loaded
// machine that holds the pictures up longer than the timeout elsewhere has them filled
// there too, with the still or repeats of the picture before.
void expect_still_in_the_pause(std::vector<Yuv> const& got) {
    std::vector<int> programme_numbers;
    for (int n = 0; n < 10; ++n)
        programme_numbers.push_back(n);
    for (int n = 60; n < 80; ++n)
        programme_numbers.push_back(n);
    size_t next = 0;
    size_t stills_in_pause = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (next < programme_numbers.size() && near(got[i], programme(programme_numbers[next]), 0)) {
            ++next;
            continue;
        }
        bool const still = near(got[i], red, 2);
        bool const repeat = next > 0 && near(got[i], programme(programme_numbers[next - 1]), 0);
        ASSERT_TRUE(still || repeat) << "picture " << i << ": " << text(got[i]) << "\n" << sequence(got);
        stills_in_pause += still && next == 10;
    }
    EXPECT_EQ(next, programme_numbers.size()) << sequence(got);
    EXPECT_GE(stills_in_pause, 10u) << sequence(got);
}

// Ten grey pictures of each size one after another, lossless H.264 in MPEG-TS: the
// decoder describes its stream anew at each, in a size the plug was not given.
void three_sizes(TempDir const& dir) {
    std::string all;
    for (auto const& [size, offset] : {std::pair{"64x48", "0"}, {"32x24", "0.4"}, {"48x36", "0.8"}}) {
        std::string const part = std::string("part-") + size + ".ts";
        make_media(dir, part,
                   std::string("-f lavfi -i color=gray:size=") + size +
                       ":rate=25,format=yuv420p -frames:v 10 -c:v libx264 -qp 0 -preset ultrafast -g 5 -bf 0 "
                       "-muxdelay 0 -muxpreload 0 -output_ts_offset " +
                       offset + " -f mpegts");
        all += read_file(dir / part);
    }
    write_file(dir / "in.ts", all);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, SubstitutePictures,
    ::testing::Values(
        Substitute{.name = "CueBlackoutBreak",
                   .media = programme_with_break,
                   .block = [](TempDir const&) { return std::string("blackout { class CueBlackout }"); },
                   .stream = "vdec",
                   .want = break_pictures,
                   .cues = true,
                   .paced = true},
        Substitute{.name = "CueBlackoutForcedOn",
                   .block = [](TempDir const&) { return std::string("blackout { class CueBlackout\n state on }"); },
                   .stream = "vdec",
                   .want = [](TempDir const&) { return times(30, {black}); }},
        Substitute{.name = "CueBlackoutThroughSizeChanges",
                   .media = three_sizes,
                   .block =
                       [](TempDir const&) {
                           return std::string(
                               "blackout { class CueBlackout\n state on }\n"
                               "size { class ImageResampler\n options { width 64\n height 48\n "
                               "colorspace yuv420p } }");
                       },
                   .stream = "size",
                   .want = [](TempDir const&) { return times(30, {black}); }},
        Substitute{.name = "CueBlackoutSlate",
                   .media = slate,
                   .block =
                       [](TempDir const& dir) {
                           return "blackout { class CueBlackout\n state on\n plug \"" + (dir / "slate.png").string() +
                                  "\" }";
                       },
                   .stream = "vdec",
                   .want =
                       [](TempDir const&) {
                           return times(30, {red, 1});
                       }},
        Substitute{.name = "ScheduledBlackoutForcedOn",
                   .block =
                       [](TempDir const&) {
                           // No guide is served there: the forcing alone blacks out.
                           return "blackout { class ScheduledBlackout\n state on\n xml \"http://127.0.0.1:" +
                                  std::to_string(unused_port()) + "/guide.xml\" }";
                       },
                   .stream = "vdec",
                   .want = [](TempDir const&) { return times(30, {black}); }},
        Substitute{.name = "FillGapRepeats",
                   .media = [](TempDir const& dir) { programme_with_gap(dir, 25); },
                   // A timeout no loaded machine reaches: the gap in the times alone is filled.
                   .block = [](TempDir const&) { return std::string("fill { class FillGap\n timeout 60000 }"); },
                   .stream = "vdec",
                   .want =
                       [](TempDir const&) {
                           return programme_pictures(0, 10) + times(10, {programme(9)}) + programme_pictures(20, 40);
                       },
                   .ends = true},
        Substitute{.name = "FillGapStill",
                   .media = programme_with_pause,
                   .block =
                       [](TempDir const& dir) {
                           return "fill { class FillGap\n timeout 300\n png_uri \"" + (dir / "still.png").string() +
                                  "\" }";
                       },
                   .stream = "vdec",
                   .check = expect_still_in_the_pause,
                   .ends = true,
                   .paced = true},
        Substitute{.name = "EvergreenHandsOver",
                   .block =
                       [](TempDir const&) {
                           return std::string("eg { class Evergreen\n width 64\n height 48\n start_ms 600000 }");
                       },
                   .stream = "eg.v",
                   .want = [](TempDir const&) { return programme_pictures(0, 30); }}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
