// The RTMP play server in whole jobs: real players (ffprobe, ffmpeg, rtmpdump) and
// abusive raw sockets against a looping H.264/AAC file.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "../tessaline/pollready.hpp"
#include "rtmp_job_helpers.hpp"

namespace job_test {
namespace {

// Thirty seconds of low-rate H.264 (80 kb/s in slices of at most 500 bytes, so that many
// NAL units are 256 to 511 bytes long, whose 4-byte lengths begin 00 00 01) and AAC, in
// the container the file name's extension selects; long enough that a test's players
// are done before the source loops.
MediaMaker small_slices(std::string const& name) {
    return made_by_ffmpeg(name,
                          "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 30 "
                          "-c:v libx264 -b:v 80k -x264-params slice-max-size=500 -g 25 -c:a aac -b:a 64k");
}

void send_all(int fd, std::string const& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

// True once the server has closed the connection (end of stream or reset).
bool closed_by_server(int fd, Clock::duration within = 10s) {
    return wait_for(
        [fd] {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return false;
            char buf[4096];
            return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
        },
        within);
}

// A raw client past the handshake: the plain echo form.
int handshaken(int port) {
    int fd = connect_to(port);
    if (fd < 0)
        return fd;
    std::string c1(1536, '\x01');
    c1[4] = c1[5] = c1[6] = c1[7] = 0;
    send_all(fd, char(3) + c1);
    std::string got;
    char buf[4096];
    while (got.size() < 3073) {
        pollfd p{fd, POLLIN, 0};
        if (tessaline_test::poll_ready(&p, 1, Clock::now() + 10s) <= 0)
            break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    EXPECT_EQ(got.size(), 3073u);
    send_all(fd, c1);
    return fd;
}

// One message on chunk stream 3, type-0 header, in a single chunk.
std::string message(std::uint8_t type, std::string const& payload, std::uint32_t announced) {
    std::string m{char(0x03), 0, 0, 0, char(announced >> 16), char(announced >> 8), char(announced), char(type),
                  0,          0, 0, 0};
    return m + payload;
}

TEST(RtmpJob, PlayersReceiveH264AndAac) {
    RtmpJob r;
    EXPECT_EQ(r.probe(), "h264\naac\n") << r.job.err();

    auto const copy = r.dir / "copy.flv";
    EXPECT_TRUE(ffmpeg(r.dir, "-rw_timeout 10000000 -i " + r.url + " -t 2 -c copy " + copy.string()));
    auto const copied = r.frames(copy);
    EXPECT_NE(copied.find("h264,"), std::string::npos) << copied;
    EXPECT_NE(copied.find("aac,"), std::string::npos) << copied;

    auto const dump = r.dir / "dump.flv";
    Child rtmpdump({"rtmpdump", "-q", "-r", r.url, "-o", dump.string()}, r.dir.path(), "rtmpdump");
    EXPECT_TRUE(r.job.until([&] { return fs::exists(dump) && fs::file_size(dump) > 20000; }));
    rtmpdump.signal(SIGINT);
    rtmpdump.wait();
    auto const dumped = r.frames(dump);
    EXPECT_NE(dumped.find("h264,"), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("aac,"), std::string::npos) << dumped;
}

// MP4, Matroska and FLV carry H.264 with length-prefixed NAL units, MPEG-TS with start
// codes: players decode each of them without an error.
class RtmpJobSource : public ::testing::TestWithParam<char const*> {};

TEST_P(RtmpJobSource, PlayersDecodeEveryPicture) {
    RtmpJob r("", small_slices(std::string("small.") + GetParam()));
    EXPECT_EQ(r.probe(), "h264\naac\n") << r.job.err();
    auto const dump = r.dir / "dump.flv";
    Child recorder = r.rtmpdump(dump);
    EXPECT_EQ(r.decode_errors("player"), "");
    EXPECT_TRUE(r.job.until([&] { return fs::exists(dump) && fs::file_size(dump) > 40000; }));
    recorder.signal(SIGINT);
    recorder.wait();
    // rtmpdump stops in the middle of a tag: only what it wrote whole is decoded.
    auto const whole = r.dir / "whole.flv";
    EXPECT_TRUE(ffmpeg(r.dir, "-v quiet -i " + dump.string() + " -c copy " + whole.string()));
    EXPECT_EQ(r.decode_errors(whole, "dumped"), "");
}

INSTANTIATE_TEST_SUITE_P(Containers, RtmpJobSource, ::testing::Values("mp4", "mkv", "flv", "ts"),
                         [](auto const& info) { return std::string(info.param); });

// The hash of every AAC frame of a recording, in order. The decoded sound of a player
// that joins later differs from the earlier player's for as long as the decoder's state
// from before the join weighs in, so the frames are compared as they were sent.
std::vector<std::string> audio_hashes(RtmpJob& r, fs::path const& file) {
    Child p({"ffprobe", "-v", "error", "-select_streams", "a", "-show_data_hash", "MD5", "-show_entries",
             "packet=data_hash", "-of", "csv=p=0", file.string()},
            r.dir.path(), file.stem().string() + "-audio");
    p.wait();
    std::vector<std::string> out;
    std::istringstream in(p.out());
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

// The decode times of every packet of each stream, in milliseconds.
std::map<int, std::vector<std::int64_t>> packet_times(RtmpJob& r, fs::path const& file) {
    Child p({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,dts", "-of", "csv=p=0", file.string()},
            r.dir.path(), file.stem().string() + "-dts");
    p.wait();
    std::map<int, std::vector<std::int64_t>> out;
    std::istringstream in(p.out());
    for (std::string line; std::getline(in, line);)
        if (auto comma = line.find(','); comma != std::string::npos && comma + 1 < line.size())
            out[std::stoi(line)].push_back(std::stoll(line.substr(comma + 1)));
    return out;
}

// How many frames of later follow one another in earlier too, from the first of them;
// 0 when that one is not there.
std::size_t frames_in_common(std::vector<std::string> const& earlier, std::vector<std::string> const& later) {
    if (later.empty())
        return 0;
    auto at = std::find(earlier.begin(), earlier.end(), later.front());
    std::size_t n = 0;
    for (auto i = later.begin(); at != earlier.end() && i != later.end() && *at == *i; ++at, ++i)
        ++n;
    return n;
}

// A thousand players of one stream, and recorders that join at different moments: each
// recording starts at its own join, its times never go back, and it holds the same
// pictures and sound as the others where they overlap.
TEST(RtmpJob, ThousandPlayersShareOneStream) {
    // The checked engine keeps up with fewer players, and as many would not find more faults.
    constexpr std::size_t players = checked_build ? 200 : 1000;
    RtmpJob r("   max_connections 1100\n   max_per_address 1100\n", small_slices("small.mp4"));
    EXPECT_EQ(r.probe(), "h264\naac\n") << r.job.err();
    SilentPlayers crowd(r.port, players);
    EXPECT_TRUE(r.job.until([&] { return crowd.served(20000) == players; })) << crowd.served(20000);

    std::vector<fs::path> dumps;
    std::vector<std::unique_ptr<Child>> recorders;
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(1s);
        dumps.push_back(r.dir / ("join" + std::to_string(i) + ".flv"));
        recorders.push_back(std::make_unique<Child>(
            std::vector<std::string>{"rtmpdump", "-q", "--live", "-r", r.url, "-o", dumps.back().string()},
            r.dir.path(), "rtmpdump" + std::to_string(i)));
    }
    // Every recorder runs until the last to join has its share: the recordings overlap,
    // however late a loaded machine starts the later ones.
    for (auto const& dump : dumps)
        EXPECT_TRUE(r.job.until([&] { return fs::exists(dump) && fs::file_size(dump) > 60000; }));
    for (auto const& recorder : recorders) {
        recorder->signal(SIGINT);
        recorder->wait();
    }
    EXPECT_EQ(crowd.served(60000), players) << "every player keeps up";

    std::vector<std::vector<std::string>> pictures;
    std::vector<std::vector<std::string>> sound;
    for (auto const& dump : dumps) {
        SCOPED_TRACE(dump.filename().string());
        auto const whole = r.dir / ("whole-" + dump.filename().string());
        EXPECT_TRUE(ffmpeg(r.dir, "-v quiet -i " + dump.string() + " -c copy " + whole.string()));
        EXPECT_EQ(r.decode_errors(whole, "decode-" + dump.stem().string()), "");
        auto const times = packet_times(r, whole);
        ASSERT_EQ(times.size(), 2u);
        for (auto const& [stream, dts] : times) {
            SCOPED_TRACE(stream);
            ASSERT_FALSE(dts.empty());
            EXPECT_LT(dts.front(), 200) << "the time starts at the join";
            EXPECT_TRUE(std::is_sorted(dts.begin(), dts.end())) << "the time never goes back";
        }
        pictures.push_back(picture_hashes(r.dir, whole.string()));
        sound.push_back(audio_hashes(r, whole));
    }
    for (std::size_t later = 1; later < dumps.size(); ++later) {
        SCOPED_TRACE(later);
        EXPECT_GE(frames_in_common(pictures[0], pictures[later]), 10u) << "pictures";
        EXPECT_GE(frames_in_common(sound[0], sound[later]), 10u) << "audio";
    }
}

// Thirty seconds of small pictures at 250 a second, each unlike the others, a key frame
// every half second, and AAC: several packets wait for the fan-out at once, and each
// player is written them together.
MediaMaker dense_pictures(std::string const& name) {
    return made_by_ffmpeg(name,
                          "-f lavfi -i testsrc2=size=128x72:rate=250 -f lavfi -i sine=frequency=440 -t 30 "
                          "-c:v libx264 -threads 1 -preset ultrafast -g 125 -c:a aac -b:a 64k");
}

// The flags of the first video packet of a recording ("K__" for a key frame).
std::string first_video_flags(RtmpJob& r, fs::path const& file) {
    Child p({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
             "packet=flags", "-of", "csv=p=0", file.string()},
            r.dir.path(), file.stem().string() + "-flags");
    p.wait();
    auto out = p.out();
    return out.substr(0, out.find('\n'));
}

// Players that join a stream of many packets a second at different moments each get
// one that starts at a key frame at their own time 0, decodes without an error, never
// goes back in time and holds the same pictures as the others where they overlap.
TEST(RtmpJob, PlayersJoiningADenseStreamEachDecodeFromAKeyFrame) {
    RtmpJob r("", dense_pictures("dense.ts"));
    EXPECT_EQ(r.probe(), "h264\naac\n") << r.job.err();
    std::vector<fs::path> dumps;
    std::vector<std::unique_ptr<Child>> recorders;
    auto recorded = [](fs::path const& dump, std::uintmax_t bytes) {
        return fs::exists(dump) && fs::file_size(dump) > bytes;
    };
    for (int i = 0; i < 3; ++i) {
        // Each joins once the one before has recorded a while: the joins fall apart.
        if (i > 0) {
            EXPECT_TRUE(r.job.until([&] { return recorded(dumps.back(), 100000); }));
        }
        dumps.push_back(r.dir / ("join" + std::to_string(i) + ".flv"));
        recorders.push_back(std::make_unique<Child>(
            std::vector<std::string>{"rtmpdump", "-q", "--live", "-r", r.url, "-o", dumps.back().string()},
            r.dir.path(), "rtmpdump" + std::to_string(i)));
    }
    // All record until the last has its share, so that every two recordings overlap.
    for (auto const& dump : dumps)
        EXPECT_TRUE(r.job.until([&] { return recorded(dump, 300000); }));
    for (auto const& recorder : recorders) {
        recorder->signal(SIGINT);
        recorder->wait();
    }

    std::vector<std::vector<std::string>> pictures;
    for (auto const& dump : dumps) {
        SCOPED_TRACE(dump.filename().string());
        // rtmpdump stops in the middle of a tag: only what it wrote whole is checked.
        auto const whole = r.dir / ("whole-" + dump.filename().string());
        EXPECT_TRUE(ffmpeg(r.dir, "-v quiet -i " + dump.string() + " -c copy " + whole.string()));
        EXPECT_EQ(first_video_flags(r, whole), "K_");
        EXPECT_EQ(r.decode_errors(whole, "decode-" + dump.stem().string()), "");
        auto const times = packet_times(r, whole);
        ASSERT_EQ(times.size(), 2u);
        for (auto const& [stream, dts] : times) {
            SCOPED_TRACE(stream);
            ASSERT_FALSE(dts.empty());
            EXPECT_LT(dts.front(), 200) << "the time starts at the join";
            EXPECT_TRUE(std::is_sorted(dts.begin(), dts.end())) << "the time never goes back";
        }
        pictures.push_back(picture_hashes(r.dir, whole.string()));
    }
    for (std::size_t later = 1; later < dumps.size(); ++later) {
        SCOPED_TRACE(later);
        EXPECT_GE(frames_in_common(pictures[later - 1], pictures[later]), 200u);
    }
}

// One second of eight thousand tiny pictures, played in a loop, and AAC: the event loop's
// fan-out does the work of a hundred ordinary streams for every player.
MediaMaker tiny_pictures(std::string const& name) {
    return made_by_ffmpeg(name,
                          "-f lavfi -i testsrc=size=32x32:rate=8000 -f lavfi -i sine=frequency=440 -t 1 "
                          "-c:v libx264 -threads 1 -preset ultrafast -crf 51 -g 2000 -c:a aac -b:a 64k");
}

// A thousand players of a stream whose fan-out is more than the event loop can do:
// packets wait for the loop all along, and a SIGTERM must not wait behind them. The job
// ends within seconds, with status 0: only what the players were not sent is dropped.
TEST(RtmpJob, SigtermEndsTheJobWhileTheFanOutFallsBehind) {
    constexpr std::size_t players = checked_build ? 200 : 1000;
    raise_file_limit();
    RtmpJob r("   max_connections 1100\n   max_per_address 1100\n", tiny_pictures("tiny.ts"));
    SilentPlayers crowd(r.port, players);
    EXPECT_TRUE(r.job.until([&] { return crowd.served(20000) == players; })) << crowd.served(20000);
    r.job.signal(SIGTERM);
    auto const status = r.job.wait(10s);
    ASSERT_TRUE(status) << "the job still runs 10 s after SIGTERM";
    EXPECT_EQ(*status, 0) << r.job.err();
}

// Clients past the handshake that send acknowledgements without pause, each from a
// thread of its own, until the server closes them or they are dropped.
class Flooders {
public:
    Flooders(int port, int count) {
        std::string ack = message(3, std::string{0, 0, 0x10, 0}, 4);
        std::string blob;
        while (blob.size() < (1 << 16))
            blob += ack;
        for (int i = 0; i < count; ++i) {
            int fd = handshaken(port);
            _fds.push_back(fd);
            _threads.emplace_back([this, fd, blob] {
                while (!_stop && ::send(fd, blob.data(), blob.size(), MSG_NOSIGNAL) > 0) {
                }
            });
        }
    }
    ~Flooders() {
        _stop = true;
        for (int fd : _fds)
            ::shutdown(fd, SHUT_RDWR);
        for (auto& t : _threads)
            t.join();
        for (int fd : _fds)
            ::close(fd);
    }

private:
    std::atomic<bool> _stop = false;
    std::vector<int> _fds;
    std::vector<std::thread> _threads;
};

// Clients that send faster than the server reads leave the event loop turning: a player
// is served beside them, and a SIGTERM ends the job within seconds.
TEST(RtmpJob, ClientsSendingWithoutPauseLeaveTheLoopTurning) {
    RtmpJob r;
    Flooders flooders(r.port, 2);
    EXPECT_EQ(r.probe(), "h264\naac\n") << r.job.err();
    r.job.signal(SIGTERM);
    auto const status = r.job.wait(10s);
    ASSERT_TRUE(status) << "the job still runs 10 s after SIGTERM";
    EXPECT_EQ(*status, 0) << r.job.err();
}

TEST(RtmpJob, AbuseLeavesThePlayerServed) {
    RtmpJob r("   handshake_timeout 1000\n");
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i)
        idle.push_back(connect_to(r.port));

    int deep = handshaken(r.port);
    std::string nested = std::string{2, 0, 4} + "play" + std::string(1, 0) + std::string(8, 0);
    for (int i = 0; i < 40; ++i)
        nested += std::string{0x0A, 0, 0, 0, 1};
    nested += char(5);
    send_all(deep, message(1, std::string{0, 0, 0x10, 0}, 4) + message(20, nested, nested.size()));
    EXPECT_TRUE(closed_by_server(deep));

    int huge = handshaken(r.port);
    send_all(huge, message(20, std::string(100, 'x'), 0xFFFFFF));
    EXPECT_TRUE(closed_by_server(huge));

    EXPECT_EQ(r.probe(), "h264\naac\n") << r.job.err();
    EXPECT_TRUE(closed_by_server(idle.front())) << "a silent connection outlived its handshake limit";
    for (int fd : idle)
        ::close(fd);
    ::close(deep);
    ::close(huge);
}

// A client whose handshake asks for another RTMP version is refused with a line naming
// the version it sent and its address; a crowd of them is told at most about once a
// second, and players are served all along.
TEST(RtmpJob, AHandshakeOfAnotherVersionIsToldWithTheVersionAndThePeer) {
    RtmpJob r;
    std::string const told = "refused an RTMP handshake of version 6";
    int const first = connect_to(r.port);
    ASSERT_GE(first, 0);
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ASSERT_EQ(::getsockname(first, reinterpret_cast<sockaddr*>(&own), &size), 0);
    send_all(first, std::string(1, char(6)) + std::string(1536, '\x01'));
    EXPECT_TRUE(closed_by_server(first));
    ASSERT_TRUE(r.job.logged(told)) << r.job.err();
    auto const lines = lines_with(r.job.err(), told);
    ASSERT_EQ(lines.size(), 1u) << r.job.err();
    EXPECT_NE(lines[0].find("[ERROR]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("127.0.0.1:" + std::to_string(ntohs(own.sin_port))), std::string::npos) << lines[0];
    ::close(first);

    auto const started = Clock::now();
    for (int i = 0; i < 50; ++i) {
        int const fd = connect_to(r.port);
        ASSERT_GE(fd, 0);
        send_all(fd, std::string(1, char(6)));
        EXPECT_TRUE(closed_by_server(fd));
        ::close(fd);
    }
    EXPECT_EQ(r.probe(), "h264\naac\n") << r.job.err();
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    EXPECT_LE(lines_with(r.job.err(), told).size(), static_cast<size_t>(seconds) + 3) << r.job.err();
}

TEST(RtmpJob, FullApplicationRefusesNewPlayers) {
    RtmpJob r("   max_clients 1\n");
    auto const first = r.dir / "first.flv";
    Child player(
        {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", r.url, "-c", "copy", "-flush_packets", "1", first.string()},
        r.dir.path(), "first");
    EXPECT_TRUE(r.job.until([&] { return fs::exists(first) && fs::file_size(first) > 0; }));
    EXPECT_EQ(r.probe("second"), "");
    EXPECT_TRUE(r.job.logged("application live is full"));
    EXPECT_TRUE(player.running());
    auto const size = fs::file_size(first);
    EXPECT_TRUE(r.job.until([&] { return fs::file_size(first) > size; }));
}

}  // namespace
}  // namespace job_test
