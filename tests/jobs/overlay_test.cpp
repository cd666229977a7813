// Whole jobs through the overlays: a logo drawn into a corner and steered over HTTP, a
// canvas of two streams, and subtitles burned into their pictures, all checked on
// lossless output read back picture by picture; and logos on a live ladder of decoded
// frames, checked in the HLS segments of both qualities.
#include <signal.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "audio_media_helpers.hpp"
#include "media_playlist.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

// The pictures of a file decoded to packed yuv420p.
struct Frames {
    Frames(TempDir const& dir, std::string const& name, int w, int h) : width(w), height(h) {
        std::string const raw = name + ".yuv";
        output_of(dir, {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", (dir / name).string(), "-f", "rawvideo",
                        "-pix_fmt", "yuv420p", (dir / raw).string()});
        bytes = read_file(dir / raw);
    }

    size_t size() const { return bytes.size() / frame_size(); }
    size_t frame_size() const { return static_cast<size_t>(width) * height * 3 / 2; }
    std::string frame(size_t i) const { return bytes.substr(i * frame_size(), frame_size()); }
    // Sample (x, y) of plane 0 (luma), 1 (U) or 2 (V) of picture i.
    int at(size_t i, int plane, int x, int y) const {
        size_t const luma = static_cast<size_t>(width) * height;
        size_t const offset = plane == 0 ? static_cast<size_t>(y) * width + x
                                         : luma + (plane - 1) * luma / 4 + static_cast<size_t>(y) * (width / 2) + x;
        return static_cast<uint8_t>(bytes[i * frame_size() + offset]);
    }

    int width, height;
    std::string bytes;
};

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(Rect const&) const = default;
};

std::ostream& operator<<(std::ostream& os, Rect const& r) {
    return os << "[" << r.left << "," << r.top << " - " << r.right << "," << r.bottom << ")";
}

// The luma samples where picture i of a and b differ.
Rect difference(Frames const& a, Frames const& b, size_t i) {
    Rect r{a.width, a.height, 0, 0};
    bool any = false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(i, 0, x, y) != b.at(i, 0, x, y)) {
                any = true;
                r = {std::min(r.left, x), std::min(r.top, y), std::max(r.right, x + 1), std::max(r.bottom, y + 1)};
            }
    return any ? r : Rect{};
}

// Lossless video of one colour.
void colour_video(TempDir const& dir, std::string const& name, char const* colour, int w, int h, int frames) {
    make_media(dir, name,
               "-f lavfi -i color=" + std::string(colour) + ":size=" + std::to_string(w) + "x" + std::to_string(h) +
                   ":rate=25 -frames:v " + std::to_string(frames) + " -c:v ffv1 -pix_fmt yuv420p");
}

void still(TempDir const& dir, std::string const& name, char const* colour, int w, int h) {
    make_media(dir, name,
               "-f lavfi -i color=" + std::string(colour) + ":size=" + std::to_string(w) + "x" + std::to_string(h) +
                   " -frames:v 1");
}

std::string const lossless = "venc { class VEncoder\n codec ffv1 }";

// The two forms a decoder passes its pictures in: raw pictures and decoded frames.
std::string const raw_pictures = "vdec { class VDecoder }";
std::string const decoded_frames = "vdec { class VDecoder\n pass_frames \"\" }";

// Every sample of every plane of picture i of out is in's, except in rect, where it is
// the colour yuv (chroma samples of the rectangle's 2x2 blocks).
void expect_only_rect_drawn(Frames const& in, Frames const& out, size_t i, Rect const& rect, std::array<int, 3> yuv) {
    for (int plane = 0; plane < 3; ++plane) {
        int const scale = plane == 0 ? 1 : 2;
        int mismatches = 0;
        for (int y = 0; y < in.height / scale; ++y)
            for (int x = 0; x < in.width / scale; ++x) {
                bool const inside = x >= rect.left / scale && x < rect.right / scale && y >= rect.top / scale &&
                                    y < rect.bottom / scale;
                int const got = out.at(i, plane, x, y);
                bool const right = inside ? std::abs(got - yuv[plane]) <= 1 : got == in.at(i, plane, x, y);
                if (!right && ++mismatches <= 3)
                    ADD_FAILURE() << "picture " << i << " plane " << plane << " at " << x << "," << y << ": " << got
                                  << (inside ? " where the logo is" : " outside the logo");
            }
    }
}

// A 16x8 red logo copied into the bottom right corner of 64x48 grey pictures: that
// rectangle alone changes, in every plane of every picture, whichever form the decoder
// passes its pictures in.
void expect_logo_in_corner(std::string const& decoder) {
    TempDir dir;
    colour_video(dir, "in.nut", "gray", 64, 48, 10);
    still(dir, "logo.png", "red", 16, 8);
    run_to_end(dir, media_job(dir, "in.nut",
                              decoder + "\n logo { class PNGOverlay\n png_uri \"" + (dir / "logo.png").string() +
                                  "\"\n x_shift -16\n y_shift -8\n transparent 0 }\n" + lossless,
                              "out.nut", "nut", "venc", "0"));
    Frames const in(dir, "in.nut", 64, 48);
    Frames const out(dir, "out.nut", 64, 48);
    ASSERT_EQ(out.size(), 10u);
    for (size_t i = 0; i < out.size(); ++i)
        // Red, as the scaler makes it of the picture: Y 81, U 90, V 240.
        expect_only_rect_drawn(in, out, i, Rect{48, 40, 64, 48}, {81, 90, 240});
}

TEST(OverlayJob, AnOpaqueLogoInACornerChangesExactlyThatRectangle) {
    expect_logo_in_corner(raw_pictures);
}

TEST(OverlayJob, ALogoIsDrawnOnDecodedFramesAsOnRawPictures) {
    expect_logo_in_corner(decoded_frames);
}

// Pictures in a format the logo is not drawn on (packed 4:2:2, as capture cards give)
// pass undrawn, whole, in both forms; the log says so once, with what to put in front.
// (The grey pictures are made yuv420p after the logo, which keeps them exactly grey.)
TEST(OverlayJob, PicturesInAFormatNotDrawnOnAreToldOnceAndPassWhole) {
    for (auto const& decoder : {raw_pictures, decoded_frames}) {
        SCOPED_TRACE(decoder);
        TempDir dir;
        make_media(dir, "in.nut",
                   "-f lavfi -i color=gray:size=64x48:rate=25 -frames:v 10 -c:v rawvideo -pix_fmt uyvy422");
        still(dir, "logo.png", "red", 16, 8);
        auto const log = run_to_end(
            dir, media_job(dir, "in.nut",
                           decoder + "\n logo { class PNGOverlay\n png_uri \"" + (dir / "logo.png").string() +
                               "\" }\n yuv { class ImageResampler\n options { colorspace yuv420p } }\n" + lossless,
                           "out.nut", "nut", "venc", "0"));
        std::string const told =
            "pngoverlay logo: pictures in uyvy422 are passed undrawn: put an ImageResampler with colorspace yuv420p in "
            "front";
        auto const at = log.find(told);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(told, at + 1), std::string::npos) << log;
        Frames const in(dir, "in.nut", 64, 48);
        Frames const out(dir, "out.nut", 64, 48);
        ASSERT_EQ(out.size(), 10u);
        EXPECT_TRUE(out.bytes == in.bytes);
    }
}

TEST(OverlayJob, OperatorsSwitchAndMoveTheLogoAndTheChangesAreSaved) {
    TempDir dir;
    colour_video(dir, "in.nut", "gray", 64, 48, 250);
    fs::create_directory(dir / "plugs");
    still(dir, "plugs/logo.png", "red", 16, 8);
    still(dir, "plugs/other.png", "blue", 8, 8);
    auto const cached = dir / "cached.info";
    std::string const config =
        "cached_config " + cached.string() + "\nstream {\n main {\n  src { class Demuxer\n realtime true\n uri \"" +
        (dir / "in.nut").string() + "\" }\n vdec { class VDecoder }\n logo { class PNGOverlay\n png_uri \"" +
        (dir / "plugs/logo.png").string() + "\"\n plug_dir \"" + (dir / "plugs").string() + "\" }\n" + lossless +
        "\n mux { class AVMuxer\n uri \"" + (dir / "out.nut").string() +
        "\"\n format nut\n streams { venc 0 } }\n }\n}\n";
    MonitoredJob m(dir, config);
    ASSERT_TRUE(m.job().until([&] { return m.fetch("module/logo/getshifts").body == "x=0(0%), y=0(0%)"; }))
        << m.job().err();
    auto const state = m.fetch("module/logo/getstate");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Content-Type"), "text/plain");
    EXPECT_EQ(state.body, "logo on");
    EXPECT_EQ(m.fetch("module/logo/off").body, "logo off");
    EXPECT_EQ(m.fetch("module/logo/getstate").body, "logo off");
    EXPECT_EQ(m.fetch("module/logo/setshifts?x=50%25&y=-8").status, 200);
    EXPECT_EQ(m.fetch("module/logo/getshifts").body, "x=32(50%), y=-8(-16.6667%)");
    EXPECT_EQ(m.fetch("module/logo/setshifts?x=1e3&y=0").status, 400);
    EXPECT_EQ(m.fetch("module/logo/png?uri=../in.nut").status, 403);
    EXPECT_EQ(m.fetch("module/logo/png?uri=other.png").status, 200);
    EXPECT_EQ(m.fetch("module/logo/png_uri").body, fs::canonical(dir / "plugs/other.png").string());
    EXPECT_EQ(m.fetch("module/logo/getsize").body, "width=8(12.5%), height=8(16.6667%)");
    EXPECT_EQ(m.fetch("module/logo/getstate", {"-X", "POST", "-d", ""}).status, 404);
    auto const saved = read_file(cached);
    EXPECT_NE(saved.find("state off"), std::string::npos) << saved;
    EXPECT_NE(saved.find("x_shift 50%"), std::string::npos) << saved;
    EXPECT_NE(saved.find("y_shift -8"), std::string::npos) << saved;
    EXPECT_NE(saved.find("png_uri " + fs::canonical(dir / "plugs/other.png").string()), std::string::npos) << saved;
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);
}

// decoder_keys: further keys of the two decoders.
void expect_canvas_of_two(std::string const& decoder_keys) {
    TempDir dir;
    colour_video(dir, "one.nut", "gray", 32, 24, 5);
    colour_video(dir, "two.nut", "white", 16, 16, 5);
    auto const cached = dir / "cached.info";
    std::string const config =
        "cached_config " + cached.string() + "\nstream {\n main {\n  in1 { class SimpleDemuxer\n uri \"" +
        (dir / "one.nut").string() + "\" }\n  dec1 { class VDecoder" + decoder_keys +
        " }\n  canvas { class Overlay\n width 60\n height 48\n"
        "   background { color ff0000 }\n   streams {\n    dec1 { x 0\n y 0 }\n    dec2 { x 40\n y 20 }\n   }\n  }\n "
        " " +
        lossless + "\n  mux { class AVMuxer\n uri \"" + (dir / "out.nut").string() +
        "\"\n format nut\n streams { venc 0 } }\n }\n second {\n  in2 { class SimpleDemuxer\n uri \"" +
        (dir / "two.nut").string() + "\" }\n  dec2 { class VDecoder" + decoder_keys +
        " }\n  canvas \"\"\n }\n"
        // A live input that never comes keeps the job, and its monitor, up once the files ended.
        " idle {\n  live { class Demuxer\n uri /nonexistent/live.ts }\n  sink { class Logger }\n }\n}\n";
    MonitoredJob m(dir, config);
    ASSERT_TRUE(m.job().logged("All streams ended")) << m.job().err();
    auto const colour = m.fetch("module/canvas/getbgcolor");
    EXPECT_EQ(colour.status, 200);
    // The colour as configured, not as it comes back from the canvas's YUV.
    EXPECT_EQ(colour.body, "ff0000");
    // Changes are saved; a stream name with dots stays one name.
    EXPECT_EQ(m.fetch("module/canvas/add?stream=in.v.0&x=50%25&y=-10").status, 200);
    EXPECT_EQ(m.fetch("module/canvas/remove?stream=dec2").status, 200);
    EXPECT_EQ(m.fetch("module/canvas/setbackground?color=00FF00").status, 200);
    EXPECT_EQ(m.fetch("module/canvas/getbgcolor").body, "ff00");
    boost::property_tree::ptree saved;
    boost::property_tree::read_info(cached.string(), saved);
    auto const& canvas = saved.get_child("stream").get_child("main").get_child("canvas");
    EXPECT_EQ(canvas.get<std::string>("background.color"), "00FF00");
    auto const& streams = canvas.get_child("streams");
    EXPECT_EQ(streams.count("dec2"), 0u);
    ASSERT_EQ(streams.count("in.v.0"), 1u);
    EXPECT_EQ(streams.find("in.v.0")->second.get<double>("x"), 0.5);
    EXPECT_EQ(streams.find("in.v.0")->second.get<double>("y"), -10);
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0);
    EXPECT_EQ(probe(dir, "out.nut", "stream=width,height"), "width=64\nheight=48\n");
    Frames const out(dir, "out.nut", 64, 48);
    ASSERT_GE(out.size(), 1u);
    Frames const gray(dir, "one.nut", 32, 24);
    Frames const white(dir, "two.nut", 16, 16);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out.at(i, 0, 0, 0), gray.at(0, 0, 0, 0)) << i;
        EXPECT_EQ(out.at(i, 0, 31, 23), gray.at(0, 0, 0, 0)) << i;
        EXPECT_EQ(out.at(i, 0, 40, 20), white.at(0, 0, 0, 0)) << i;
        EXPECT_EQ(out.at(i, 0, 55, 35), white.at(0, 0, 0, 0)) << i;
        // The background: Y 76, U 90, V 255.
        for (auto [x, y] : {std::pair{32, 0}, std::pair{39, 30}, std::pair{56, 36}, std::pair{0, 24}}) {
            EXPECT_EQ(out.at(i, 0, x, y), 76) << i << " at " << x << "," << y;
            EXPECT_EQ(out.at(i, 1, x / 2, y / 2), 90) << i << " at " << x << "," << y;
            EXPECT_EQ(out.at(i, 2, x / 2, y / 2), 255) << i << " at " << x << "," << y;
        }
    }
}

TEST(OverlayJob, ACanvasComposesTwoStreamsAtTheirPositionsOverItsBackground) {
    expect_canvas_of_two("");
}

TEST(OverlayJob, ACanvasComposesDecodedFramesAsRawPictures) {
    expect_canvas_of_two("\n pass_frames \"\"");
}

// in.mkv: lossless grey 160x120 pictures at 25 a second with the SRT subtitles given.
void subtitled_video(TempDir const& dir, std::string const& srt, int frames) {
    write_file(dir / "subs.srt", srt);
    make_media(dir, "in.mkv",
               "-f lavfi -i color=gray:size=160x120:rate=25 -i " + (dir / "subs.srt").string() + " -frames:v " +
                   std::to_string(frames) + " -c:v ffv1 -pix_fmt yuv420p -c:s srt");
}

// The subtitles of in.mkv burned into its pictures, losslessly into out.nut. With a lag,
// the file is read at its own pace and the subtitle branch holds each packet that long,
// so that the pictures reach the burner far ahead of their subtitles.
std::string burn_in_job(TempDir const& dir, int subtitle_lag_ms = 0, std::string const& decoder = raw_pictures) {
    std::string const source = subtitle_lag_ms ? "class FileDemuxer\n stream_loop 1" : "class SimpleDemuxer";
    std::string const lag =
        subtitle_lag_ms ? "late { class PacketBuffer\n duration " + std::to_string(subtitle_lag_ms) + " } " : "";
    return "stream {\n main {\n  src { " + source + "\n uri \"" + (dir / "in.mkv").string() +
           "\" }\n  \"@video|text\" \"\"\n  burn { class SubOverlay }\n  " + lossless +
           "\n  mux { class AVMuxer\n uri \"" + (dir / "out.nut").string() +
           "\"\n format nut\n streams { venc 0 } }\n }\n video { " + decoder + " }\n text { " + lag +
           "sdec { class SDecoder } }\n}\n";
}

// Burns two subtitles into 75 pictures and checks that they show on the pictures of
// their windows, and only there.
void expect_burned_in_their_windows(int subtitle_lag_ms, std::string const& decoder = raw_pictures) {
    TempDir dir;
    subtitled_video(dir, "1\n00:00:00,500 --> 00:00:01,000\nHELLO\n\n2\n00:00:02,010 --> 00:00:02,500\nWORLD\n", 75);
    run_to_end(dir, burn_in_job(dir, subtitle_lag_ms, decoder));
    Frames const in(dir, "in.mkv", 160, 120);
    Frames const out(dir, "out.nut", 160, 120);
    ASSERT_EQ(in.size(), 75u);
    ASSERT_EQ(out.size(), 75u);
    for (size_t i = 0; i < out.size(); ++i) {
        // Pictures from 0.52 s to 0.96 s and from 2.04 s to 2.48 s.
        bool const shown = (i >= 13 && i <= 24) || (i >= 51 && i <= 62);
        Rect const r = difference(in, out, i);
        if (!shown) {
            EXPECT_EQ(r, Rect{}) << i;
            continue;
        }
        EXPECT_NE(r, Rect{}) << i;
        // Text at the bottom, inside the picture.
        EXPECT_GT(r.top, 60) << i;
        EXPECT_GT(r.left, 0) << i;
        EXPECT_LT(r.right, 160) << i;
    }
}

TEST(OverlayJob, SubtitlesAreBurnedIntoThePicturesOfTheirWindowsOnly) {
    expect_burned_in_their_windows(0);
}

TEST(OverlayJob, SubtitlesAreBurnedIntoDecodedFramesAsIntoRawPictures) {
    expect_burned_in_their_windows(0, decoded_frames);
}

// The subtitle branch 0.7 s behind the pictures, 17 of them: the pictures wait for it. (Its
// lag ends before the video does: the end of the video stream lets the delay line go.)
TEST(OverlayJob, SubtitlesOfABranchFarBehindThePicturesAreStillBurnedIntoTheirWindows) {
    expect_burned_in_their_windows(700);
}

// A subtitle starting at a picture's time is drawn from that picture on: at 25 pictures a
// second, from picture 25 for one starting at 1 s and from picture 75 for one at 3 s.
TEST(OverlayJob, SubtitlesShowFromThePictureAtTheirStartTime) {
    TempDir dir;
    subtitled_video(dir, "1\n00:00:01,000 --> 00:00:01,200\nHELLO\n\n2\n00:00:03,000 --> 00:00:03,200\nWORLD\n", 90);
    run_to_end(dir, burn_in_job(dir));
    Frames const in(dir, "in.mkv", 160, 120);
    Frames const out(dir, "out.nut", 160, 120);
    ASSERT_EQ(in.size(), 90u);
    ASSERT_EQ(out.size(), 90u);
    std::vector<size_t> drawn;
    for (size_t i = 0; i < out.size(); ++i)
        if (difference(in, out, i) != Rect{})
            drawn.push_back(i);
    EXPECT_EQ(drawn, (std::vector<size_t>{25, 26, 27, 28, 29, 75, 76, 77, 78, 79}));
}

// A live ladder (its source read in real time) fed decoded frames (VDecoder's pass_frames,
// as the example ladders), with a red logo drawn on them before the two qualities part
// and a blue one on the hd quality alone: hd (320x180) and sd (scaled to 160x90), in
// H.264 HLS segments of 2 s.
std::string logo_ladder_job(TempDir const& dir) {
    auto const logo = [&](char const* name, char const* file, char const* shifts) {
        return std::string("  ") + name + " { class PNGOverlay\n png_uri \"" + (dir / file).string() + "\"\n " +
               shifts + "\n transparent 0 }\n";
    };
    auto const encoder = [](char const* name, char const* input) {
        return std::string("  ") + name + " { class VEncoder\n codec libx264\n input " + input +
               "\n options { gop 25\n g 25\n sc_threshold 0\n preset ultrafast\n tune zerolatency } }\n";
    };
    return "stream {\n main {\n  src { class Demuxer\n realtime true\n uri \"" + (dir / "in.ts").string() +
           "\" }\n  \"@picture|sound\" \"\"\n" + logo("shared", "red.png", "x_shift 0\n y_shift 0") +
           "  \"@video_hd|video_sd|audio\" \"\"\n  slices { class SyncGop }\n"
           "  segments { class HlsWriter\n segment_length 2\n"
           "   quality { id hd\n video enc_hd\n audio enc_a }\n   quality { id sd\n video enc_sd\n audio enc_a } }\n"
           "  files { class FileHlsSaver\n docroot \"" +
           (dir / "hls").string() +
           "\" }\n  playlists { class M3U8Maker }\n }\n"
           " picture { vdec { class VDecoder\n pass_frames \"\" } }\n"
           " sound { adec { class ADecoder } }\n"
           " video_hd {\n" +
           logo("corner", "blue.png", "x_shift -32\n y_shift -16") + encoder("enc_hd", "corner") +
           " }\n video_sd {\n  scale_sd { class VideoFilters\n pass_frames \"\"\n"
           "   options { width 160\n height 90\n colorspace yuv420p } }\n" +
           encoder("enc_sd", "scale_sd") +
           " }\n audio {\n  resample { class AudioResampler\n"
           "   options { samplerate 48000\n sampleformat fltp\n layout mono } }\n"
           "  enc_a { class AEncoder\n codec aac } }\n}\n";
}

// The mean of each plane over the rectangle of picture i (luma coordinates).
std::array<double, 3> mean_of(Frames const& f, size_t i, Rect const& r) {
    std::array<double, 3> mean{};
    for (int plane = 0; plane < 3; ++plane) {
        int const scale = plane == 0 ? 1 : 2;
        double sum = 0;
        int n = 0;
        for (int y = r.top / scale; y < r.bottom / scale; ++y)
            for (int x = r.left / scale; x < r.right / scale; ++x, ++n)
                sum += f.at(i, plane, x, y);
        mean[plane] = sum / n;
    }
    return mean;
}

// Every picture of every segment the quality's playlist lists has, inside each rectangle,
// the colour given, in every plane within what the encoder alters of a flat colour.
void expect_colours(TempDir const& dir, char const* quality, int w, int h,
                    std::vector<std::pair<Rect, std::array<int, 3>>> const& areas, size_t min_pictures) {
    SCOPED_TRACE(quality);
    auto const playlist = media_playlist(read_file(dir / "hls" / quality / "manifest.m3u8"));
    ASSERT_FALSE(playlist.uris.empty());
    size_t pictures = 0;
    for (auto const& uri : playlist.uris) {
        auto const segment = fs::path("hls") / quality / uri;
        Frames const f(dir, segment.string(), w, h);
        ASSERT_GT(f.size(), 0u) << segment;
        pictures += f.size();
        int wrong = 0;
        for (size_t i = 0; i < f.size(); ++i)
            for (auto const& [rect, yuv] : areas) {
                auto const mean = mean_of(f, i, rect);
                for (int plane = 0; plane < 3; ++plane)
                    if (std::abs(mean[plane] - yuv[plane]) > 8 && ++wrong <= 3)
                        ADD_FAILURE() << segment << " picture " << i << " " << rect << " plane " << plane << ": "
                                      << mean[plane] << ", not " << yuv[plane];
            }
    }
    EXPECT_GE(pictures, min_pictures);
}

// The segments a quality's playlist lists.
size_t listed(TempDir const& dir, char const* quality) {
    return media_playlist(read_file(dir / "hls" / quality / "manifest.m3u8")).uris.size();
}

TEST(OverlayJob, LogosOnALadderOfDecodedFramesReachTheSegmentsOfTheirQualities) {
    TempDir dir;
    // Longer than the job runs: the source is read in real time and stopped before its end.
    make_media(dir, "in.ts",
               "-f lavfi -i color=gray:size=320x180:rate=25 -f lavfi -i sine=sample_rate=48000 -t 60 -pix_fmt yuv420p "
               "-c:v libx264 -preset ultrafast -g 25 -bf 0 -c:a aac -ac 1 -f mpegts");
    still(dir, "red.png", "red", 32, 16);
    still(dir, "blue.png", "blue", 32, 16);
    Tessaline job(dir, logo_ladder_job(dir));
    ASSERT_TRUE(job.until([&] { return listed(dir, "hd") >= 3 && listed(dir, "sd") >= 3; }, time_bound(60s)))
        << job.err();
    job.signal(SIGTERM);
    ASSERT_EQ(job.wait(), 0) << job.err();
    // Red as the scaler makes it: Y 81, U 90, V 240; blue: Y 41, U 240, V 110; the grey
    // programme: Y 126, U and V 128. Each rectangle lies a few pixels inside its colour.
    std::array<int, 3> const red{81, 90, 240}, blue{41, 240, 110}, grey{126, 128, 128};
    // Three segments of 2 s, but for the pictures of the first before its first key frame.
    size_t const pictures = 2 * 2 * 25;
    expect_colours(dir, "hd", 320, 180,
                   {{Rect{4, 2, 28, 14}, red}, {Rect{292, 166, 316, 178}, blue}, {Rect{100, 60, 220, 120}, grey}},
                   pictures);
    expect_colours(dir, "sd", 160, 90,
                   {{Rect{2, 2, 14, 6}, red}, {Rect{146, 82, 158, 88}, grey}, {Rect{50, 30, 110, 60}, grey}}, pictures);
}

// A canvas makes its pictures on a channel of its own, and the live server indexes no
// segment whose streams come from two channels: a ladder that muxes the canvas with the
// source's sound into segments it serves is refused at the start, naming the server, the
// writer and the canvas, and writes nothing. The canvas's pictures alone are served.
TEST(OverlayJob, ACanvasMuxedWithTheSourcesSoundBeforeALiveServerIsRefusedAtTheStart) {
    struct Case {
        char const* what;
        char const* branches;
        char const* quality;
        bool refused;
    } const cases[] = {
        {"with the sound", "@picture|sound", "quality { id hd\n video venc\n audio aenc }", true},
        {"pictures alone", "@picture", "quality { id hd\n video venc }", false},
    };
    TempDir dir;
    ASSERT_TRUE(output_of(dir, {"ffmpeg",
                                "-v",
                                "error",
                                "-nostdin",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=64x48:rate=25",
                                "-f",
                                "lavfi",
                                "-i",
                                "sine=sample_rate=48000",
                                "-t",
                                "2",
                                "-c:v",
                                "libx264",
                                "-g",
                                "25",
                                "-c:a",
                                "aac",
                                (dir / "in.ts").string()})
                    .empty());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const root = dir / (std::string(c.refused ? "refused" : "served"));
        std::string const config =
            "stream {\n main {\n  in { class SimpleDemuxer\n uri \"" + (dir / "in.ts").string() +
            "\"\n streamname \"{{type}}{{#}}\" }\n  \"" + c.branches +
            "\" \"\"\n  slices { class SyncGop }\n"
            "  segments { class HlsWriter\n segment_length 1\n " +
            c.quality + " }\n  files { class FileHlsSaver\n docroot \"" + root.string() +
            "\" }\n  \"@disk|live\" \"\"\n }\n"
            " picture {\n  vdec { class VDecoder }\n  canvas { class Overlay\n width 64\n height 48\n"
            "   streams { vdec { x 0\n y 0 } } }\n"
            "  venc { class VEncoder\n codec libx264\n input canvas\n options { g 25\n preset ultrafast } }\n }\n" +
            std::string(c.refused ? " sound {\n  adec { class ADecoder }\n  aenc { class AEncoder\n codec aac } }\n"
                                  : "") +
            " disk { playlists { class M3U8Maker } }\n"
            " live { hls { class HlsServer\n ip 127.0.0.1:0 } }\n}\n";
        Tessaline job(dir, config);
        auto const status = job.wait();
        std::string const refusal =
            "Module \"hls\" (HlsServer) could serve nothing of \"segments\" (HlsWriter): the pictures of \"canvas\" "
            "(Overlay) come on a channel of their own";
        if (c.refused) {
            EXPECT_EQ(status, 1) << job.err();
            EXPECT_NE(job.err().find("[ERROR] " + refusal), std::string::npos) << job.err();
            EXPECT_FALSE(fs::exists(root / "hd")) << job.err();
        } else {
            EXPECT_EQ(status, 0) << job.err();
            EXPECT_EQ(job.err().find(refusal), std::string::npos) << job.err();
            EXPECT_EQ(job.err().find("Mixed channels"), std::string::npos) << job.err();
            EXPECT_FALSE(media_playlist(read_file(root / "hd/manifest.m3u8")).uris.empty()) << job.err();
        }
    }
}

}  // namespace
