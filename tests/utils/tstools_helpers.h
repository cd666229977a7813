#pragma once
// Helpers for the transport-stream tool tests: packets built byte by byte, temporary
// folders, programs run in a folder with their output caught, and ffmpeg-made streams.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tessaline/scratchdir.hpp"

namespace tstools_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Packet = std::array<std::uint8_t, 188>;

constexpr unsigned kVideoPid = 200;

// Elementary-stream bytes of an IDR access unit as encoders lay it out: access unit
// delimiter, SPS, PPS, then the IDR slice.
inline Bytes idr_access_unit() {
    return {0, 0, 0, 1, 0x09, 0xF0, 0,    0, 0, 1, 0x67, 0x64, 0x00, 0x0D, 0xAC,
            0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
}

inline Bytes non_idr_access_unit() {
    return {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A, 0x21, 0x6C, 0x45};
}

// A PES header for a video stream with the given PTS_DTS_flags (0x80 PTS, 0xC0 both),
// its timestamp bytes and the elementary-stream bytes after it.
inline Bytes pes(std::uint8_t timestamp_flags, const Bytes& es) {
    Bytes out{0, 0, 1, 0xE0, 0, 0, 0x80, timestamp_flags, 0};
    const Bytes pts{0x31, 0x00, 0x05, 0xBF, 0x21};  // 90000
    const Bytes dts{0x11, 0x00, 0x01, 0x00, 0x01};  // 0
    if (timestamp_flags & 0x80)
        out.insert(out.end(), pts.begin(), pts.end());
    if (timestamp_flags & 0x40)
        out.insert(out.end(), dts.begin(), dts.end());
    out[8] = static_cast<std::uint8_t>(out.size() - 9);
    out.insert(out.end(), es.begin(), es.end());
    return out;
}

struct PacketSpec {
    unsigned pid = kVideoPid;
    bool unit_start = true;
    unsigned counter = 0;
    bool has_payload = true;
    int adaptation_length = -1;  // -1: no adaptation field
    std::uint8_t adaptation_flags = 0;
    Bytes payload = {};
};

// One packet; the payload is cut to what fits and the rest filled with 0xFF.
inline Packet make_packet(const PacketSpec& spec) {
    Packet p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = static_cast<std::uint8_t>((spec.unit_start ? 0x40 : 0) | ((spec.pid >> 8) & 0x1F));
    p[2] = static_cast<std::uint8_t>(spec.pid & 0xFF);
    bool adaptation = spec.adaptation_length >= 0;
    p[3] = static_cast<std::uint8_t>((adaptation ? 0x20 : 0) | (spec.has_payload ? 0x10 : 0) | (spec.counter & 0x0F));
    std::size_t offset = 4;
    if (adaptation) {
        p[4] = static_cast<std::uint8_t>(spec.adaptation_length);
        if (spec.adaptation_length > 0)
            p[5] = spec.adaptation_flags;
        offset = std::min<std::size_t>(188, 5 + spec.adaptation_length);
    }
    std::size_t n = std::min(spec.payload.size(), p.size() - offset);
    std::copy_n(spec.payload.begin(), n, p.begin() + offset);
    return p;
}

inline Bytes join(const std::vector<Packet>& packets) {
    Bytes out;
    for (const auto& p : packets)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline std::size_t count_lines_with(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(needle) != std::string::npos;
    return n;
}

// True when a packet starts a PES packet of the PID whose payload holds an IDR slice;
// checked independently of the tools' own parser.
inline bool starts_idr(const std::uint8_t* p, unsigned pid) {
    unsigned packet_pid = (p[1] & 0x1Fu) << 8 | p[2];
    if (p[0] != 0x47 || !(p[1] & 0x40) || packet_pid != pid)
        return false;
    for (std::size_t i = 4; i + 3 < 188; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5)
            return true;
    return false;
}

class TempDir {
public:
    const fs::path& path() const { return _path; }
    fs::path operator/(const std::string& name) const { return _path / name; }

    // Files whose names start with prefix and end in ".ts", in name order.
    std::vector<fs::path> files(const std::string& prefix = "") const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(_path)) {
            std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && entry.path().extension() == ".ts")
                out.push_back(entry.path());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    tessaline_test::ScratchDir _dir{"tstools"};
    fs::path const& _path = _dir.path;
};

// The pieces muxslicer writes: the only files whose names begin with a digit (inputs
// are given other names).
inline std::vector<fs::path> pieces(const TempDir& dir) {
    std::vector<fs::path> out;
    for (const auto& f : dir.files())
        if (std::isdigit(static_cast<unsigned char>(f.filename().string()[0])))
            out.push_back(f);
    return out;
}

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

inline std::string program(const std::string& name) {
    return std::string(TESSALINE_BIN_DIR) + "/" + name;
}

// A child process run in a folder, its standard output and error sent to files there.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& tag)
        : _out(cwd / (tag + ".stdout")), _err(cwd / (tag + ".stderr")) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        _pid = fork();
        if (_pid < 0)
            throw std::runtime_error("fork failed");
        if (_pid == 0) {
            int out = open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Process() {
        if (_pid > 0 && !_status) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void signal(int signum) const { kill(_pid, signum); }

    // The exit status (minus the signal number for a killed process), or nothing when the
    // process is still running at the deadline.
    std::optional<int> wait(std::chrono::milliseconds deadline) {
        wait_until(
            [this] {
                int status = 0;
                if (!_status && waitpid(_pid, &status, WNOHANG) == _pid)
                    _status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return _status.has_value();
            },
            deadline);
        return _status;
    }

    std::string out() const { return read_text(_out); }
    std::string err() const { return read_text(_err); }

private:
    fs::path _out;
    fs::path _err;
    pid_t _pid = -1;
    std::optional<int> _status;
};

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs a program to its end in the folder; a run that outlasts the deadline fails the test.
inline Result run(const std::vector<std::string>& argv, const fs::path& cwd,
                  std::chrono::milliseconds deadline = 120s) {
    Process process(argv, cwd, fs::path(argv[0]).filename().string());
    auto status = process.wait(deadline);
    EXPECT_TRUE(status.has_value()) << argv[0] << " did not end in time";
    return {status.value_or(-1000), process.out(), process.err()};
}

// H.264 video on kVideoPid with an IDR picture every `gop` frames, and AAC audio. Encoder
// SEI units are dropped so that every IDR slice begins in the first packet of its picture.
// With `realtime` the inputs are read at their own pace, as a live source sends them.
inline std::vector<std::string> ffmpeg_stream_args(double seconds, int gop, bool realtime = false) {
    std::vector<std::string> args{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    for (const char* source : {"testsrc=size=160x120:rate=25", "sine=frequency=440:sample_rate=48000"}) {
        if (realtime)
            args.push_back("-re");
        args.insert(args.end(), {"-f", "lavfi", "-i", source});
    }
    args.insert(args.end(), {"-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g",
                             std::to_string(gop), "-bsf:v", "filter_units=remove_types=6", "-c:a", "aac", "-streamid",
                             "0:" + std::to_string(kVideoPid), "-streamid", "1:201"});
    return args;
}

inline fs::path make_stream(const TempDir& dir, const std::string& name, double seconds, int gop) {
    auto args = ffmpeg_stream_args(seconds, gop);
    args.insert(args.end(), {"-f", "mpegts", (dir / name).string()});
    auto result = run(args, dir.path());
    if (result.status != 0)
        throw std::runtime_error("ffmpeg failed: " + result.err);
    return dir / name;
}

// Number of key-frame video packets that ffprobe finds in a file.
inline std::size_t count_key_frames(const TempDir& dir, const fs::path& file) {
    auto result = run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=flags",
                       "-of", "csv=p=0", file.string()},
                      dir.path());
    std::istringstream in(result.out);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        n += !line.empty() && line[0] == 'K';
    return n;
}

}  // namespace tstools_test
