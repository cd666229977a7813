// The RTMP play server in whole jobs: real players (ffprobe, ffmpeg, rtmpdump) and
// abusive raw sockets against a looping H.264/AAC file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "inputs_job_helpers.hpp"

namespace job_test {
namespace {

std::string rtmp_job(std::string const& file, int port, std::string const& extra = "") {
    return "stream {\n main {\n  in {\n   class FileDemuxer\n   uri " + file +
           "\n  }\n  out {\n   class RtmpServer\n   listen 127.0.0.1:" + std::to_string(port) +
           "\n   application live\n" + extra + "  }\n }\n}\n";
}

using MediaMaker = std::function<std::string(TempDir const&)>;

// Ten seconds of low-rate H.264 (80 kb/s in slices of at most 500 bytes, so that many
// NAL units are 256 to 511 bytes long, whose 4-byte lengths begin 00 00 01) and AAC, in
// the container the file name's extension selects; long enough that a test's players
// are done before the source loops.
MediaMaker small_slices(std::string const& name) {
    return [name](TempDir const& dir) {
        std::string const out = (dir / name).string();
        EXPECT_TRUE(ffmpeg(dir,
                           "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 10 "
                           "-c:v libx264 -b:v 80k -x264-params slice-max-size=500 -g 25 -c:a aac -b:a 64k " +
                               out));
        return out;
    };
}

// A running job serving a looping file (by default 2 seconds of H.264 and AAC in
// MPEG-TS) on a free port.
struct RtmpJob {
    explicit RtmpJob(
        std::string const& extra = "", MediaMaker const& media = [](TempDir const& d) { return av_file(d, 2); })
        : port(unused_port()),
          url("rtmp://127.0.0.1:" + std::to_string(port) + "/live/x"),
          job(dir, rtmp_job(media(dir), port, extra), {"--log", "rtmpserver=VERBOSE"}) {
        EXPECT_TRUE(job.logged("factory running at")) << job.err();
    }

    // What ffmpeg reports at its error level while it decodes three seconds of the
    // stream: nothing when every picture and frame decodes.
    std::string decode_errors(std::string const& name) {
        Child p(
            {"ffmpeg", "-v", "error", "-nostdin", "-rw_timeout", "10000000", "-i", url, "-t", "3", "-f", "null", "-"},
            dir.path(), name);
        p.wait();
        return p.err();
    }

    // The same for a file.
    std::string decode_errors(fs::path const& file, std::string const& name) {
        Child p({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-f", "null", "-"}, dir.path(), name);
        p.wait();
        return p.err();
    }

    // Records the stream with rtmpdump into a file, until stopped.
    Child rtmpdump(fs::path const& file) {
        return Child({"rtmpdump", "-q", "--live", "-r", url, "-o", file.string()}, dir.path(), "rtmpdump");
    }

    std::string probe(std::string const& name = "probe") {
        Child p({"ffprobe", "-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream=codec_name", "-of",
                 "csv=p=0", url},
                dir.path(), name);
        p.wait();
        return p.out();
    }

    // Frames of each stream of a recorded file, as "codec:count" lines.
    std::string frames(fs::path const& file) {
        Child p({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,nb_read_frames", "-of",
                 "csv=p=0", file.string()},
                dir.path(), "count");
        p.wait();
        return p.out();
    }

    TempDir dir;
    int port;
    std::string url;
    Tessaline job;
};

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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
        if (::poll(&p, 1, 10000) <= 0)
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
    EXPECT_TRUE(wait_for([&] { return fs::exists(dump) && fs::file_size(dump) > 20000; }));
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
    EXPECT_TRUE(wait_for([&] { return fs::exists(dump) && fs::file_size(dump) > 40000; }));
    recorder.signal(SIGINT);
    recorder.wait();
    // rtmpdump stops in the middle of a tag: only what it wrote whole is decoded.
    auto const whole = r.dir / "whole.flv";
    EXPECT_TRUE(ffmpeg(r.dir, "-v quiet -i " + dump.string() + " -c copy " + whole.string()));
    EXPECT_EQ(r.decode_errors(whole, "dumped"), "");
}

INSTANTIATE_TEST_SUITE_P(Containers, RtmpJobSource, ::testing::Values("mp4", "mkv", "flv", "ts"),
                         [](auto const& info) { return std::string(info.param); });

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

TEST(RtmpJob, FullApplicationRefusesNewPlayers) {
    RtmpJob r("   max_clients 1\n");
    auto const first = r.dir / "first.flv";
    Child player(
        {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", r.url, "-c", "copy", "-flush_packets", "1", first.string()},
        r.dir.path(), "first");
    EXPECT_TRUE(wait_for([&] { return fs::exists(first) && fs::file_size(first) > 0; }));
    EXPECT_EQ(r.probe("second"), "");
    EXPECT_TRUE(r.job.logged("application live is full"));
    EXPECT_TRUE(player.running());
    auto const size = fs::file_size(first);
    EXPECT_TRUE(wait_for([&] { return fs::file_size(first) > size; }));
}

}  // namespace
}  // namespace job_test
