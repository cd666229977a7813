// The shipped live example fed over UDP by the damaged feed (damaged_feed.hpp): stretches
// of each kind of damage between stretches of clean input. Nothing the damage makes ends
// the job, sound and pictures come back after each stretch, and the job's end tells of
// exactly the segments the damage left without a stream.
#include <cmath>
#include <cstring>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "damaged_feed.hpp"
#include "dropped_gops.hpp"
#include "examples_helpers.hpp"
#include "inputs_job_helpers.hpp"
#include "media_playlist.hpp"

using namespace job_test;
using damaged_feed::Damage;
using damaged_feed::DamagedFeed;

namespace {

// The example's segment length, in seconds.
constexpr double segment_length = 4;

// A real H.264 and AAC transport stream of small pictures and mono sound, as ffmpeg's
// own muxer writes it (PAT, PMT, PCR), a key frame every second.
fs::path damage_source(TempDir const& dir) {
    auto const file = dir / "source.ts";
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t 30 -c:v libx264 -preset ultrafast -g 25 -bf 0 -c:a aac -ac 1 -f mpegts " +
                           file.string()));
    return file;
}

// A segment of a quality as its playlist first listed it, and the streams it carries.
struct Segment {
    int64_t number;
    // Its start on the job's timeline (the digits of its name), and its length.
    int64_t start_ms;
    double duration;
    // The feed time sent when the playlist first listed it.
    double listed_s;
    bool audio;
    bool video;
};

// The segments of a quality, each probed once when its playlist first lists it: the
// playlist keeps a window, older segments go.
class SegmentLog {
public:
    SegmentLog(TempDir const& dir, fs::path quality, DamagedFeed const& feed)
        : _dir(dir), _quality(std::move(quality)), _feed(feed) {}

    void poll() {
        double const sent = _feed.sent_s();
        auto const text = read_file(_quality / "manifest.m3u8");
        if (text.empty())
            return;
        auto const p = media_playlist(text);
        for (size_t i = 0; i < p.uris.size(); ++i) {
            int64_t const number = p.first + static_cast<int64_t>(i);
            if (number <= _last || i >= p.durations.size())
                continue;
            std::smatch m;
            if (!std::regex_search(p.uris[i], m, std::regex(R"((\d{13})\.ts$)")))
                continue;
            auto const probe =
                examples_test::run_tool(_dir, {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                               "csv=p=0", (_quality / p.uris[i]).string()});
            _segments.push_back({number, std::stoll(m[1]), p.durations[i], sent,
                                 probe.out.find("audio") != std::string::npos,
                                 probe.out.find("video") != std::string::npos});
            _last = number;
        }
    }

    std::vector<Segment> const& segments() const { return _segments; }

private:
    TempDir const& _dir;
    fs::path const _quality;
    DamagedFeed const& _feed;
    int64_t _last = -1;
    std::vector<Segment> _segments;
};

struct DamageCase {
    char const* name;
    std::vector<Damage> damage;
    bool damaged_first = false;
    bool marked_maps = false;
    // Damage that rewrites timestamps may make the job's timeline leap ahead: segments
    // then have no known place in the feed, and only what needs none is checked.
    bool keeps_timestamps = true;
};

std::string case_name(::testing::TestParamInfo<DamageCase> const& info) {
    return info.param.name;
}

// Where each segment lies in feed time: the job's timeline follows the feed's from the
// first segment on, which starts with the feed's first picture. That each segment ends
// before it was listed checks the placing. A segment lacks sound or pictures only where
// it holds damage or the segment length after it, and within two segment lengths of the
// end of each damaged stretch a segment with both has come. Only the first whole
// segments are read.
void check_places(std::vector<Segment> const& segments, size_t whole, DamagedFeed const& feed, int stretches) {
    double const first = segments.front().start_ms / 1000.0;
    auto const from = [&](Segment const& s) { return s.start_ms / 1000.0 - first; };
    auto const to = [&](Segment const& s) { return from(s) + s.duration; };
    for (auto const& s : segments)
        ASSERT_LE(to(s), s.listed_s + 0.5) << "segment #" << s.number;
    for (size_t i = 0; i < whole; ++i) {
        auto const& s = segments[i];
        if (s.audio && s.video)
            continue;
        bool in_damage = false;
        for (int k = 0; k <= stretches; ++k) {
            auto const [begins, ends] = feed.damaged_span(k);
            in_damage |= from(s) < ends + segment_length && to(s) > begins;
        }
        EXPECT_TRUE(in_damage) << "segment #" << s.number << " lacks a stream in clean input";
    }
    for (int k = 0; k < stretches; ++k) {
        double const clean = feed.damaged_span(k).second;
        EXPECT_TRUE(std::any_of(segments.begin(), segments.begin() + static_cast<ptrdiff_t>(whole),
                                [&](Segment const& s) {
                                    return s.audio && s.video && from(s) >= clean - 0.5 &&
                                           to(s) <= clean + 2 * segment_length + 0.5;
                                }))
            << "no segment with sound and pictures within two segment lengths of " << clean << " s";
    }
}

// What the channel delivers in each clean stretch, wherever the damage put the job's
// timeline: segments placed by when they were listed. One listed three segment lengths
// into clean input began at least a segment length into it (the job is less than that
// behind the feed), and one listed before the next damage holds none of it. Each such
// segment carries sound and pictures and lasts the segment length, and they come. A job
// that fell behind real time (a loaded machine) catches up by dropping whole GOPs in front
// of its decoders, which it says: a segment over them lasts as much longer, up to twice
// its length.
void check_deliveries(std::vector<Segment> const& segments, size_t whole, DamagedFeed const& feed, int stretches,
                      dropped_gops::Dropped const& dropped) {
    double const picture_s = 0.04;
    double const longest =
        segment_length + std::min(segment_length, static_cast<double>(dropped.video_packets) * picture_s);
    for (int k = 0; k < stretches; ++k) {
        double const clean = feed.damaged_span(k).second;
        double const next = feed.damaged_span(k + 1).first;
        size_t delivered = 0;
        for (size_t i = 0; i < whole; ++i) {
            auto const& s = segments[i];
            if (s.listed_s < clean + 3 * segment_length || s.listed_s > next)
                continue;
            ++delivered;
            EXPECT_TRUE(s.audio && s.video) << "segment #" << s.number;
            EXPECT_GE(s.duration, segment_length - 0.1) << "segment #" << s.number;
            EXPECT_LE(s.duration, longest + 0.1) << "segment #" << s.number << "\n" << dropped.told;
        }
        EXPECT_GE(delivered, 1u) << "no segment listed from " << clean + 3 * segment_length << " s to " << next << " s";
    }
}

class DamagedFeedJob : public ::testing::TestWithParam<DamageCase> {};

// Two stretches of damage, each followed by clean input: the job never ends itself and
// nothing the damage makes crashes it. Once the clean input has gone on for a while,
// every segment has sound and pictures and the segment length, on time; where the
// damage leaves the timestamps as they are, a segment lacks sound or pictures only where
// it holds damage or the segment length after it, and within two segment lengths of
// clean input a segment with both comes. The end tells of every segment that lacked a
// stream, with their count, and fails for them; without such segments the job ends well.
TEST_P(DamagedFeedJob, StaysOnTheAirAndSoundAndPicturesComeBackAfterEachStretchOfDamage) {
    auto const& param = GetParam();
    TempDir dir;
    auto const source = damage_source(dir);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, examples_test::small_live_example(port, root));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    damaged_feed::Plan plan;
    plan.damage = param.damage;
    plan.damaged_first = param.damaged_first;
    plan.relabelled_marked = param.marked_maps;
    plan.clean = 20s;
    plan.damaged = 4s;
    plan.seed = 72;
    constexpr int stretches = 2;
    DamagedFeed feed(source, port, plan);
    SegmentLog hd(dir, root / "hd", feed);
    ASSERT_TRUE(job.until(
        [&] {
            hd.poll();
            return feed.damaged_stretches() > stretches;
        },
        time_bound(150s)))
        << last_lines(job.err(), 60);
    ASSERT_TRUE(job.running()) << *job.status() << "\n" << last_lines(job.err(), 60);
    // The segments listed after the stop may be cut by it; the job leaves such a one out.
    hd.poll();
    size_t const whole = hd.segments().size();
    job.signal(SIGTERM);
    wait_for(
        [&] {
            hd.poll();
            return !job.running();
        },
        time_bound(30s));
    ASSERT_FALSE(job.running()) << last_lines(job.err(), 60);
    hd.poll();

    auto const& segments = hd.segments();
    std::ostringstream told;
    for (auto const& s : segments)
        told << "#" << s.number << " at " << s.start_ms << " ms +" << s.duration << " s, listed at " << s.listed_s
             << " s" << (s.audio ? " a" : " -") << (s.video ? "v" : "-") << "\n";
    for (int k = 0; k <= stretches; ++k)
        told << "damage " << feed.damaged_span(k).first << " to " << feed.damaged_span(k).second << " s\n";
    SCOPED_TRACE(told.str());
    ASSERT_GT(whole, 3u) << last_lines(job.err(), 60);
    // A new playlist numbers its first segment 1.
    ASSERT_EQ(segments.front().number, 1);
    // A segment across a leap of the timeline lasts far longer than its length, and
    // ffprobe may find no stream in its first seconds: only segments of at most two
    // lengths are probed for what they carry.
    size_t without_audio = 0;
    size_t without_video = 0;
    for (size_t i = 0; i < whole; ++i) {
        if (segments[i].duration > 2 * segment_length)
            continue;
        without_audio += !segments[i].audio;
        without_video += !segments[i].video;
    }
    check_deliveries(segments, whole, feed, stretches, dropped_gops::dropped_of(job.err()));
    if (param.keeps_timestamps)
        check_places(segments, whole, feed, stretches);

    auto const err = job.err();
    EXPECT_EQ(err.find("aborting"), std::string::npos) << last_lines(err, 60);
    // What the job tells of the segments it wrote without a stream, and it fails exactly
    // when it tells of some.
    auto const told_lost = [&](std::string const& stream) -> size_t {
        std::smatch m;
        std::regex const line("Stream lost: " + stream + R"( missing from (\d+) segments? of quality hd)");
        return std::regex_search(err, m, line) ? std::stoul(m[1]) : 0;
    };
    size_t const lost_audio = told_lost("enc_audio");
    size_t const lost_video = told_lost("enc_hd");
    EXPECT_EQ(*job.status(), lost_audio + lost_video > 0 ? 1 : 0) << last_lines(err, 60);
    if (param.keeps_timestamps) {
        EXPECT_EQ(lost_audio, without_audio) << last_lines(err, 60);
        EXPECT_EQ(lost_video, without_video) << last_lines(err, 60);
    } else {
        // Across a leap of the timeline a segment's file may hold packets of slices it
        // was not counted for.
        EXPECT_GE(lost_audio, without_audio) << last_lines(err, 60);
        EXPECT_GE(lost_video, without_video) << last_lines(err, 60);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedFeedJob,
    ::testing::Values(DamageCase{"DecoderErrors",
                                 {Damage::bit_flips, Damage::pes_headers, Damage::continuity, Damage::truncated_packets,
                                  Damage::garbage_bursts, Damage::adaptation_fields},
                                 false,
                                 false,
                                 false},
                      DamageCase{"RelabelledPmt", {Damage::relabelled_pmt}},
                      // The damaged maps flagged as such: the demuxer takes them, and so
                      // must the watch of the maps, or the whole map that follows would
                      // seem no change.
                      DamageCase{"StartedWhileThePmtIsDamaged", {Damage::relabelled_pmt}, true, true},
                      DamageCase{"MovedAndSwappedPids", {Damage::moved_pids, Damage::swapped_pids}},
                      // FFmpeg, opened while the PIDs are swapped, takes the sound's PID for
                      // pictures; the demuxer reads the input anew from its map.
                      DamageCase{"StartedWhileThePidsAreSwapped", {Damage::swapped_pids}, true},
                      DamageCase{"NonsensePsi", {Damage::nonsense_psi}},
                      DamageCase{"AllAtOnce", {Damage::all}, false, false, false}),
    case_name);

}  // namespace

namespace {

// The sound of the source alone, through the whole chain of the shipped example:
// decoded, resampled to 48 kHz stereo planar float and encoded to AAC, into a file. The
// decoder's limit is out of reach, so that what a description does to the chain shows
// by itself, whatever a decoder's errors do.
std::string sound_chain_job(int port, fs::path const& out) {
    return R"(
stream {
    main {
        source {
            class Demuxer
            uri udp://127.0.0.1:)" +
           std::to_string(port) + R"(
            options {
                fifo_size 50000
                overrun_nonfatal 1
            }
        }
        norm { class TSNormalizer }
        "@sound" ""
        out {
            class AVMuxer
            uri ")" +
           out.string() +
           R"("
            format mpegts
            streams { enc_audio 0x101 }
        }
    }
    sound {
        decode_audio {
            class ADecoder
            errors_threshold 1000000
        }
        resample {
            class AudioResampler
            options {
                samplerate 48000
                sampleformat fltp
                layout stereo
            }
        }
        enc_audio {
            class AEncoder
            codec aac
        }
    }
}
)";
}

// What one channel of a stretch of sound is: its RMS and its zero crossings a second.
struct Tone {
    double rms = 0;
    double crossings_per_s = 0;
};

// Each channel of interleaved 32-bit float samples at 48 kHz.
std::vector<Tone> tones_of(std::string const& pcm, int channels) {
    size_t const frames = pcm.size() / sizeof(float) / static_cast<size_t>(channels);
    std::vector<Tone> out(static_cast<size_t>(channels));
    if (frames == 0)
        return out;
    auto const sample = [&](size_t frame, int c) {
        float v;
        std::memcpy(&v, pcm.data() + (frame * static_cast<size_t>(channels) + static_cast<size_t>(c)) * sizeof v,
                    sizeof v);
        return static_cast<double>(v);
    };
    for (int c = 0; c < channels; ++c) {
        double sum = 0;
        size_t crossings = 0;
        for (size_t i = 0; i < frames; ++i) {
            sum += sample(i, c) * sample(i, c);
            crossings += i > 0 && (sample(i - 1, c) < 0) != (sample(i, c) < 0);
        }
        out[static_cast<size_t>(c)] = {std::sqrt(sum / static_cast<double>(frames)),
                                       static_cast<double>(crossings) * 48000.0 / static_cast<double>(frames)};
    }
    return out;
}

struct SoundCase {
    char const* name;
    std::vector<Damage> damage;
    bool damaged_first = false;
    bool marked_maps = false;
    // The damage relabels the sound's PID: the job tells that it follows the map back.
    bool relabels = false;
};

std::string sound_case_name(::testing::TestParamInfo<SoundCase> const& info) {
    return info.param.name;
}

class DamagedFeedSoundJob : public ::testing::TestWithParam<SoundCase> {};

// Stretches of damage that make the source describe its sound as what it is not (MPEG
// audio of no rate and no channels) reach the decoder, the resampler and the encoder:
// the job never ends itself nor dies of them, and in each clean stretch after the
// damage the demuxer follows the map back to AAC and at least three seconds of sound come
// out. The end of the file carries the source's 440 Hz tone on both channels.
TEST_P(DamagedFeedSoundJob, TheSoundChainRidesThroughDamageAndItsSoundComesBack) {
    auto const& param = GetParam();
    TempDir dir;
    auto const source = damage_source(dir);
    auto const out = dir / "out.ts";
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, sound_chain_job(port, out));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    damaged_feed::Plan plan;
    plan.damage = param.damage;
    plan.damaged_first = param.damaged_first;
    plan.relabelled_marked = param.marked_maps;
    plan.clean = 10s;
    plan.damaged = 4s;
    plan.seed = 72;
    constexpr int stretches = 2;
    // AAC frames of 1024 samples at 48 kHz.
    constexpr double packets_a_second = 48000.0 / 1024;
    DamagedFeed feed(source, port, plan);
    auto const sound_packets = [&] { return fs::exists(out) ? std::max(probe_packets(dir, out.string(), "a"), 0) : 0; };
    for (int k = 0; k < stretches; ++k) {
        SCOPED_TRACE("damaged stretch " + std::to_string(k));
        double const ends = feed.damaged_span(k).second;
        double const next = feed.damaged_span(k + 1).first;
        ASSERT_TRUE(job.until([&] { return feed.sent_s() >= ends; }, time_bound(60s))) << last_lines(job.err(), 60);
        int const after_damage = sound_packets();
        ASSERT_TRUE(job.until([&] { return feed.sent_s() >= next; }, time_bound(60s))) << last_lines(job.err(), 60);
        int const before_next = sound_packets();
        EXPECT_GE(before_next - after_damage, static_cast<int>(3 * packets_a_second))
            << "from " << ends << " s to " << next << " s\n"
            << last_lines(job.err(), 60);
    }
    ASSERT_TRUE(job.running()) << *job.status() << "\n" << last_lines(job.err(), 60);
    job.signal(SIGTERM);
    auto const status = job.wait(time_bound(30s));
    ASSERT_TRUE(status) << last_lines(job.err(), 60);
    EXPECT_EQ(*status, 0) << last_lines(job.err(), 60);
    auto const err = job.err();
    EXPECT_EQ(err.find("aborting"), std::string::npos) << last_lines(err, 60);
    if (param.relabels) {
        EXPECT_TRUE(std::regex_search(
            err,
            std::regex(
                R"(the source changed its programme map \(programme 1: PID 0x101 MPEG audio \(0x03\) -> AAC \(0x0f\)\))")))
            << last_lines(err, 60);
    }

    // The last two seconds of the file, made of clean input.
    auto const pcm = examples_test::run_tool(dir, {"ffmpeg", "-v", "error", "-nostdin", "-sseof", "-3", "-i",
                                                   out.string(), "-map", "0:a", "-t", "2", "-f", "f32le", "-"});
    ASSERT_EQ(pcm.status, 0) << pcm.err;
    auto const tones = tones_of(pcm.out, 2);
    for (size_t c = 0; c < tones.size(); ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        // The sine of the source (amplitude 1/8) at 440 Hz: two crossings a period.
        EXPECT_GT(tones[c].rms, 0.03);
        EXPECT_NEAR(tones[c].crossings_per_s, 880, 30);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedFeedSoundJob,
    ::testing::Values(SoundCase{"RelabelledPmt", {Damage::relabelled_pmt}, false, false, true},
                      SoundCase{"StartedWhileThePmtIsDamaged", {Damage::relabelled_pmt}, true, true, true},
                      SoundCase{"SwappedPids", {Damage::swapped_pids}}),
    sound_case_name);

}  // namespace
