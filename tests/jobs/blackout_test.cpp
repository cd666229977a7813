// Whole jobs of the blackout filters: a transport stream with an SCTE-35 PID whose break
// is blacked out to the frame, the operator's view of a running cue blackout, a job
// killed in a break that comes back blacked out, a break reached ahead of the clock that
// a job started again finds running, and a blackout by an XMLTV guide served on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "../tessaline/pollready.hpp"
#include "../tessaline/reservedport.hpp"
#include "audio_media_helpers.hpp"
#include "scte_ts.hpp"
#include "working_dir.hpp"

using namespace job_test;
using namespace job_test::codec_jobs;

namespace {

// White 64x36 pictures at 5 per second in MPEG-2 video, starting near 0.
void white_ts(TempDir const& dir, std::string const& name, int seconds) {
    make_media(dir, name,
               "-f lavfi -i color=white:size=64x36:rate=5 -t " + std::to_string(seconds) +
                   " -c:v mpeg2video -g 5 -muxdelay 0 -muxpreload 0 -f mpegts");
}

// Each picture of a file: its time and mean luma.
std::vector<std::pair<double, double>> lumas(TempDir const& dir, std::string const& name) {
    std::string const out =
        output_of(dir, {"ffmpeg", "-v", "error", "-nostdin", "-i", (dir / name).string(), "-vf",
                        "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
    std::vector<std::pair<double, double>> frames;
    std::istringstream in(out);
    std::string line;
    double t = 0;
    while (std::getline(in, line)) {
        if (auto at = line.find("pts_time:"); at != std::string::npos)
            t = std::stod(line.substr(at + 9));
        else if (auto yavg = line.find("YAVG="); yavg != std::string::npos)
            frames.emplace_back(t, std::stod(line.substr(yavg + 5)));
    }
    return frames;
}

double start_of(TempDir const& dir, std::string const& name) {
    return std::stod(output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                     "stream=start_time", "-of", "csv=p=0", (dir / name).string()}));
}

bool is_black(double luma) {
    return luma < 20;
}

// A blackout filter keeps the end of its streams to itself, so a file job is stopped once
// its muxer has had picture number n (5 a second; a decoder fed in real time keeps the
// last one). A job fed in real time takes n / 5 seconds to get there.
void finish(Tessaline& job, int n) {
    ASSERT_TRUE(job.logged("mediapacket:packet(dts=" + std::to_string(n) + "[", deadline + std::chrono::seconds(n / 5)))
        << job.err();
    job.signal(SIGTERM);
    ASSERT_EQ(job.wait(), 0) << job.err();
}

std::vector<std::string> logging(char const* category) {
    return {"--log", std::string(category) + "=INFO", "--log", "avmuxer=DEBUG"};
}

std::string cue_job(TempDir const& dir, std::string const& input, std::string const& demuxer,
                    std::string const& blackout_keys) {
    return R"(
stream {
    main {
        src {
            class )" +
           demuxer + R"(
            uri ")" +
           (dir / input).string() + R"("
        }
        "@video|cues" ""
        blackout {
            class CueBlackout
)" + blackout_keys +
           R"(
        }
        venc {
            class VEncoder
            codec ffv1
        }
        mux {
            class AVMuxer
            uri ")" +
           (dir / "out.nut").string() + R"("
            format nut
            streams { venc 0 }
        }
    }
    video { vdec { class VDecoder } }
    cues {
        ddec {
            class DDecoder
            handle_overflow 1
            scte_out ")" +
           (dir / "log/scte.log").string() + R"("
        }
    }
}
)";
}

TEST(CueBlackoutJob, ASpliceInsertBreakInATransportStreamIsBlackedOutToThePicture) {
    TempDir dir;
    WorkingDir cwd(dir);
    white_ts(dir, "plain.ts", 50);
    // The break is announced at the start, as splicers send it ahead of time.
    std::string const out = scte_ts::splice_insert(true, 10 * 90000, 7, 30 * 90000);
    std::string const in = scte_ts::splice_insert(false, 40 * 90000, 7);
    scte_ts::add_splices(dir / "plain.ts", dir / "cues.ts", {{3, out}, {4, in}});
    Tessaline job(dir, cue_job(dir, "cues.ts", "SimpleDemuxer", ""), {"--log", "NOTICE", "--log", "avmuxer=DEBUG"});
    finish(job, 50 * 5);

    EXPECT_NE(job.err().find("Decoded data packet for scte_35 [Splice Insert], id=7, out of network=1, "
                             "pts_adjustment=0, pts=900000, time=10, has duration 1, duration 2700000"),
              std::string::npos)
        << job.err();
    std::string const log = read_file(dir / "log/scte.log");
    EXPECT_EQ(count(log, "\n"), 2u) << log;
    EXPECT_NE(
        log.find("] " + ext::base64::encode(reinterpret_cast<unsigned char const*>(out.data()), out.size()) + "\n"),
        std::string::npos)
        << log;
    EXPECT_TRUE(fs::exists(dir / "blackout.cues.json"));

    double const start = start_of(dir, "cues.ts");
    auto const frames = lumas(dir, "out.nut");
    ASSERT_EQ(frames.size(), 250u);
    size_t black = 0;
    for (auto const& [t, luma] : frames) {
        double const at = t + start;
        bool const inside = at > 10 - 0.01 && at < 40 - 0.01;
        EXPECT_EQ(is_black(luma), inside) << "picture at " << at << " s, luma " << luma;
        black += is_black(luma);
    }
    EXPECT_EQ(black, 150u);
}

// A job fed in real time, its monitor on 127.0.0.1, blacking out by a break at 1 s that
// ends only by its maximum duration. The break's end is on the wall clock: the maximum
// leaves a job started again after a kill some of the break, however long a loaded
// two-core machine takes between the two (12 s seen), and the programme runs on after it.
struct RunningBreak {
    static constexpr int seconds = 30;
    static constexpr int max_break_seconds = 20;

    explicit RunningBreak(TempDir const& dir) {
        white_ts(dir, "plain.ts", seconds);
        scte_ts::add_splices(dir / "plain.ts", dir / "cues.ts",
                             {{3, scte_ts::splice_insert(true, 1 * 90000, 9, 60 * 90000)}});
    }

    static std::string keys() {
        return "max_blackout_duration " + std::to_string(max_break_seconds) + "\nextended_cues";
    }
};

TEST(CueBlackoutJob, AnOperatorSeesAndSteersARunningBreak) {
    TempDir dir;
    WorkingDir cwd(dir);
    RunningBreak media(dir);
    MonitoredJob job(dir, cue_job(dir, "cues.ts", "Demuxer\n            realtime true", RunningBreak::keys()),
                     logging("cue_blackout"));
    ASSERT_TRUE(job.job().logged("Start blackout for stream vdec")) << job.job().err();
    auto state = job.fetch("module/blackout/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(state.header("Content-Type"), "text/json");
    EXPECT_EQ(state.body, "{\"state\": \"on\", \"forced\": \"default\"}\n");
    EXPECT_EQ(job.fetch("module/blackout/status").body, "Cue blackout is on\n");

    EXPECT_EQ(job.fetch("module/blackout/stop_blackout").status, 200);
    ASSERT_TRUE(job.job().until([&] { return job.fetch("module/blackout/status").body == "Cue blackout is off\n"; }));
    EXPECT_EQ(job.fetch("module/blackout/state").body, "{\"state\": \"off\", \"forced\": \"off\"}\n");
    EXPECT_EQ(job.fetch("module/blackout/default").status, 200);
    EXPECT_EQ(job.fetch("module/blackout/start_blackout").status, 200);
    ASSERT_TRUE(job.job().until(
        [&] { return job.fetch("module/blackout/state").body == "{\"state\": \"on\", \"forced\": \"on\"}\n"; }));
    EXPECT_EQ(job.fetch("module/blackout/status/more").status, 404);
    EXPECT_EQ(job.fetch("module/blackout/new_plug?uri=/etc/passwd").status, 403);
    EXPECT_EQ(job.fetch("module/blackout/state", {"-X", "POST", "-d", ""}).status, 404);
}

// The source falls silent after eight seconds of white pictures and comes back later
// with its clock 40 s on. Meanwhile the operator gives every command of the blackout:
// they all fall on the streams' last position, each undoes the one before, and none
// leaves a cue behind it: the file keeps no break, and the programme comes back as it is.
TEST(CueBlackoutJob, CommandsGivenWhileTheSourceIsSilentLeaveNoCueBehind) {
    TempDir dir;
    WorkingDir cwd(dir);
    white_ts(dir, "first.ts", 8);
    make_media(dir, "back.ts",
               "-f lavfi -i color=white:size=64x36:rate=5 -t 3 -c:v mpeg2video -g 5 -muxdelay 0 -muxpreload 0 "
               "-output_ts_offset 40 -f mpegts");
    int const port = tessaline_test::free_udp_port();
    std::string const config = R"(
stream {
    main {
        src {
            class Demuxer
            uri udp://127.0.0.1:)" +
                               std::to_string(port) +
                               R"(
        }
        vdec { class VDecoder }
        blackout { class CueBlackout }
        venc {
            class VEncoder
            codec ffv1
        }
        mux {
            class AVMuxer
            uri ")" + (dir / "out.nut").string() +
                               R"("
            format nut
            streams { venc 0 }
        }
    }
}
)";
    MonitoredJob job(dir, config, logging("cue_blackout"));
    ASSERT_TRUE(job.job().until([&] { return tessaline_test::udp_port_bound(port); })) << job.job().err();
    auto const send = [&](char const* file) {
        Child sender(
            {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", (dir / file).string(), "-c",
             "copy", "-copyts", "-f", "mpegts", "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"},
            dir.path(), file);
        EXPECT_EQ(sender.wait(tool_deadline), 0) << sender.err();
    };
    send("first.ts");
    ASSERT_TRUE(job.job().logged("mediapacket:packet(dts=39[")) << job.job().err();

    for (char const* command : {"on", "off", "start_blackout", "stop_blackout", "default"})
        EXPECT_EQ(job.fetch(std::string("module/blackout/") + command).status, 200) << command;
    // "off" undoes the cue of "on", "stop_blackout" that of "start_blackout", each as it is carried out.
    EXPECT_TRUE(job.job().until([&] { return count(job.job().err(), "Cancel cue: ts=") >= 2; })) << job.job().err();
    std::string const stored = read_file(dir / "blackout.cues.json");
    EXPECT_EQ(stored.find("\"out_of_network\": \"true\""), std::string::npos) << stored;
    EXPECT_EQ(job.fetch("module/blackout/state").body, "{\"state\": \"off\", \"forced\": \"default\"}\n");

    send("back.ts");
    ASSERT_TRUE(job.job().logged("mediapacket:packet(dts=214[")) << job.job().err();
    EXPECT_EQ(job.fetch("module/blackout/state").body, "{\"state\": \"off\", \"forced\": \"default\"}\n");
    job.job().signal(SIGTERM);
    ASSERT_EQ(job.job().wait(), 0) << job.job().err();
    auto const frames = lumas(dir, "out.nut");
    ASSERT_GE(frames.size(), 40u);
    for (auto const& [t, luma] : frames)
        EXPECT_FALSE(is_black(luma)) << "picture at " << t << " s, luma " << luma;
}

// The output of a job started again in a break: more than `pictures` pictures, black from
// the first until the break's maximum after it began, then the programme to the end.
// `record` is printed when the first picture is not black.
void expect_black_then_programme(TempDir const& dir, size_t pictures, std::string const& record) {
    auto const frames = lumas(dir, "out.nut");
    ASSERT_GT(frames.size(), pictures);
    size_t black = 0;
    while (black < frames.size() && is_black(frames[black].second))
        ++black;
    EXPECT_GT(black, 0u) << "picture 0 at " << frames[0].first << "\n" << record;
    EXPECT_LT(black, frames.size() - 5);
    for (size_t i = black; i < frames.size(); ++i)
        EXPECT_FALSE(is_black(frames[i].second)) << "picture " << i << " at " << frames[i].first;
}

TEST(CueBlackoutJob, AJobKilledInABreakComesBackBlackedOutForTheRestOfIt) {
    // Where each stream starts and what the decoder stamps, for a failure's record.
    std::vector<std::string> const logs{"--log", "cue_blackout=VERBOSE", "--log", "avmuxer=DEBUG",
                                        "--log", "avvdecoder=INFO"};
    TempDir dir;
    WorkingDir cwd(dir);
    RunningBreak media(dir);
    std::string first_log;
    {
        Tessaline first(dir, cue_job(dir, "cues.ts", "Demuxer\n            realtime true", RunningBreak::keys()), logs,
                        "first");
        ASSERT_TRUE(first.logged("Start blackout for stream vdec")) << first.err();
        ASSERT_TRUE(first.logged("Store cue: t=")) << first.err();
        first.signal(SIGKILL);
        EXPECT_EQ(first.wait(), 128 + SIGKILL);
        first_log = first.err();
    }
    std::string const stored = read_file(dir / "blackout.cues.json");
    EXPECT_NE(stored.find("\"out_of_network\": \"true\""), std::string::npos) << stored;

    // The same programme again, without its cue: the stored break goes on where it was.
    fs::remove(dir / "out.nut");
    Tessaline second(dir, cue_job(dir, "plain.ts", "Demuxer\n            realtime true", RunningBreak::keys()), logs,
                     "second");
    finish(second, RunningBreak::seconds * 5 - 1);
    EXPECT_NE(second.err().find("Add stored cue: t="), std::string::npos) << second.err();
    EXPECT_NE(second.err().find("Add autoexit cue: t="), std::string::npos) << second.err();

    // Both jobs' logs say when each restored the break and where it began.
    expect_black_then_programme(dir, 50, "first job:\n" + first_log + "second job:\n" + second.err());
}

// A job that reads its programme faster than real time, as a source catching up after a
// stall or a slow start does, enters a break long before the clock reaches the break's
// time. The break is stored as begun when it was entered, and a job started again finds
// it running: black from its first picture until the break's maximum after it began.
TEST(CueBlackoutJob, ABreakReachedAheadOfTheClockIsStoredAsBegunThenAndComesBack) {
    constexpr int seconds = 60;
    constexpr int max_break_seconds = 40;
    std::string const keys = "max_blackout_duration " + std::to_string(max_break_seconds) + "\nextended_cues";
    TempDir dir;
    WorkingDir cwd(dir);
    white_ts(dir, "plain.ts", seconds);
    scte_ts::add_splices(dir / "plain.ts", dir / "cues.ts",
                         {{3, scte_ts::splice_insert(true, 50 * 90000, 9, 60 * 90000)}});
    {
        Tessaline first(dir, cue_job(dir, "cues.ts", "SimpleDemuxer", keys), logging("cue_blackout"), "first");
        ASSERT_TRUE(first.logged("Start blackout for stream vdec")) << first.err();
        finish(first, 5 * 55);
    }
    auto const ended = wall_clock<std::chrono::microseconds>();
    boost::property_tree::ptree stored;
    boost::property_tree::read_json((dir / "blackout.cues.json").string(), stored);
    std::vector<int64_t> starts;
    for (auto const& [key, cue] : stored.get_child("cues"))
        if (cue.get<std::string>("out_of_network") == "true")
            starts.push_back(cue.get<int64_t>("time"));
    ASSERT_EQ(starts.size(), 1u) << read_file(dir / "blackout.cues.json");
    EXPECT_LE(starts[0], ended) << "the break is stored as begun after the job that entered it ended";

    fs::remove(dir / "out.nut");
    Tessaline second(dir, cue_job(dir, "plain.ts", "SimpleDemuxer", keys), logging("cue_blackout"), "second");
    finish(second, 5 * 55);
    expect_black_then_programme(dir, 250, second.err());
}

// A cue store that a restarted job finds and cannot take: it is set aside whole, with one
// WARNING naming the limit, and the job runs on with no stored cues.
struct RefusedStore {
    char const* what;
    std::string text;
    char const* reason;
};

// The files set aside in dir, by name.
std::vector<fs::path> set_aside(TempDir const& dir) {
    std::vector<fs::path> found;
    for (auto const& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("blackout.cues.json.refused-"))
            found.push_back(e.path());
    return found;
}

void expect_store_set_aside(RefusedStore const& store) {
    SCOPED_TRACE(store.what);
    TempDir dir;
    WorkingDir cwd(dir);
    white_ts(dir, "plain.ts", 10);
    dir.write("blackout.cues.json", store.text);
    Tessaline job(dir, cue_job(dir, "plain.ts", "SimpleDemuxer", "max_blackout_duration 8\nextended_cues"),
                  logging("cue_blackout"));
    // Media flows past the store's reading, and the job ends as told.
    finish(job, 40);
    std::string const log = job.err();
    EXPECT_EQ(count(log, std::string("Refused ./blackout.cues.json (") + store.reason + "), set aside as"), 1u) << log;
    EXPECT_EQ(log.find("Add stored cue"), std::string::npos);
    // As for a job that never stored a cue.
    EXPECT_LE(count(log, "Can't read cues from external file"), 1u) << log;
    EXPECT_FALSE(fs::exists(dir / "blackout.cues.json"));
    auto const aside = set_aside(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), store.text.size()) << "the store is set aside whole";
    ASSERT_TRUE(job.usage());
    EXPECT_LT(job.usage()->ru_maxrss, memory_bound_kib(400 * 1024)) << "kilobytes at most while reading the store";
}

TEST(CueBlackoutJob, AStoreNestedBeyondTheLimitIsSetAsideAndTheJobGoesOn) {
    std::string chain;
    for (int i = 0; i < 100000; ++i)
        chain += "{\"a\":";
    for (auto const& store : {
             RefusedStore{"arrays in arrays", std::string(200000, '[') + std::string(200000, ']'),
                          "document nested deeper than 16 levels"},
             RefusedStore{"objects in objects", "{\"cues\":" + chain + "{}" + std::string(100001, '}'),
                          "document nested deeper than 16 levels"},
         })
        expect_store_set_aside(store);
}

TEST(CueBlackoutJob, AStoreTooLargeIsSetAsideUnreadAndTheJobGoesOn) {
    // A megabyte of breaks a second apart, a hundred times over.
    std::string breaks;
    for (int64_t t = 1700000000000000; breaks.size() < (1u << 20); t += 1000000)
        breaks +=
            "{\"time\": \"" + std::to_string(t) + "\", \"out_of_network\": \"" + (t % 2 ? "true" : "false") + "\"},\n";
    std::string text = "{\"cues\": [";
    for (int i = 0; i < 100; ++i)
        text += breaks;
    text += "{\"time\": \"1\", \"out_of_network\": \"false\"}]}";
    expect_store_set_aside({"100 MB of stored cues", text, "document longer than 1048576 bytes"});
}

// Serves one document over HTTP on 127.0.0.1, to every request, until destroyed; 404
// until it has one. Each connection has a thread and ten seconds of its own, so a peer
// that sends no request or reads no answer holds up no other. What it served is printed
// when the test has failed.
class GuideServer {
public:
    GuideServer() : _listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), _stop(::eventfd(0, EFD_CLOEXEC)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (_listener < 0 || _stop < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(_listener, 64) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        _port = ntohs(sa.sin_port);
        _acceptor = std::thread([this] { accept_all(); });
    }
    ~GuideServer() {
        ::eventfd_write(_stop, 1);
        _acceptor.join();
        for (auto& t : _connections)
            t.join();
        ::close(_listener);
        ::close(_stop);
        if (::testing::Test::HasFailure())
            std::cerr << "the guide server on port " << _port << " served:\n" << served() << std::flush;
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port) + "/guide.xml"; }
    // Requests answered to the end.
    int requests() const { return _requests; }
    void publish(std::string body) {
        std::lock_guard lock(_mx);
        _body = std::move(body);
    }
    // One line per connection: when it came, its request line and how it ended.
    std::string served() const {
        std::lock_guard lock(_mx);
        return _served;
    }

private:
    static constexpr auto connection_time = 10s;
    static constexpr size_t max_request = 64 << 10;

    std::string answer() const {
        std::lock_guard lock(_mx);
        if (_body.empty())
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
               std::to_string(_body.size()) + "\r\n\r\n" + _body;
    }

    void accept_all() {
        for (int n = 1;; ++n) {
            pollfd p[2] = {{_listener, POLLIN, 0}, {_stop, POLLIN, 0}};
            if (tessaline_test::poll_ready(p, 2, Clock::time_point::max()) < 0 || p[1].revents)
                return;
            int const c = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0)
                _connections.emplace_back([this, c, n, came = clock_time()] { serve(c, n, came); });
        }
    }

    // Waits until fd is ready for events, the time is up or the server stops.
    bool ready(int fd, short events, Clock::time_point until) const {
        pollfd p[2] = {{fd, events, 0}, {_stop, POLLIN, 0}};
        return Clock::now() < until && tessaline_test::poll_ready(p, 2, until) > 0 && p[0].revents && !p[1].revents;
    }

    void serve(int c, int n, std::string const& came) {
        auto const until = Clock::now() + connection_time;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < max_request &&
               ready(c, POLLIN, until)) {
            ssize_t const got = ::read(c, buf, sizeof buf);
            if (got <= 0)
                break;
            request.append(buf, static_cast<size_t>(got));
        }
        std::string outcome;
        if (request.find("\r\n\r\n") == std::string::npos) {
            outcome = "no request: " + std::to_string(request.size()) + " bytes";
        } else {
            std::string const reply = answer();
            size_t sent = 0;
            while (sent < reply.size() && ready(c, POLLOUT, until)) {
                ssize_t const put = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += static_cast<size_t>(put);
            }
            outcome = request.substr(0, request.find("\r\n")) + " -> " + reply.substr(9, 3) + ", " +
                      std::to_string(sent) + " of " + std::to_string(reply.size()) + " bytes sent";
            if (sent == reply.size())
                ++_requests;
        }
        ::close(c);
        std::lock_guard lock(_mx);
        _served += "#" + std::to_string(n) + " " + came + " to " + clock_time() + ": " + outcome + "\n";
    }

    // The local time of day, as the job's log shows it.
    static std::string clock_time() {
        timeval tv;
        ::gettimeofday(&tv, nullptr);
        tm t;
        ::localtime_r(&tv.tv_sec, &t);
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec,
                      static_cast<int>(tv.tv_usec / 1000));
        return text;
    }

    mutable std::mutex _mx;
    std::string _body;
    std::string _served;
    int _listener;
    int _stop;
    int _port = 0;
    std::atomic<int> _requests{0};
    std::vector<std::thread> _connections;  // the accepting thread's
    std::thread _acceptor;
};

std::string xmltv_time(std::time_t t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", std::gmtime(&t));
    return text;
}

std::string guide_job(TempDir const& dir, std::string const& input, std::string const& url) {
    return R"(
stream {
    main {
        src {
            class Demuxer
            realtime true
            uri ")" +
           (dir / input).string() +
           R"("
        }
        vdec { class VDecoder }
        blackout {
            class ScheduledBlackout
            xml ")" +
           url +
           R"("
            request_freq 1
            outdated false
        }
        venc {
            class VEncoder
            codec ffv1
        }
        mux {
            class AVMuxer
            uri ")" +
           (dir / "out.nut").string() +
           R"("
            format nut
            streams { venc 0 }
        }
    }
}
)";
}

TEST(ScheduledBlackoutJob, ARestrictedProgrammeOfAGuideIsBlackedOutWhileItRuns) {
    TempDir dir;
    white_ts(dir, "plain.ts", 14);
    GuideServer guide;
    MonitoredJob job(dir, guide_job(dir, "plain.ts", guide.url()), logging("scheduled_blackout"));
    // The guide appears once the programme runs: its restricted part starts 4 s later.
    ASSERT_TRUE(job.job().logged("mediapacket:packet(dts=")) << job.job().err();
    ASSERT_TRUE(job.job().until([&] { return guide.requests() > 0; }));
    std::time_t const now = std::time(nullptr);
    std::time_t const from = now + 4, to = now + 7;
    auto programme = [](std::time_t start, std::time_t stop, bool restricted) {
        return "<programme start=\"" + xmltv_time(start) + "\" stop=\"" + xmltv_time(stop) + "\" channel=\"c\"" +
               (restricted ? " restricted=\"true\"" : "") + "><title>p</title></programme>\n";
    };
    guide.publish("<?xml version=\"1.0\"?>\n<tv>\n<channel id=\"c\"/>\n" + programme(now - 3600, from, false) +
                  programme(from, to, true) + programme(to, now + 3600, false) + "</tv>\n");
    ASSERT_TRUE(job.job().until(
        [&] { return job.fetch("module/blackout/schedule").body.find("restricted\": true") != std::string::npos; }));
    auto const schedule = job.fetch("module/blackout/schedule");
    EXPECT_EQ(schedule.header("Content-Type"), "text/json");
    EXPECT_TRUE(schedule.body.starts_with("[\n  {\"start\": \"" + xmltv_time(now - 3600) + "\", \"start_ts\": " +
                                          std::to_string(now - 3600) + ", \"stop\": \"" + xmltv_time(from) + "\""))
        << schedule.body;
    EXPECT_EQ(count(schedule.body, "\n"), 5u) << schedule.body;
    auto const xml = job.fetch("module/blackout/xmltv");
    EXPECT_EQ(xml.header("Content-Type"), "text/xml");
    EXPECT_NE(xml.body.find("restricted=\"true\""), std::string::npos);
    ASSERT_TRUE(job.job().until(
        [&] { return job.fetch("module/blackout/state").body == "{\"state\": \"on\", \"forced\": \"default\"}\n"; }));
    ASSERT_TRUE(job.job().logged("Stop blackout"));
    finish(job.job(), 14 * 5 - 1);

    // One black run of about the programme's length, programme pictures around it.
    auto const frames = lumas(dir, "out.nut");
    ASSERT_GT(frames.size(), 40u);
    size_t first = frames.size(), last = 0;
    for (size_t i = 0; i < frames.size(); ++i)
        if (is_black(frames[i].second)) {
            first = std::min(first, i);
            last = i;
        }
    ASSERT_LT(first, frames.size());
    EXPECT_GT(first, 0u);
    EXPECT_LT(last, frames.size() - 1);
    for (size_t i = first; i <= last; ++i)
        EXPECT_TRUE(is_black(frames[i].second)) << "picture " << i;
    double const length = frames[last].first - frames[first].first;
    EXPECT_GT(length, 2.0);
    EXPECT_LT(length, 4.5);
}

// "state" tells what the viewers get: forced off in a restricted programme the pictures
// pass, forced on in a free one they are blacked out.
TEST(ScheduledBlackoutJob, StateAnswersWhatIsOnAirForcedOrNot) {
    TempDir dir;
    white_ts(dir, "plain.ts", 60);
    GuideServer guide;
    std::time_t const now = std::time(nullptr);
    auto const guide_of = [&](bool restricted) {
        return "<?xml version=\"1.0\"?>\n<tv>\n<channel id=\"c\"/>\n<programme start=\"" + xmltv_time(now - 3600) +
               "\" stop=\"" + xmltv_time(now + 3600) + "\" channel=\"c\"" + (restricted ? " restricted=\"true\"" : "") +
               "><title>p</title></programme>\n</tv>\n";
    };
    guide.publish(guide_of(true));
    MonitoredJob job(dir, guide_job(dir, "plain.ts", guide.url()), logging("scheduled_blackout"));
    auto const state_becomes = [&](std::string const& state, std::string const& forced) {
        std::string const body = "{\"state\": \"" + state + "\", \"forced\": \"" + forced + "\"}\n";
        return job.job().until([&] { return job.fetch("module/blackout/state").body == body; });
    };
    struct Step {
        char const* command;
        char const* state;
        char const* forced;
    };
    for (auto const& [command, state, forced] :
         {Step{nullptr, "on", "default"}, Step{"off", "off", "off"}, Step{"default", "on", "default"}}) {
        if (command) {
            EXPECT_EQ(job.fetch(std::string("module/blackout/") + command).status, 200);
        }
        EXPECT_TRUE(state_becomes(state, forced))
            << (command ? command : "start") << ": " << job.fetch("module/blackout/state").body;
    }
    guide.publish(guide_of(false));
    for (auto const& [command, state, forced] :
         {Step{nullptr, "off", "default"}, Step{"on", "on", "on"}, Step{"default", "off", "default"}}) {
        if (command) {
            EXPECT_EQ(job.fetch(std::string("module/blackout/") + command).status, 200);
        }
        EXPECT_TRUE(state_becomes(state, forced))
            << (command ? command : "free guide") << ": " << job.fetch("module/blackout/state").body;
    }
    job.job().signal(SIGTERM);
    EXPECT_EQ(job.job().wait(), 0) << job.job().err();
}

TEST(ScheduledBlackoutJob, AGuideNestedBeyondTheLimitIsRefusedAndTheLastGuideStays) {
    TempDir dir;
    white_ts(dir, "plain.ts", 30);
    GuideServer guide;
    std::time_t const now = std::time(nullptr);
    guide.publish("<tv><programme start=\"" + xmltv_time(now - 60) + "\" stop=\"" + xmltv_time(now + 3600) +
                  "\" restricted=\"true\"/></tv>");
    MonitoredJob job(dir, guide_job(dir, "plain.ts", guide.url()), logging("scheduled_blackout"));
    auto const on = [&] {
        return job.fetch("module/blackout/state").body == "{\"state\": \"on\", \"forced\": \"default\"}\n";
    };
    ASSERT_TRUE(job.job().until(on)) << job.job().err();
    std::string const schedule = job.fetch("module/blackout/schedule").body;

    // The guide server is another system: what it sends may be refused, never end the job.
    std::string deep = "<tv>";
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    for (int i = 0; i < 200000; ++i)
        deep += "</a>";
    guide.publish(deep + "</tv>");
    ASSERT_TRUE(job.job().logged("Can't parse xml: document nested deeper than 32 levels")) << job.job().err();
    int const refused_at = guide.requests();
    ASSERT_TRUE(job.job().until([&] { return guide.requests() >= refused_at + 2; }));
    ASSERT_TRUE(job.job().running()) << job.job().err();
    EXPECT_EQ(job.fetch("module/blackout/schedule").body, schedule);
    EXPECT_TRUE(on());
    job.job().signal(SIGTERM);
    EXPECT_EQ(job.job().wait(), 0) << job.job().err();
}

// A guide of free programmes one after the other, fetched every second: the check that
// programmes alternate complains of every pair, at most once a second with the count.
TEST(ScheduledBlackoutJob, AGuideOfFreeProgrammesIsToldOnceASecondNotOnceAPair) {
    TempDir dir;
    white_ts(dir, "plain.ts", 30);
    GuideServer guide;
    std::time_t const now = std::time(nullptr);
    constexpr int programmes = 20;
    std::string xml = "<tv>";
    for (int i = 0; i < programmes; ++i)
        xml += "<programme start=\"" + xmltv_time(now + 600 * i) + "\" stop=\"" + xmltv_time(now + 600 * (i + 1)) +
               "\" channel=\"c\"/>";
    guide.publish(xml + "</tv>");
    auto const started = Clock::now();
    MonitoredJob job(dir, guide_job(dir, "plain.ts", guide.url()));
    std::string const pair = "Non monotonic restricted values";
    ASSERT_TRUE(job.job().until([&] { return guide.requests() >= 4; }, time_bound(60s))) << job.job().err();
    ASSERT_TRUE(job.job().logged(pair)) << job.job().err();
    job.job().signal(SIGTERM);
    EXPECT_EQ(job.job().wait(), 0) << job.job().err();
    double const seconds = std::chrono::duration<double>(Clock::now() - started).count();
    auto const log = job.job().err();
    auto const lines = lines_with(log, pair);
    EXPECT_LE(static_cast<double>(lines.size()), seconds + 2) << log;
    // Every pair of every guide read is counted.
    int told = 0;
    static std::regex const counted(R"( \(([0-9]+) times in the last second\)$)");
    for (auto const& line : lines) {
        std::smatch m;
        told += std::regex_search(line, m, counted) ? std::stoi(m[1]) : 1;
    }
    EXPECT_GE(told, (programmes - 1) * 3) << log;
}

}  // namespace
