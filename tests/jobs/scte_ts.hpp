#pragma once

// Transport streams with an SCTE-35 PID for the ad-signalling jobs: a file made by ffmpeg
// gets a "CUEI" programme, a splice PID in its map, and splice sections at chosen places.

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio_media_helpers.hpp"
#include "job_helpers.hpp"
#include "scte/splice_info_section.hpp"
#include "utility/strings.hpp"

namespace job_test::scte_ts {

constexpr size_t packet_size = 188;
constexpr uint16_t splice_pid = 0x1f0;

// The CRC of MPEG-2 sections.
inline uint32_t crc32(uint8_t const* p, size_t n) {
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b)
            crc = crc & 0x80000000 ? (crc << 1) ^ 0x04c11db7 : crc << 1;
    }
    return crc;
}

inline uint16_t pid_of(uint8_t const* pkt) {
    return static_cast<uint16_t>((pkt[1] & 0x1f) << 8 | pkt[2]);
}

// One packet of the splice PID carrying a whole section.
inline std::string section_packet(std::string const& section, uint8_t& continuity) {
    if (section.size() + 5 > packet_size)
        throw std::runtime_error("section too long for one packet");
    std::string pkt(packet_size, '\xff');
    pkt[0] = 0x47;
    pkt[1] = static_cast<char>(0x40 | splice_pid >> 8);
    pkt[2] = static_cast<char>(splice_pid & 0xff);
    pkt[3] = static_cast<char>(0x10 | (continuity++ & 0x0f));
    pkt[4] = 0;
    pkt.replace(5, section.size(), section);
    return pkt;
}

// The programme map with a "CUEI" registration and the splice PID (stream type 0x86).
inline std::string with_splice_pid(std::string pkt) {
    auto* p = reinterpret_cast<uint8_t*>(pkt.data());
    size_t const start = 5 + p[4];
    uint8_t const* s = p + start;
    size_t const length = static_cast<size_t>((s[1] & 0x0f) << 8 | s[2]);
    size_t const info = static_cast<size_t>((s[10] & 0x0f) << 8 | s[11]);
    std::string section(reinterpret_cast<char const*>(s), 3 + length - 4);
    std::string const registration{'\x05', '\x04', 'C', 'U', 'E', 'I'};
    std::string const entry{'\x86', static_cast<char>(0xe0 | splice_pid >> 8), static_cast<char>(splice_pid & 0xff),
                            '\xf0', '\x00'};
    section.insert(12 + info, registration);
    section += entry;
    size_t const new_length = section.size() - 3 + 4;
    size_t const new_info = info + registration.size();
    section[1] = static_cast<char>((s[1] & 0xf0) | new_length >> 8);
    section[2] = static_cast<char>(new_length & 0xff);
    section[10] = static_cast<char>((s[10] & 0xf0) | new_info >> 8);
    section[11] = static_cast<char>(new_info & 0xff);
    uint32_t const crc = crc32(reinterpret_cast<uint8_t const*>(section.data()), section.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        section += static_cast<char>(crc >> shift & 0xff);
    if (start + section.size() > packet_size)
        throw std::runtime_error("programme map too long for one packet");
    std::string out = pkt.substr(0, start);
    out += section;
    out.resize(packet_size, '\xff');
    return out;
}

// A splice_insert of event id at pts (90 kHz): a cue-out whose break returns by itself
// after duration (90 kHz), or a cue-in.
inline std::string splice_insert(bool out, uint64_t pts, uint32_t id, uint64_t duration = 0) {
    // A cue-out with a break duration and its return, as broadcast encoders send them.
    std::string const base = ext::base64::decode(out ? "/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA=="
                                                     : "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=");
    scte_35::SpliceInfoSection s(reinterpret_cast<uint8_t const*>(base.data()), base.size());
    if (auto const error = s.decode())
        throw std::runtime_error(*error);
    s.set_pts(pts);
    s.splice_insert().set_splice_event_id(id);
    if (out) {
        s.set_auto_return(true);
        s.set_duration(duration);
    }
    s.encode();
    auto const& bytes = s.data();
    return std::string(bytes.begin(), bytes.end());
}

// The same splice_insert made by the splicegen program (what a user runs to make cues):
// a cue-out of event id at pts (90 kHz) whose break lasts duration, or a cue-in.
inline std::string splicegen(TempDir const& dir, bool out, int64_t pts, uint32_t id, int64_t duration = 0) {
    std::vector<std::string> argv{TESSALINE_BIN_DIR "/splicegen",
                                  "-H",
                                  "-t",
                                  out ? "out" : "in",
                                  "-p",
                                  std::to_string(pts),
                                  "-e",
                                  std::to_string(id)};
    if (out)
        argv.insert(argv.end(), {"-d", std::to_string(duration)});
    std::string const printed = codec_jobs::output_of(dir, argv);
    auto const at = printed.rfind("0x");
    EXPECT_NE(at, std::string::npos) << printed;
    std::string bytes;
    for (size_t i = at + 2; at != std::string::npos && i + 1 < printed.size() && std::isxdigit(printed[i]); i += 2)
        bytes += static_cast<char>(std::stoi(printed.substr(i, 2), nullptr, 16));
    return bytes;
}

// Copies the transport stream in to out with the splice PID in every programme map and
// each section placed after the packet of that index (counted in the input).
inline void add_splices(fs::path const& in, fs::path const& out, std::vector<std::pair<size_t, std::string>> sections) {
    std::string const ts = read_file(in);
    if (ts.size() % packet_size != 0)
        throw std::runtime_error("not a transport stream of 188-byte packets");
    uint16_t pmt_pid = 0xffff;
    uint8_t continuity = 0;
    std::string result;
    for (size_t i = 0; i * packet_size < ts.size(); ++i) {
        std::string pkt = ts.substr(i * packet_size, packet_size);
        auto const* p = reinterpret_cast<uint8_t const*>(pkt.data());
        bool const unit_start = p[1] & 0x40;
        if (pid_of(p) == 0 && unit_start)
            pmt_pid = static_cast<uint16_t>((p[5 + p[4] + 10] & 0x1f) << 8 | p[5 + p[4] + 11]);
        else if (pid_of(p) == pmt_pid && unit_start)
            pkt = with_splice_pid(std::move(pkt));
        result += pkt;
        for (auto const& [after, section] : sections)
            if (after == i)
                result += section_packet(section, continuity);
    }
    write_file(out, result);
}

// Where the payload of a transport packet starts, past its adaptation field; nothing
// when it carries none.
inline std::optional<size_t> payload_start(uint8_t const* pkt) {
    uint8_t const control = pkt[3] >> 4 & 0x3;
    if (!(control & 0x1))
        return std::nullopt;
    size_t const at = control & 0x2 ? 5 + size_t{pkt[4]} : 4;
    return at < packet_size ? std::optional<size_t>(at) : std::nullopt;
}

// The SCTE-35 sections of a transport stream, in order: those of every PID that a
// programme map declares with stream type 0x86, gathered across packets, and those that
// FFmpeg's muxer sends as the payload of private data PES packets (stream type 0x06).
inline std::vector<std::string> sections_in(std::string const& ts) {
    std::set<uint16_t> pmt_pids;
    std::map<uint16_t, bool> splice_pids;  // true: in PES packets
    std::map<uint16_t, std::string> pending;
    std::vector<std::string> sections;
    auto const take = [&](std::string& unit) {
        if (unit.size() >= 3 && static_cast<uint8_t>(unit[0]) == 0xfc) {
            size_t const whole = 3 + ((static_cast<uint8_t>(unit[1]) & 0x0f) << 8 | static_cast<uint8_t>(unit[2]));
            if (unit.size() >= whole)
                sections.push_back(unit.substr(0, whole));
        }
        unit.clear();
    };
    for (size_t at = 0; at + packet_size <= ts.size(); at += packet_size) {
        auto const* p = reinterpret_cast<uint8_t const*>(ts.data() + at);
        auto const start = payload_start(p);
        if (p[0] != 0x47 || !start)
            continue;
        uint16_t const pid = pid_of(p);
        bool const unit_start = p[1] & 0x40;
        uint8_t const* payload = p + *start;
        size_t size = packet_size - *start;
        auto const splice = splice_pids.find(pid);
        if (splice != splice_pids.end()) {
            auto& unit = pending[pid];
            if (unit_start) {
                take(unit);
                // A PES header, or the pointer field of a section.
                size_t const skip =
                    splice->second ? (size >= 9 ? 9 + size_t{payload[8]} : size) : 1 + size_t{payload[0]};
                if (skip >= size)
                    continue;
                unit.assign(reinterpret_cast<char const*>(payload + skip), size - skip);
            } else if (!unit.empty()) {
                unit.append(reinterpret_cast<char const*>(payload), size);
            }
            continue;
        }
        if (!unit_start || (pid != 0 && !pmt_pids.contains(pid)))
            continue;
        size_t const pointer = size_t{payload[0]} + 1;
        if (pointer + 12 > size)
            continue;
        payload += pointer;
        size -= pointer;
        size_t const length = std::min<size_t>(size, 3 + ((payload[1] & 0x0f) << 8 | payload[2]));
        if (pid == 0) {
            for (size_t i = 8; i + 4 + 4 <= length; i += 4)
                if ((payload[i] << 8 | payload[i + 1]) != 0)
                    pmt_pids.insert(static_cast<uint16_t>((payload[i + 2] & 0x1f) << 8 | payload[i + 3]));
            continue;
        }
        size_t i = 12 + ((payload[10] & 0x0f) << 8 | payload[11]);
        for (; i + 5 + 4 <= length; i += 5 + ((payload[i + 3] & 0x0f) << 8 | payload[i + 4]))
            if (payload[i] == 0x86 || payload[i] == 0x06)
                splice_pids.emplace(static_cast<uint16_t>((payload[i + 1] & 0x1f) << 8 | payload[i + 2]),
                                    payload[i] == 0x06);
    }
    for (auto& [pid, unit] : pending)
        take(unit);
    return sections;
}

// The time a section names: its splice time plus its pts_adjustment, on 33 bits (90 kHz);
// nothing for a section that does not decode or names no time.
inline std::optional<int64_t> named_time(std::string const& section) {
    scte_35::SpliceInfoSection s(reinterpret_cast<uint8_t const*>(section.data()), section.size());
    if (s.decode())
        return std::nullopt;
    scte_35::SpliceTime const* t = nullptr;
    if (s.splice_command_type() == scte_35::SPLICE_INSERT)
        t = &s.splice_insert().splice_time();
    else if (s.splice_command_type() == scte_35::TIME_SIGNAL)
        t = &s.time_signal().splice_time();
    if (!t || !t->time_specified_flag())
        return std::nullopt;
    return static_cast<int64_t>((t->pts_time() + s.pts_adjustment()) & ((uint64_t{1} << 33) - 1));
}

// The pts (90 kHz) of the video key frames of a media file, as ffprobe reads them.
inline std::vector<int64_t> key_frame_times(TempDir const& dir, fs::path const& file) {
    std::istringstream lines(
        codec_jobs::output_of(dir, {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "packet=pts,flags", "-of", "csv=p=0", file.string()}));
    std::vector<int64_t> times;
    for (std::string line; std::getline(lines, line);)
        if (auto const comma = line.find(','); comma != std::string::npos && line.find('K', comma) != std::string::npos)
            times.push_back(std::stoll(line.substr(0, comma)));
    return times;
}

}  // namespace job_test::scte_ts
