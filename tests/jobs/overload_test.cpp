// A live ladder given more work than the CPU it is allowed: it stays on the air at real
// time, dropping whole GOPs in front of its decoders with a count, says it is behind and
// which module is slowest, and never ends itself for a locked queue.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <vector>

#include "audio_media_helpers.hpp"
#include "live_source.hpp"
#include "media_playlist.hpp"
#include "tessaline/threadturns.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;
namespace ls = job_test::live_source;

namespace overload_job {

constexpr int gop = 25;           // the source's, 1 s
constexpr int sent_seconds = 40;  // pictures numbered below 1024
constexpr int segment_s = 2;

// Numbered pictures (live_source's bands) with noise on every picture, so that encoding
// them costs what a real picture does; key frames every gop pictures only.
fs::path noisy_numbered_media(TempDir const& dir) {
    std::string const bit = "mod(floor(N/pow(2,floor(X*" + std::to_string(ls::bands) + "/W))),2)";
    make_media(dir, "noisy.ts",
               "-f lavfi -i color=black:size=320x240:rate=25,format=yuv420p,geq=lum='if(" + bit + ",235,16)':cb='if(" +
                   bit + ",200,56)':cr='if(" + bit +
                   ",56,200)',noise=alls=12:allf=t -f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
                   std::to_string(sent_seconds) + " -c:v libx264 -preset ultrafast -bf 0 -g " + std::to_string(gop) +
                   " -keyint_min " + std::to_string(gop) + " -sc_threshold 0 -c:a aac -ac 1 -f mpegts");
    return dir / "noisy.ts";
}

// The live ladder of the README's example, its encoder given much more work than the third
// of a core it gets beside two busy loops: pictures scaled up and a slow preset on noise.
std::string overloaded_job(int port, fs::path const& root) {
    return R"(
stream {
    main {
        source {
            class Demuxer
            channel_name live
            uri udp://127.0.0.1:)" +
           std::to_string(port) + R"(
            options {
                fifo_size 50000
                overrun_nonfatal 1
                buffer_size 4194304
            }
        }
        norm { class TSNormalizer }
        renum { class AVRenum }
        "@video|sound" ""
        slices { class SyncGop }
        segments {
            class HlsWriter
            segment_length )" +
           std::to_string(segment_s) + R"(
            quality {
                id q
                video enc_v
                audio enc_a
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
        playlists {
            class M3U8Maker
            window_ms 600000
            datetime_tag ""
        }
    }
    video {
        decode { class VDecoder }
        scale {
            class ImageResampler
            options {
                width 640
                height 360
                colorspace yuv420p
            }
        }
        enc_v {
            class VEncoder
            codec libx264
            options {
                gop )" +
           std::to_string(gop) + R"(
                g )" +
           std::to_string(gop) + R"(
                sc_threshold 0
                preset medium
                tune zerolatency
                threads 1
            }
        }
    }
    sound {
        decode_audio { class ADecoder }
)" + aac_resampler() +
           R"(
        enc_a {
            class AEncoder
            codec aac
        }
    }
}
)";
}

// One of the CPUs this process may use, held until the test ends: none that an overload
// test of another process holds, while there is one (each holds a lock on its CPU's byte
// of one shared file), so that two overloaded jobs do not share a core.
class OneCpu {
public:
    OneCpu() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        EXPECT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed))
                cpus.push_back(c);
        _fd = ::open("/tmp/tessaline-test-cpus", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        EXPECT_NE(_fd, -1);
        size_t const first = static_cast<size_t>(getpid()) % cpus.size();
        _cpu = cpus[first];
        for (size_t i = 0; i < cpus.size(); ++i) {
            struct flock own {};
            own.l_type = F_WRLCK;
            own.l_whence = SEEK_SET;
            own.l_start = cpus[(first + i) % cpus.size()];
            own.l_len = 1;
            if (::fcntl(_fd, F_OFD_SETLK, &own) == 0) {
                _cpu = static_cast<int>(own.l_start);
                _alone = true;
                break;
            }
        }
    }
    ~OneCpu() { ::close(_fd); }
    OneCpu(OneCpu const&) = delete;
    OneCpu& operator=(OneCpu const&) = delete;

    int cpu() const { return _cpu; }
    // False when every CPU was held by another test, which this one then shares.
    bool alone() const { return _alone; }

private:
    int _fd = -1;
    int _cpu = 0;
    bool _alone = false;
};

// A program pinned to the CPU, in a session of its own: the scheduler weighs each session
// (autogroup) on a CPU by the part of its work there, so one that runs on that CPU alone
// weighs a whole share, whatever the test runner's session runs elsewhere. The job and
// each busy loop then get a share of the core each, however many tests and loaders the
// runner's session holds, and another session's work on that core, spread over many
// cores, weighs a fraction of one. It stays a child of the test.
std::vector<std::string> pinned(int cpu, std::vector<std::string> command) {
    command.insert(command.begin(), {"setsid", "taskset", "-c", std::to_string(cpu)});
    return command;
}

// The CPU time a process and its threads used, from /proc/PID/stat.
double cpu_seconds(pid_t pid) {
    std::string const stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command's name, which is in parentheses and may hold spaces;
    // utime and stime are the 14th and 15th fields.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i)
        rest >> field;
    double utime = 0;
    double stime = 0;
    rest >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How long the threads of a process waited to run, from /proc/PID/task/*/schedstat.
double run_delay_seconds(pid_t pid) {
    double waited = 0;
    std::error_code error;
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
        if (auto const look = zq::korvalis::tessaline::ThreadTurns(task.path()).look())
            waited += std::chrono::duration<double>(look->waited).count();
    return waited;
}

// The wall-clock time an EXT-X-PROGRAM-DATE-TIME line gives ("2024-05-01T10:00:02.040+0000").
std::optional<ls::SystemTime> program_date(std::string const& tag) {
    std::string const prefix = "#EXT-X-PROGRAM-DATE-TIME:";
    if (!tag.starts_with(prefix))
        return std::nullopt;
    std::tm tm{};
    char const* rest = strptime(tag.c_str() + prefix.size(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest || *rest != '.')
        return std::nullopt;
    int const ms = std::atoi(rest + 1);
    char const* zone = rest + 4;
    int offset_s = 0;
    if (*zone == '+' || *zone == '-') {
        int const hhmm = std::atoi(zone + 1);
        offset_s = (*zone == '-' ? -1 : 1) * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
    }
    auto const seconds = timegm(&tm) - offset_s;
    return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(ms);
}

// How long ago, by the wall clock, the newest segment listed ended by its own times.
std::optional<double> newest_segment_age(MediaPlaylist const& p) {
    if (p.uris.empty())
        return std::nullopt;
    for (auto const& tag : p.tags.back())
        if (auto const start = program_date(tag))
            return std::chrono::duration<double>(std::chrono::system_clock::now() - *start).count() -
                   p.durations.back();
    return std::nullopt;
}

// Each segment listed as its start, by its own times, from the first one's, and its
// duration: "0.00+2.00 2.00+4.00 ...", where a GOP kept alone between drops shows.
std::string segment_times(MediaPlaylist const& p) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(2);
    std::optional<ls::SystemTime> first;
    for (size_t i = 0; i < p.uris.size(); ++i)
        for (auto const& tag : p.tags[i])
            if (auto const start = program_date(tag)) {
                first = first.value_or(*start);
                out << (i ? " " : "") << std::chrono::duration<double>(*start - *first).count() << "+"
                    << p.durations[i];
            }
    return out.str();
}

// The most behind real time the job said its output was: in its reports and its last line.
std::optional<double> most_behind_told(std::string const& log) {
    std::optional<double> most;
    for (std::string const prefix : {"the output fell up to ", "the output was up to "})
        for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
            double const told = std::stod(log.substr(at + prefix.size()));
            most = std::max(most.value_or(told), told);
        }
    return most;
}

// Busy loops pinned to a CPU, each in a session of its own, ended with the test, or when
// the test process ends otherwise: a signal to its process group does not reach them.
class BusyLoops {
public:
    BusyLoops(TempDir const& dir, int cpu, int count) {
        std::string const loop = "while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do :; done";
        for (int i = 0; i < count; ++i)
            _loops.push_back(
                std::make_unique<Child>(pinned(cpu, {"sh", "-c", loop}), dir.path(), "busy-" + std::to_string(i)));
    }

    // Ends one loop; false when none is left.
    bool lighten() {
        if (_loops.empty())
            return false;
        _loops.pop_back();
        return true;
    }
    size_t count() const { return _loops.size(); }

private:
    std::vector<std::unique_ptr<Child>> _loops;
};

TEST(OverloadJob, ALiveLadderBeyondItsCpuStaysOnTheAirDroppingWholeGops) {
    TempDir dir;
    auto const media = noisy_numbered_media(dir);
    auto const root = dir / "hls";
    int const port = tessaline_test::free_udp_port();
    OneCpu const cpu;
    BusyLoops busy(dir, cpu.cpu(), 2);
    Child job(pinned(cpu.cpu(), {tessaline_path(), dir.write("job.info", overloaded_job(port, root)).string()}),
              dir.path(), "job");
    ASSERT_TRUE(job.until([&] { return tessaline_test::udp_port_bound(port); })) << job.err();

    ls::Sender sender(dir, {{media}}, port);
    // The part of its core the job had while the source sent, for the messages: the
    // overload rests on it, about a third beside the two loops. Where the machine's other
    // work on that core starves the job further (a busy CI runner), a loop ends while the
    // first half is sent, up to both, so that the job has about a third all the same. A
    // job that used little of its core but did not wait for it (FFmpeg probing the source
    // at its pace) was not starved.
    auto const sending_from = std::chrono::steady_clock::now();
    double const cpu_before = cpu_seconds(job.pid());
    auto window_from = sending_from;
    double window_cpu = cpu_before;
    double window_waited = run_delay_seconds(job.pid());
    constexpr double starved_share = 0.25;
    constexpr double wanting_share = 0.5;
    constexpr auto share_window = std::chrono::seconds(4);
    // The newest segment's age, watched while the source sends, and the longest time
    // between two readings of it then.
    double worst_age = 0;
    double longest_between_readings = 0;
    std::optional<std::chrono::steady_clock::time_point> last_reading;
    auto const playlist = root / "q/manifest.m3u8";
    job.until(
        [&] {
            if (auto const now = std::chrono::steady_clock::now();
                now - window_from >= share_window && sender.lifetime() < std::chrono::seconds(sent_seconds / 2)) {
                double const used = cpu_seconds(job.pid());
                double const waited = run_delay_seconds(job.pid());
                double const window_s = std::chrono::duration<double>(now - window_from).count();
                if ((used - window_cpu) / window_s < starved_share &&
                    (waited - window_waited) / window_s > wanting_share)
                    busy.lighten();
                window_from = now;
                window_cpu = used;
                window_waited = waited;
            }
            auto const now_listed = media_playlist(read_file(playlist));
            // Over the second half of what is sent: what FFmpeg hands at once when the
            // source starts, and what the job took in before it fell behind, are through.
            if (auto const age = newest_segment_age(now_listed);
                age && sender.lifetime() > std::chrono::seconds(sent_seconds / 2)) {
                worst_age = std::max(worst_age, *age);
                auto const read_at = std::chrono::steady_clock::now();
                if (last_reading)
                    longest_between_readings = std::max(longest_between_readings,
                                                        std::chrono::duration<double>(read_at - *last_reading).count());
                last_reading = read_at;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            return !sender.running();
        },
        std::chrono::seconds(sent_seconds) + deadline);
    ASSERT_FALSE(sender.running());
    ASSERT_TRUE(job.running()) << last_lines(job.err(), 40);
    std::ostringstream premise;
    premise << "the job had " << std::fixed << std::setprecision(0)
            << 100 * (cpu_seconds(job.pid()) - cpu_before) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - sending_from).count()
            << " % of CPU " << cpu.cpu() << (cpu.alone() ? "" : ", which another overload test held too")
            << " while the source sent, beside " << busy.count() << " busy loops at the end\n";
    job.signal(SIGTERM);
    ASSERT_EQ(job.wait(), 0) << last_lines(job.err(), 40);
    auto const log = job.err();

    EXPECT_EQ(log.find("threading is locked"), std::string::npos) << last_lines(log, 40);
    EXPECT_NE(log.find("dropped in front of the decoders"), std::string::npos) << last_lines(log, 40);
    EXPECT_NE(log.find("the output fell up to "), std::string::npos) << last_lines(log, 40);
    EXPECT_NE(log.find("the slowest module is enc_v"), std::string::npos) << last_lines(log, 40);
    EXPECT_NE(log.find(" GOPs dropped in front of the decoders in all"), std::string::npos) << last_lines(log, 40);
    // On the air at real time, and as far behind as the job says: the newest segment
    // ended, by its own times, no longer ago than the job said its output was behind at
    // worst and the time to list one more segment (its media, and the next key frame
    // after it, reach the playlist that much later). A job that keeps every GOP falls
    // further behind with every second sent; one that drops GOP after GOP lists nothing
    // for as long.
    auto const told = most_behind_told(log);
    ASSERT_TRUE(told) << premise.str() << last_lines(log, 40);
    auto const listed = media_playlist(read_file(playlist));
    ASSERT_GE(listed.uris.size(), 2u);
    double const longest_segment = *std::max_element(listed.durations.begin(), listed.durations.end());
    // What the bound rests on, for runs that pass as well as those that fail.
    std::cout << std::fixed << std::setprecision(2) << "newest segment at worst " << worst_age << " s old, told "
              << *told << " s, longest segment " << longest_segment << " s, margin "
              << *told + longest_segment - worst_age << " s; longest between readings " << longest_between_readings
              << " s; " << premise.str() << "segments: " << segment_times(listed) << "\n";
    EXPECT_LT(worst_age, *told + longest_segment)
        << "told " << *told << " s behind, longest segment " << longest_segment << " s\n"
        << premise.str() << last_lines(log, 60);

    // What was written is whole GOPs of the source, in order: each run of numbers starts
    // at a key frame and ends before one, and decodes cleanly.
    std::vector<int> numbers;
    // The segment each picture is in, to tell where a fault is.
    std::vector<std::string> in_segment;
    for (auto const& uri : listed.uris) {
        auto const segment = root / "q" / uri;
        EXPECT_EQ(ls::decode_errors(dir, segment), "") << uri;
        auto const more = ls::picture_numbers(dir, segment);
        numbers.insert(numbers.end(), more.begin(), more.end());
        in_segment.insert(in_segment.end(), more.size(), uri);
    }
    ASSERT_FALSE(numbers.empty());
    int runs = 1;
    for (size_t i = 0; i < numbers.size(); ++i) {
        ASSERT_GE(numbers[i], 0) << "picture " << i << " is no picture of the source";
        if (i == 0 || numbers[i] == numbers[i - 1] + 1)
            continue;
        ++runs;
        ASSERT_GT(numbers[i], numbers[i - 1])
            << "picture " << i << " in " << in_segment[i] << " (the one before in " << in_segment[i - 1] << ")\n"
            << read_file(playlist) << last_lines(log, 40);
        // The source has a key frame every gop pictures, and nowhere else.
        EXPECT_EQ(numbers[i] % gop, 0) << "a run starts at picture " << numbers[i] << ", no key frame";
        EXPECT_EQ((numbers[i - 1] + 1) % gop, 0) << "a run ends at picture " << numbers[i - 1] << ", within a GOP";
    }
    EXPECT_GT(runs, 1) << "nothing was dropped; pictures listed: " << ls::runs_of(numbers) << "\n"
                       << premise.str() << read_file(playlist) << last_lines(log, 60);
}

}  // namespace overload_job
