// Whole jobs that carry a source's SCTE-35 stream into what they write: an AVMuxer
// MPEG-TS file, the HLS segments and the MPEG-TS server's stream. Each section read back
// from those bytes must name the key frame that starts its break, as ffprobe reads the
// pictures' times in the same bytes.
#include <signal.h>

#include <cstdlib>

#include "audio_media_helpers.hpp"
#include "scte_ts.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

constexpr int64_t clock90k = 90000;
constexpr int64_t picture = clock90k / 25;

// The source's key frames, at uneven distances, so that a time moved by any whole number
// of GOPs, or by a muxer's delay, names no key frame of the same place.
constexpr char key_frames[] = "0,3.2,6.4,9.2,12.6";

// 16 s of 160x90 pictures at 25 a second and mono AAC, with a cue-out at the key frame of
// 6.4 s and its return at the key frame of 12.6 s, each sent about 1.5 s ahead.
struct Source {
    explicit Source(TempDir const& dir) {
        make_media(
            dir, "plain.ts",
            std::string("-f lavfi -i testsrc=size=160x90:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                        "-t 16 -c:v libx264 -preset ultrafast -g 1000 -sc_threshold 0 -force_key_frames ") +
                key_frames + " -c:a aac -ac 1 -muxdelay 0 -muxpreload 0 -f mpegts");
        keys = scte_ts::key_frame_times(dir, dir / "plain.ts");
        EXPECT_EQ(keys.size(), 5u);
        if (keys.size() != 5u)
            return;
        out_time = keys[2];
        in_time = keys[4];
        size_t const packets = fs::file_size(dir / "plain.ts") / scte_ts::packet_size;
        scte_ts::add_splices(dir / "plain.ts", dir / "cues.ts",
                             {{packets * 49 / 160, scte_ts::splicegen(dir, true, out_time, 5, 6 * clock90k)},
                              {packets * 111 / 160, scte_ts::splicegen(dir, false, in_time, 5)}});
    }

    std::vector<int64_t> keys;
    int64_t out_time = 0;
    int64_t in_time = 0;
};

// The distance of two 33-bit times (90 kHz), across their wrap.
int64_t distance(int64_t a, int64_t b) {
    int64_t const d = std::abs(a - b) % (int64_t{1} << 33);
    return std::min(d, (int64_t{1} << 33) - d);
}

// How far the written key frames lie from the source's: the shift that puts the most of
// them on source key frames, within half a picture, three at least (the source's uneven
// distances make it the only one). Nothing when none does.
std::optional<int64_t> shift_of(std::vector<int64_t> const& source, std::vector<int64_t> const& written) {
    std::optional<int64_t> best;
    size_t most = 2;
    for (int64_t const s : source)
        for (int64_t const w : written) {
            int64_t const shift = w - s;
            size_t matched = 0;
            for (int64_t const k : written)
                matched += std::any_of(source.begin(), source.end(),
                                       [&](int64_t t) { return distance(k - shift, t) < picture / 2; });
            if (matched > most) {
                most = matched;
                best = shift;
            }
        }
    return best;
}

// The written bytes carry the cue-out and the cue-in once each, and each names the key
// frame that was the source's at its splice time, within one picture.
void expect_cues_name_their_key_frames(TempDir const& dir, Source const& source, fs::path const& written) {
    SCOPED_TRACE(written.string());
    auto const keys = scte_ts::key_frame_times(dir, written);
    auto const shift = shift_of(source.keys, keys);
    ASSERT_TRUE(shift) << "key frames written: " << ::testing::PrintToString(keys);
    auto const sections = scte_ts::sections_in(read_file(written));
    std::vector<int64_t> named;
    for (auto const& section : sections)
        if (auto const t = scte_ts::named_time(section))
            named.push_back(*t);
    ASSERT_EQ(named.size(), 2u) << sections.size() << " sections naming " << ::testing::PrintToString(named)
                                << "; key frames " << ::testing::PrintToString(keys) << ", shifted by " << *shift;
    EXPECT_LT(distance(named[0], source.out_time + *shift), picture)
        << "cue-out names " << named[0] << ", its key frame is at " << source.out_time + *shift;
    EXPECT_LT(distance(named[1], source.in_time + *shift), picture)
        << "cue-in names " << named[1] << ", its key frame is at " << source.in_time + *shift;
}

// The source read whole into an MPEG-TS file with its pictures, sound and cues; options
// are the muxer's.
std::string file_job(TempDir const& dir, std::string const& options) {
    return R"(
stream {
    main {
        source {
            class SimpleDemuxer
            channel_name file
            uri ")" +
           (dir / "cues.ts").string() + R"("
        }
        file {
            class AVMuxer
            format mpegts
            uri ")" +
           (dir / "out.ts").string() + R"("
            streams {
                source.v.0 0x100
                source.a.0 0x101
                source.d.0 0x102
            }
)" + options +
           R"(
        }
    }
}
)";
}

// FFmpeg's MPEG-TS muxer delays every PES time by twice its max_delay (0.7 s in an
// AVMuxer unless the options say otherwise), and not at all with mpegts_copyts: the sections'
// splice times move with them, so that each names its key frame in the file.
TEST(ScteTimes, CuesInAnAVMuxerFileNameTheirKeyFramesWhateverTheMuxerDelay) {
    struct Case {
        char const* what;
        char const* options;
    } const cases[] = {
        {"the AVMuxer's own delay", ""},
        {"a max_delay of 0.2 s", "options { max_delay 200000 }"},
        {"mpegts_copyts", "options { mpegts_copyts 1 }"},
    };
    TempDir dir;
    Source const source(dir);
    ASSERT_FALSE(HasFailure());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "out.ts");
        run_to_end(dir, file_job(dir, c.options));
        expect_cues_name_their_key_frames(dir, source, dir / "out.ts");
    }
}

// The source read in real time and cut at its key frames into HLS segments, written to
// disk and served as one MPEG-TS stream; the quality carries the SCTE-35 stream that data
// names.
std::string live_job(TempDir const& dir, std::string const& data, int ts_port) {
    return R"(
stream {
    main {
        source {
            class Demuxer
            channel_name live
            realtime true
            uri ")" +
           (dir / "cues.ts").string() + R"("
        }
        norm { class TSNormalizer }
        renum { class AVRenum }
        slices { class SyncGop }
        segments {
            class HlsWriter
            segment_length 1
            quality {
                id hd
                video renum.source.v.0
                audio renum.source.a.0
                data )" +
           data + R"(
            }
        }
        "@disk|served" ""
    }
    disk {
        files {
            class FileHlsSaver
            docroot ")" +
           (dir / "hls").string() + R"("
        }
    }
    served {
        server {
            class MpegTsServer
            addr 127.0.0.1:)" +
           std::to_string(ts_port) + R"(
        }
    }
}
)";
}

// The segments on disk in their order, as one transport stream.
std::string segments_of(fs::path const& docroot) {
    std::vector<fs::path> files;
    std::error_code error;
    for (auto const& entry : fs::recursive_directory_iterator(docroot, error))
        if (auto const stem = entry.path().stem().string();
            entry.path().extension() == ".ts" && !stem.empty() && std::all_of(stem.begin(), stem.end(), ::isdigit))
            files.push_back(entry.path());
    // Each is named after the time of its start, in milliseconds.
    std::sort(files.begin(), files.end(),
              [](fs::path const& a, fs::path const& b) { return std::stoll(a.stem()) < std::stoll(b.stem()); });
    std::string all;
    for (auto const& f : files)
        all += read_file(f);
    return all;
}

// A quality's data stream is cut into the segments with the pictures: every section is in
// the segment of its time, and the MPEG-TS server serves it, each naming its key frame.
TEST(ScteTimes, TheSectionsOfAQualitysDataStreamReachTheSegmentsAndTheServedStream) {
    TempDir dir;
    Source const source(dir);
    ASSERT_FALSE(HasFailure());
    int const ts_port = unused_port();
    Tessaline job(dir, live_job(dir, "renum.source.d.0", ts_port), {"--log", "NOTICE"});
    std::string const url = "http://127.0.0.1:" + std::to_string(ts_port) + "/stream";
    // The quality is listed from its first segment on; a client gets the stream from the
    // next one, which holds the cue-out's section.
    std::string listed;
    ASSERT_TRUE(
        job.until([&] { return (listed = fetch(dir, url).body).find("hd") != std::string::npos; }, time_bound(20s)))
        << listed << job.err();
    Child client({"curl", "-s", "-N", "--max-time", "120", url + "/hd"}, dir.path(), "client");
    // Until both sections are written, at 12.6 s of the source, when the segment that holds
    // the cue-in is cut (the Demuxer then reads its input again).
    auto const both = [](std::string const& ts) { return scte_ts::sections_in(ts).size() >= 2; };
    EXPECT_TRUE(job.until([&] { return both(segments_of(dir / "hls")) && both(client.out()); }, time_bound(60s)))
        << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 0) << job.err();
    ASSERT_TRUE(client.wait(time_bound(10s))) << "the served stream did not end with the job";
    write_file(dir / "served.ts", client.out());
    write_file(dir / "segments.ts", segments_of(dir / "hls"));
    expect_cues_name_their_key_frames(dir, source, dir / "segments.ts");
    expect_cues_name_their_key_frames(dir, source, dir / "served.ts");
}

// A data stream named as it comes out of the source, before AVRenum renamed it, never
// comes to the writer: 10 s into the job it says so, and at its end it names the stream
// in an ERROR and the job fails, as for a missing video or audio stream.
TEST(ScteTimes, ADataStreamThatNeverComesIsToldAndFailsTheJob) {
    TempDir dir;
    Source const source(dir);
    ASSERT_FALSE(HasFailure());
    Tessaline job(dir, live_job(dir, "source.d.0", unused_port()));
    ASSERT_TRUE(job.logged("Configured streams not arrived after 10 s: ", time_bound(60s))) << job.err();
    job.signal(SIGTERM);
    EXPECT_EQ(job.wait(), 1) << job.err();
    std::string const log = job.err();
    EXPECT_EQ(count_lines(log, "[hlswriter] [WARNING]", "Configured streams not arrived after 10 s: source.d.0; "), 1u)
        << log;
    EXPECT_EQ(count_lines(log, "[hlswriter] [ERROR]", "Stream never arrived: source.d.0; streams that came: "), 1u)
        << log;
    EXPECT_NE(log.find("renum.source.d.0"), std::string::npos) << log;
}

}  // namespace
