#pragma once

// A live source for the whole-job tests: parts of a transport stream whose pictures carry
// their number, sent one after another to a UDP port of 127.0.0.1 by the ffmpeg program
// in real time, as an upstream encoder (or one encoder after another) sends them; and the
// segments of a live HLS job as a viewer finds them listed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audio_media_helpers.hpp"
#include "media_playlist.hpp"

namespace job_test::live_source {

using codec_jobs::output_of;
using SystemTime = std::chrono::system_clock::time_point;

constexpr int rate = 25;
constexpr int bands = 10;  // picture numbers below 1024

// One part of the source: pictures numbered from first, 320x240 at 25 a second, with a
// tone, in the video codec given; its clock starts ts_offset seconds later than the
// ffmpeg program's muxer starts it.
struct Part {
    std::string codec = "libx264";
    int first = 0;
    int pictures = 0;
    double ts_offset = 0;
};

// Band b from the left is light when bit b of the picture's number is set, dark
// otherwise, in the luma and in both chroma planes (U high and V low for light). The bands
// are drawn on a picture of 20x2 and scaled up by whole pixels: the same pictures as drawn
// at full size, for a small part of the CPU (the drawing evaluates its expression per pixel).
inline void make_part(TempDir const& dir, std::string const& name, Part const& p) {
    std::string const bit =
        "mod(floor((N+" + std::to_string(p.first) + ")/pow(2,floor(X*" + std::to_string(bands) + "/W))),2)";
    std::string const video =
        p.codec == "libx265" ? "-c:v libx265 -x265-params log-level=error:bframes=0" : "-c:v " + p.codec + " -bf 0";
    std::string const offset = p.ts_offset != 0 ? " -output_ts_offset " + std::to_string(p.ts_offset) : "";
    codec_jobs::make_media(dir, name,
                           "-f lavfi -i color=black:size=20x2:rate=" + std::to_string(rate) +
                               ",format=yuv420p,geq=lum='if(" + bit + ",235,16)':cb='if(" + bit + ",200,56)':cr='if(" +
                               bit + ",56,200)',scale=320:240:flags=neighbor -f lavfi -i sine=frequency=440" +
                               ":sample_rate=48000 -frames:v " + std::to_string(p.pictures) + " -t " +
                               std::to_string(static_cast<double>(p.pictures) / rate) + " " + video +
                               " -preset ultrafast -g 25 -c:a aac" + offset + " -f mpegts");
}

// The 90 kHz time of the first picture of a part made by make_part.
inline int64_t first_picture_pts(TempDir const& dir, std::string const& name) {
    return std::stoll(output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts",
                                      "-read_intervals", "%+#1", "-of", "csv=p=0", (dir / name).string()}));
}

// The number each picture of a file carries, the same in every plane; -1 for a picture
// whose planes disagree or whose bands are neither dark nor light. Each picture the file
// holds, once: read at a constant rate, a gap in its times would repeat a picture.
inline std::vector<int> picture_numbers(TempDir const& dir, fs::path const& file) {
    std::string const raw =
        output_of(dir, {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0:v", "-vf",
                        "scale=10:1:flags=area,format=yuv444p", "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
    std::vector<int> numbers;
    for (size_t at = 0; at + 3 * bands <= raw.size(); at += 3 * bands) {
        int number = 0;
        for (int b = 0; b < bands && number >= 0; ++b) {
            auto const sample = [&](int plane) { return static_cast<unsigned char>(raw[at + plane * bands + b]); };
            bool const light = sample(0) > 180;
            bool const clear = (light || sample(0) < 70) && (sample(1) > 150) == light && (sample(2) < 106) == light &&
                               std::abs(sample(1) - 128) > 50 && std::abs(sample(2) - 128) > 50;
            number = clear ? number | (light ? 1 << b : 0) : -1;
        }
        numbers.push_back(number);
    }
    return numbers;
}

// What the ffmpeg program complains of when it decodes every stream of the file.
inline std::string decode_errors(TempDir const& dir, fs::path const& file) {
    static int count = 0;
    Child run({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0", "-f", "null", "-"}, dir.path(),
              "decode-" + std::to_string(++count));
    run.wait(tool_deadline);
    return run.err();
}

// What the ffmpeg program sends of a file: its streams as programme `programme`, its map
// on PID 0x1000 and its streams on PIDs from 0x100 on, each counted from the programme's
// number, as its muxer numbers them.
// The wall-clock times a sender's shell printed with `date +%s%N`, one a line.
inline std::vector<SystemTime> times_printed(std::string const& printed) {
    std::vector<SystemTime> out;
    std::istringstream in(printed);
    for (int64_t ns; in >> ns;)
        out.emplace_back(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
    return out;
}

struct Sent {
    fs::path file;
    int programme = 1;
};

// The ffmpeg program sending files one after another, each in real time, to the port: a
// new sender process for each, as a new upstream encoder starts. Before each it prints
// the wall-clock time in nanoseconds. Its muxer waits at most half a second for a stream
// that has nothing to send (cues are seconds apart), not its default of ten. The last
// sender takes the shell's place, so that stopping the Sender stops what it sends.
class Sender : public Child {
public:
    Sender(TempDir const& dir, std::vector<Sent> const& parts, int port)
        : Child({"sh", "-c", script(parts, port)}, dir.path(), "sender") {}

    // When each file began to be sent, of those that have.
    std::vector<SystemTime> starts() const { return times_printed(out()); }

private:
    static std::string script(std::vector<Sent> const& parts, int port) {
        std::string s = "set -e\n";
        for (auto const& p : parts) {
            int const shift = (p.programme - 1) * 0x100;
            s += std::string("date +%s%N; ") + (&p == &parts.back() ? "exec " : "") +
                 "ffmpeg -hide_banner -loglevel error -nostdin -re -i '" + p.file.string() +
                 "' -map 0 -c copy -max_interleave_delta 500000 -mpegts_service_id " + std::to_string(p.programme) +
                 " -mpegts_pmt_start_pid " + std::to_string(0x1000 + shift) + " -mpegts_start_pid " +
                 std::to_string(0x100 + shift) + " -f mpegts 'udp://127.0.0.1:" + std::to_string(port) +
                 "?pkt_size=1316'\n";
        }
        return s;
    }
};

// The lines of a media playlist: its segment URIs, each with the tags before it.
struct Listed {
    std::string uri;
    std::vector<std::string> tags;
};

inline std::vector<Listed> listed_segments(std::string const& playlist) {
    auto p = media_playlist(playlist);
    std::vector<Listed> out;
    for (size_t i = 0; i < p.uris.size(); ++i)
        out.push_back({std::move(p.uris[i]), std::move(p.tags[i])});
    return out;
}

// Picture numbers as runs ("0-199 201-250 -1"), for a failure's message.
inline std::string runs_of(std::vector<int> const& all) {
    std::ostringstream out;
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j + 1 < all.size() && all[j + 1] == all[j] + 1)
            ++j;
        out << all[i];
        if (j > i)
            out << "-" << all[j];
        out << " ";
        i = j + 1;
    }
    return out.str();
}

// The segments of a live job as a viewer finds them listed, each kept by the test (the
// job deletes those that leave its window) with the time it was first seen and the
// numbers of its pictures.
class Segments {
public:
    struct Seen {
        Listed listed;
        SystemTime written;
        fs::path file;
        std::vector<int> numbers;
    };

    Segments(TempDir const& dir, std::string const& name) : _dir(dir), _name(name) {}

    // Keeps the segments newly listed in playlist; fetch keeps one, by its URI, as a file
    // and tells when it was written.
    template <class Fetch>
    void look(std::string const& playlist, Fetch fetch) {
        for (auto& listed : listed_segments(playlist)) {
            if (!_uris.insert(listed.uri).second)
                continue;
            fs::path const file = _dir / (_name + "-" + std::to_string(_seen.size()) + ".ts");
            std::optional<SystemTime> const written = fetch(listed.uri, file);
            if (!written) {
                ADD_FAILURE() << listed.uri << " was gone before the test kept it";
                continue;
            }
            Seen s{std::move(listed), *written, file, {}};
            s.numbers = picture_numbers(_dir, file);
            _seen.push_back(std::move(s));
        }
    }

    std::vector<Seen> const& seen() const { return _seen; }

    // The numbers of every picture kept, in order.
    std::vector<int> numbers() const {
        std::vector<int> all;
        for (auto const& s : _seen)
            all.insert(all.end(), s.numbers.begin(), s.numbers.end());
        return all;
    }

    // The numbers kept, as runs ("0-199 201-250 -1"), for a failure's message.
    std::string runs() const { return runs_of(numbers()); }

    // The segment whose pictures hold number n.
    std::optional<size_t> holding(int n) const {
        for (size_t i = 0; i < _seen.size(); ++i)
            for (int m : _seen[i].numbers)
                if (m == n)
                    return i;
        return std::nullopt;
    }

private:
    TempDir const& _dir;
    std::string const _name;
    std::set<std::string> _uris;
    std::vector<Seen> _seen;
};

}  // namespace job_test::live_source
