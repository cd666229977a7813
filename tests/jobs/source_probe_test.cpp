// The shipped live example at its real picture size, its source probed while the feed is
// damaged or lists a PID that carries nothing yet: a job started during damage, a source
// read anew under damage, and a map with a silent SCTE-35 PID all come on air within
// two segment lengths of clean input (or within the probe's few seconds of the first
// packet), and a cue sent while the channel starts is told.
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "damaged_feed.hpp"
#include "examples_helpers.hpp"
#include "inputs_job_helpers.hpp"
#include "live_source.hpp"
#include "media_playlist.hpp"
#include "scte_ts.hpp"
#include "utility/strings.hpp"

using namespace job_test;
using damaged_feed::Damage;
using damaged_feed::DamagedFeed;

namespace {

// The example's segment length, in seconds.
constexpr double example_segment_s = 4;
// What the job takes beyond the segment itself to list it: the encoders' delay, the
// writing and the playlist, on a loaded machine.
constexpr double listing_margin_s = 1.5;

// The shipped live example as it stands, on the test's port and folder.
std::string probed_example(int port, fs::path const& root) {
    return examples_test::changed_example(
        "live-udp-hls.info", {{R"(uri udp://127\.0\.0\.1:5000)", "uri udp://127.0.0.1:" + std::to_string(port)},
                              {R"(docroot hls\b)", "docroot " + root.string()}});
}

// A real contribution feed: 1280x720 at 25 pictures a second in H.264 at about 2.5 Mbit/s,
// a key frame every two seconds, and stereo AAC, as ffmpeg's muxer writes it.
fs::path contribution_feed(TempDir const& dir) {
    auto const file = dir / "source.ts";
    EXPECT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t 30 -c:v libx264 -preset veryfast -b:v 2300k -maxrate 2500k -bufsize 2500k -g 50 "
                       "-c:a aac -b:a 128k -ac 2 -f mpegts " +
                           file.string()));
    return file;
}

// A segment of the hd quality, as its playlist first listed it.
struct HdSegment {
    std::string uri;
    // The feed time sent when it was first seen listed.
    double listed_s;
    bool audio = false;
    bool video = false;
};

// The segments of the hd quality as they come, each probed once for what it carries.
class HdListing {
public:
    HdListing(TempDir const& dir, fs::path quality, DamagedFeed const& feed)
        : _dir(dir), _quality(std::move(quality)), _feed(feed) {}

    void poll() {
        double const sent = _feed.sent_s();
        auto const p = media_playlist(read_file(_quality / "manifest.m3u8"));
        for (auto const& uri : p.uris) {
            if (std::any_of(_seen.begin(), _seen.end(), [&](HdSegment const& l) { return l.uri == uri; }))
                continue;
            auto const probe =
                examples_test::run_tool(_dir, {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                               "csv=p=0", (_quality / uri).string()});
            _seen.push_back({uri, sent, probe.out.find("audio") != std::string::npos,
                             probe.out.find("video") != std::string::npos});
        }
    }

    std::vector<HdSegment> const& seen() const { return _seen; }

    // The first segment with sound and pictures listed after feed time from.
    std::optional<HdSegment> first_after(double from) const {
        for (auto const& l : _seen)
            if (l.listed_s > from && l.audio && l.video)
                return l;
        return std::nullopt;
    }

    std::string told() const {
        std::ostringstream out;
        for (auto const& l : _seen)
            out << l.uri << " listed at " << l.listed_s << " s" << (l.audio ? " a" : " -") << (l.video ? "v" : "-")
                << "\n";
        return out.str();
    }

private:
    TempDir const& _dir;
    fs::path const _quality;
    DamagedFeed const& _feed;
    std::vector<HdSegment> _seen;
};

// Within two segment lengths of clean input (from feed time clean on) the channel lists
// a segment with sound and pictures, and then one at least every two segment lengths
// while the test looks (on a loaded machine a listing may come a second or two late).
void expect_on_air_from(HdListing const& hd, double clean, std::string const& log) {
    SCOPED_TRACE(hd.told());
    auto const first = hd.first_after(clean);
    ASSERT_TRUE(first) << "no segment with sound and pictures after " << clean << " s\n" << last_lines(log, 60);
    EXPECT_LE(first->listed_s, clean + 2 * example_segment_s + listing_margin_s) << last_lines(log, 60);
    double last = first->listed_s;
    for (auto const& l : hd.seen())
        if (l.listed_s > first->listed_s) {
            EXPECT_LE(l.listed_s - last, 2 * example_segment_s) << l.uri << "\n" << last_lines(log, 60);
            last = l.listed_s;
        }
}

// The job on the feed until feed time until, the segments polled; it must still run then,
// and end on SIGTERM without a crash.
void run_probed(Tessaline& job, HdListing& hd, DamagedFeed const& feed, double until) {
    ASSERT_TRUE(job.until(
        [&] {
            hd.poll();
            return feed.sent_s() >= until;
        },
        time_bound(std::chrono::seconds(static_cast<int>(until) + 60))))
        << last_lines(job.err(), 60);
    ASSERT_TRUE(job.running()) << last_lines(job.err(), 60);
    job.signal(SIGTERM);
    ASSERT_TRUE(job.wait(time_bound(30s))) << last_lines(job.err(), 60);
    EXPECT_EQ(job.err().find("aborting"), std::string::npos) << last_lines(job.err(), 60);
}

// A job started three seconds into twenty seconds of every kind of damage at once: each
// probe of the damaged input gives up within its few seconds and tries again, which the
// job tells once, and the first probe of clean input puts the channel on the air.
TEST(SourceProbeJob, AJobStartedDuringDamageComesOnAirOnceTheInputIsClean) {
    TempDir dir;
    auto const source = contribution_feed(dir);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    damaged_feed::Plan plan;
    plan.damage = {Damage::all};
    plan.damaged_first = true;
    plan.damaged = 20s;
    plan.clean = 1000s;
    plan.seed = 87;
    DamagedFeed feed(source, port, plan);
    ASSERT_TRUE(wait_for([&] { return feed.sent_s() >= 3; }, 30s));
    Tessaline job(dir, probed_example(port, root));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    HdListing hd(dir, root / "hd", feed);
    double const clean = feed.damaged_span(0).second;
    run_probed(job, hd, feed, clean + 4 * example_segment_s);
    expect_on_air_from(hd, clean, job.err());
    auto const err = job.err();
    // Each stretch of failing tries is told when it begins and when it ends.
    size_t const failing = count(err, "no streams found");
    EXPECT_GE(failing, 1u) << last_lines(err, 60);
    EXPECT_EQ(count(err, "the input's streams are found again"), failing) << last_lines(err, 60);
}

struct ProbeReopenCase {
    char const* name;
    Damage damage;
};

class SourceProbeReopen : public ::testing::TestWithParam<ProbeReopenCase> {};

// On the air, then a long stretch of damage in which the source's map changes and the
// input is read anew: the probe of the damaged input gives up and tries again, and the
// channel is back within two segment lengths of clean input.
TEST_P(SourceProbeReopen, TheChannelIsBackWithinTwoSegmentLengthsOfCleanInput) {
    TempDir dir;
    auto const source = contribution_feed(dir);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    Tessaline job(dir, probed_example(port, root));
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    damaged_feed::Plan plan;
    plan.damage = {GetParam().damage};
    plan.clean = 16s;
    plan.damaged = 12s;
    plan.seed = 87;
    DamagedFeed feed(source, port, plan);
    HdListing hd(dir, root / "hd", feed);
    double const clean = feed.damaged_span(0).second;
    run_probed(job, hd, feed, clean + 4 * example_segment_s);
    ASSERT_TRUE(hd.first_after(0)) << last_lines(job.err(), 60);
    EXPECT_LT(hd.first_after(0)->listed_s, feed.damaged_span(0).first) << hd.told();
    expect_on_air_from(hd, clean, job.err());
    // The tries stay within the demuxer's run: the input is opened once, its socket kept.
    EXPECT_EQ(count(job.err(), "reopen on "), 1u) << last_lines(job.err(), 60);
}

INSTANTIATE_TEST_SUITE_P(Damage, SourceProbeReopen,
                         ::testing::Values(ProbeReopenCase{"AllAtOnce", Damage::all},
                                           ProbeReopenCase{"NonsenseTables", Damage::nonsense_psi}),
                         [](auto const& info) { return std::string(info.param.name); });

// The transport stream in, its programme maps without their "CUEI" registration, as many
// feeds send them: the SCTE-35 PID is then known by its stream type (0x86) alone, which
// FFmpeg takes for a stream of no known codec.
void drop_cue_registration(fs::path const& in, fs::path const& out) {
    std::string ts = read_file(in);
    std::string const registration{'\x05', '\x04', 'C', 'U', 'E', 'I'};
    for (size_t at = 0; at + scte_ts::packet_size <= ts.size(); at += scte_ts::packet_size) {
        std::string pkt = ts.substr(at, scte_ts::packet_size);
        auto const* p = reinterpret_cast<uint8_t const*>(pkt.data());
        size_t const start = 5 + p[4];
        if (!(p[1] & 0x40) || start + 18 > pkt.size() || p[start] != 0x02 ||
            pkt.compare(start + 12, registration.size(), registration) != 0)
            continue;
        size_t const length = static_cast<size_t>((p[start + 1] & 0x0f) << 8 | p[start + 2]);
        size_t const info = static_cast<size_t>((p[start + 10] & 0x0f) << 8 | p[start + 11]);
        std::string section = pkt.substr(start, 3 + length - 4);
        section.erase(12, registration.size());
        size_t const new_length = section.size() - 3 + 4;
        size_t const new_info = info - registration.size();
        section[1] = static_cast<char>((section[1] & 0xf0) | new_length >> 8);
        section[2] = static_cast<char>(new_length & 0xff);
        section[10] = static_cast<char>((section[10] & 0xf0) | new_info >> 8);
        section[11] = static_cast<char>(new_info & 0xff);
        uint32_t const crc = scte_ts::crc32(reinterpret_cast<uint8_t const*>(section.data()), section.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            section += static_cast<char>(crc >> shift & 0xff);
        std::string changed = pkt.substr(0, start) + section;
        changed.resize(scte_ts::packet_size, '\xff');
        ts.replace(at, scte_ts::packet_size, changed);
    }
    write_file(out, ts);
}

struct SilentCueCase {
    char const* name;
    // The programme's map carries the "CUEI" registration.
    bool registered;
};

class SourceProbeSilentCues : public ::testing::TestWithParam<SilentCueCase> {};

// A map that lists an SCTE-35 PID which carries nothing until its first cue, two seconds
// in: the channel is on the air about five seconds after the first packet, whatever the
// map says of the PID, and the cue is told: with its bytes where the map registers it,
// or as lost where FFmpeg cannot read sections from it.
TEST_P(SourceProbeSilentCues, TheChannelIsOnAirWithinFiveSecondsAndTheCueIsTold) {
    TempDir dir;
    auto const plain = contribution_feed(dir);
    auto const source = dir / "cues.ts";
    int64_t const first = live_source::first_picture_pts(dir, "source.ts");
    std::string const cue = scte_ts::splicegen(dir, true, first + 20 * 90000, 7, 30 * 90000);
    size_t const packets = fs::file_size(plain) / scte_ts::packet_size;
    // Two seconds into the thirty of the file.
    scte_ts::add_splices(plain, GetParam().registered ? source : dir / "registered.ts", {{packets / 15, cue}});
    if (!GetParam().registered)
        drop_cue_registration(dir / "registered.ts", source);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    // The demuxer tells each cue it passes on.
    Tessaline job(dir, probed_example(port, root), {"--log", "avdemuxer=NOTICE"});
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();
    damaged_feed::Plan plan;
    plan.clean = 1000s;
    DamagedFeed feed(source, port, plan);
    HdListing hd(dir, root / "hd", feed);
    run_probed(job, hd, feed, 5 + 3 * example_segment_s);
    SCOPED_TRACE(hd.told());
    auto const err = job.err();
    auto const on_air = hd.first_after(0);
    ASSERT_TRUE(on_air) << last_lines(err, 60);
    // Its first segment ends a segment length into the feed; the probe adds the time it
    // takes to find a key frame and the pictures' rate.
    EXPECT_LE(on_air->listed_s, example_segment_s + listing_margin_s + 1) << last_lines(err, 60);
    std::string const told =
        GetParam().registered
            ? "cue mark: " + ext::base64::encode(reinterpret_cast<unsigned char const*>(cue.data()), cue.size())
            : "is listed as SCTE-35 (0x86) without the programme's CUEI registration: its cues are lost";
    EXPECT_NE(err.find(told), std::string::npos) << last_lines(err, 60);
}

INSTANTIATE_TEST_SUITE_P(Maps, SourceProbeSilentCues,
                         ::testing::Values(SilentCueCase{"Registered", true}, SilentCueCase{"Unregistered", false}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
