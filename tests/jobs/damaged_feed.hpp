#pragma once

// A damaged live feed for the whole-job tests: a real MPEG transport stream (a file the
// test made with ffmpeg) sent in real time over UDP to a port of 127.0.0.1, in which
// stretches of damage alternate with clean input, the damage drawn from a seeded
// generator.
//
// Use:
//     damaged_feed::Plan plan;
//     plan.damage = {Damage::relabelled_pmt};   // the kinds, one a damaged stretch, in turn
//     plan.clean = 4s;                          // the stretches, in feed time
//     plan.damaged = 3s;
//     plan.seed = 7;
//     DamagedFeed feed(file, port, plan);       // sends until destroyed (or the file's end)
//     job.until([&] { return feed.damaged_stretches_ended() >= 3; }, ...);
//
// Damage kinds (damage applies to the packets of a damaged stretch only; a clean stretch
// is the file's bytes unchanged):
//   bit_flips          a packet in ten gets one to eight bits flipped (its sync byte kept)
//   pes_headers        every packet that starts a PES packet gets bytes of the PES header
//                      (start code, stream id, length, flags, timestamps) overwritten
//   moved_pids         an elementary-stream packet in five is moved to another PID: the
//                      other elementary stream's, or any
//   swapped_pids       the first video and the first audio PID trade places
//   nonsense_psi       every PAT and PMT packet is replaced: half of them by garbage after
//                      the header, half by a section of random content with a valid CRC
//   relabelled_pmt     the PMT gives the relabelled PID (default: the first audio PID)
//                      the stream type relabel_type (default 0x03, MPEG audio) in every
//                      other second of the stretch, with its version and CRC made anew
//                      (and, with relabelled_marked, its packets flagged as damaged)
//   truncated_packets  a packet in twenty is cut short; what follows comes right after it
//   garbage_bursts     now and then a burst of 1 to 20 packets' worth of random bytes,
//                      half of the bursts shaped as transport packets of random PIDs
//   adaptation_fields  a packet in ten gets an adaptation field of random length and flags
//   continuity         a packet in five gets a random continuity counter
//   all                each of the above on every packet, at once
//   absent_audio       every packet of the first audio PID is left out (the PMT still
//                      lists it): the stream stops while the others go on
//   absent_video       the same of the first video PID
//
// The transport stream is read once: its first PAT and PMT and the PIDs and stream types
// the PMT lists (each section taken to fit in one packet, as ffmpeg writes them). Pacing
// follows the PCRs; played in a loop, the file starts again as it is, as a playout server
// loops. What is sent is the same for the same file, plan and seed, whatever the load of
// the machine: FeedScript makes it without sockets or clocks, DamagedFeed sends it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "job_helpers.hpp"
#include "scte_ts.hpp"

namespace job_test::damaged_feed {

enum class Damage {
    bit_flips,
    pes_headers,
    moved_pids,
    swapped_pids,
    nonsense_psi,
    relabelled_pmt,
    truncated_packets,
    garbage_bursts,
    adaptation_fields,
    continuity,
    all,
    // Not part of all: a stream that stops is no damage of its packets.
    absent_audio,
    absent_video,
};

inline char const* name_of(Damage d) {
    static char const* const names[] = {
        "bit_flips",         "pes_headers",    "moved_pids",        "swapped_pids", "nonsense_psi", "relabelled_pmt",
        "truncated_packets", "garbage_bursts", "adaptation_fields", "continuity",   "all",          "absent_audio",
        "absent_video"};
    return names[static_cast<int>(d)];
}

struct Plan {
    // The kinds of damage, one for each damaged stretch, in turn.
    std::vector<Damage> damage{Damage::all};
    Clock::duration clean = std::chrono::seconds(20);
    Clock::duration damaged = std::chrono::seconds(12);
    // A damaged stretch first: a receiver started before the feed meets damage first.
    bool damaged_first = false;
    uint32_t seed = 1;
    // Played again from its start when the file ends.
    bool loop = true;
    // For relabelled_pmt: the PID (0: the first audio PID) and the stream type it gets.
    uint16_t relabelled_pid = 0;
    uint8_t relabel_type = 0x03;
    // For relabelled_pmt: the relabelled map's packets carry the transport error
    // indicator, as a link that flags its damage marks them; the section's CRC holds.
    bool relabelled_marked = false;
};

// What the transport stream holds, as its first PAT and PMT list it.
struct Layout {
    uint16_t program = 0;
    uint16_t pmt_pid = 0;
    uint16_t pcr_pid = 0x1fff;
    // Elementary-stream PIDs and their stream types, in the PMT's order.
    std::vector<std::pair<uint16_t, uint8_t>> streams;

    std::optional<uint16_t> first_of(std::initializer_list<uint8_t> types) const {
        for (auto const& [pid, type] : streams)
            for (uint8_t t : types)
                if (type == t)
                    return pid;
        return std::nullopt;
    }
    std::optional<uint16_t> video() const { return first_of({0x01, 0x02, 0x1b, 0x24}); }
    std::optional<uint16_t> audio() const { return first_of({0x03, 0x04, 0x0f, 0x11, 0x81}); }
    bool is_stream(uint16_t pid) const {
        for (auto const& s : streams)
            if (s.first == pid)
                return true;
        return false;
    }
};

// Reading and writing transport packets of 188 bytes held in strings.
namespace ts {

constexpr size_t packet_size = scte_ts::packet_size;

inline uint16_t pid_of(std::string const& pkt) {
    return scte_ts::pid_of(reinterpret_cast<uint8_t const*>(pkt.data()));
}

inline void set_pid(std::string& pkt, uint16_t pid) {
    pkt[1] = static_cast<char>((pkt[1] & 0xe0) | (pid >> 8 & 0x1f));
    pkt[2] = static_cast<char>(pid & 0xff);
}

inline bool starts_unit(std::string const& pkt) {
    return (pkt[1] & 0x40) != 0;
}

// Where the payload begins, or nothing for a packet without one.
inline std::optional<size_t> payload_at(std::string const& pkt) {
    int const control = (static_cast<uint8_t>(pkt[3]) >> 4) & 3;
    size_t at = 4;
    if (control & 2)
        at += 1 + static_cast<uint8_t>(pkt[4]);
    if (!(control & 1) || at >= packet_size)
        return std::nullopt;
    return at;
}

// The PCR of the packet in seconds, if it carries one.
inline std::optional<double> pcr_of(std::string const& pkt) {
    auto const* p = reinterpret_cast<uint8_t const*>(pkt.data());
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
        return std::nullopt;
    uint64_t const base =
        uint64_t{p[6]} << 25 | uint64_t{p[7]} << 17 | uint64_t{p[8]} << 9 | uint64_t{p[9]} << 1 | uint64_t{p[10]} >> 7;
    return static_cast<double>(base) / 90000.0;
}

// The section a packet starts (table id first), as far as the packet holds it.
inline std::optional<std::string> section_of(std::string const& pkt) {
    auto const at = payload_at(pkt);
    if (!at || !starts_unit(pkt))
        return std::nullopt;
    size_t const start = *at + 1 + static_cast<uint8_t>(pkt[*at]);
    if (start + 3 > packet_size)
        return std::nullopt;
    size_t const length = (static_cast<uint8_t>(pkt[start + 1]) & 0x0f) << 8 | static_cast<uint8_t>(pkt[start + 2]);
    return pkt.substr(start, std::min(3 + length, packet_size - start));
}

// The section (without its CRC) given its CRC, in a packet of the PID that starts it.
inline std::string psi_packet(uint16_t pid, uint8_t continuity, std::string section) {
    uint32_t const crc = scte_ts::crc32(reinterpret_cast<uint8_t const*>(section.data()), section.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        section += static_cast<char>(crc >> shift & 0xff);
    std::string pkt(packet_size, '\xff');
    pkt[0] = 0x47;
    // No error or priority bits: a unit start and the PID.
    pkt[1] = 0x40;
    set_pid(pkt, pid);
    pkt[3] = static_cast<char>(0x10 | (continuity & 0x0f));
    pkt[4] = 0;
    pkt.replace(5, std::min(section.size(), packet_size - 5), section.substr(0, packet_size - 5));
    return pkt;
}

inline Layout layout_of(std::vector<std::string> const& packets) {
    Layout l;
    for (auto const& pkt : packets) {
        auto const s = section_of(pkt);
        if (!s || s->size() < 16)
            continue;
        auto const b = [&](size_t i) { return static_cast<uint8_t>((*s)[i]); };
        if (pid_of(pkt) == 0 && b(0) == 0x00 && l.pmt_pid == 0) {
            for (size_t i = 8; i + 8 <= s->size(); i += 4)
                if (auto const program = static_cast<uint16_t>(b(i) << 8 | b(i + 1)); program != 0) {
                    l.program = program;
                    l.pmt_pid = static_cast<uint16_t>((b(i + 2) & 0x1f) << 8 | b(i + 3));
                    break;
                }
        } else if (l.pmt_pid != 0 && pid_of(pkt) == l.pmt_pid && b(0) == 0x02) {
            l.pcr_pid = static_cast<uint16_t>((b(8) & 0x1f) << 8 | b(9));
            size_t at = 12 + ((b(10) & 0x0f) << 8 | b(11));
            while (at + 5 + 4 <= s->size()) {
                l.streams.emplace_back(static_cast<uint16_t>((b(at + 1) & 0x1f) << 8 | b(at + 2)), b(at));
                at += 5 + ((b(at + 3) & 0x0f) << 8 | b(at + 4));
            }
            return l;
        }
    }
    throw std::runtime_error("the transport stream lists no programme");
}

}  // namespace ts

// What the feed sends and when, made without sockets or clocks: the same for the same
// transport stream, plan and seed.
class FeedScript {
public:
    struct Datagram {
        // When it is due, in seconds from the start of the feed.
        double at_s;
        std::string bytes;
        // The damaged stretch it belongs to, counted from 0; nothing in a clean stretch.
        std::optional<int> damaged;
    };

    // At most this many transport packets a datagram, as ffmpeg's UDP output sends them.
    static constexpr size_t packets_per_datagram = 7;

    FeedScript(std::string const& transport_stream, Plan plan) : _plan(std::move(plan)), _rng(_plan.seed) {
        if (_plan.damage.empty())
            throw std::invalid_argument("a plan without damage");
        for (size_t at = 0; at + ts::packet_size <= transport_stream.size(); at += ts::packet_size)
            _packets.push_back(transport_stream.substr(at, ts::packet_size));
        _layout = ts::layout_of(_packets);
        std::optional<double> first;
        double last = 0;
        for (auto const& pkt : _packets) {
            if (auto const pcr = ts::pcr_of(pkt); pcr && ts::pid_of(pkt) == _layout.pcr_pid) {
                first = first.value_or(*pcr);
                last = *pcr - *first;
            }
            _times.push_back(last);
        }
        // A pass lasts until the next PCR would have come.
        _duration = last + 0.04;
        if (_plan.relabelled_pid == 0)
            _plan.relabelled_pid = _layout.audio().value_or(0);
    }

    Layout const& layout() const { return _layout; }
    // One pass of the file, in seconds.
    double duration() const { return _duration; }
    // Where a damaged stretch (counted from 0) begins and ends, in seconds of feed time.
    std::pair<double, double> damaged_span(int stretch) const {
        return {start_of(stretch), start_of(stretch) + seconds(_plan.damaged)};
    }

    // The next datagram; nothing at the end of a file not played in a loop.
    std::optional<Datagram> next() {
        // A datagram whose packets were all left out is not sent.
        for (;;) {
            auto d = next_datagram();
            if (!d || !d->bytes.empty())
                return d;
        }
    }

private:
    // The next datagram, empty when its packets were all left out; nothing at the end of
    // a file not played in a loop.
    std::optional<Datagram> next_datagram() {
        Datagram d{0, {}, std::nullopt};
        bool sent_any = false;
        for (size_t n = 0; n < packets_per_datagram; ++n) {
            if (_index == _packets.size()) {
                if (!_plan.loop)
                    break;
                _index = 0;
                _pass_start += _duration;
            }
            double const t = _pass_start + _times[_index];
            auto const stretch = damaged_stretch_at(t);
            // A datagram holds the packets of one stretch.
            if (n > 0 && stretch != d.damaged)
                break;
            if (n == 0)
                d = {t, {}, stretch};
            std::string const& pkt = _packets[_index++];
            d.bytes += stretch ? damage(kind_of(*stretch), pkt, t - start_of(*stretch)) : pkt;
            sent_any = true;
        }
        if (!sent_any)
            return std::nullopt;
        return d;
    }

    double cycle_s() const { return seconds(_plan.clean) + seconds(_plan.damaged); }
    double lead_s() const { return _plan.damaged_first ? seconds(_plan.clean) : 0; }

    // Each cycle is a clean stretch, then a damaged one; damaged_first starts the feed
    // at the damaged stretch of the first cycle.
    std::optional<int> damaged_stretch_at(double t) const {
        double const shifted = t + lead_s();
        auto const cycle = static_cast<int>(shifted / cycle_s());
        if (shifted - cycle * cycle_s() < seconds(_plan.clean))
            return std::nullopt;
        return cycle;
    }

    double start_of(int stretch) const { return stretch * cycle_s() + seconds(_plan.clean) - lead_s(); }
    Damage kind_of(int stretch) const { return _plan.damage[static_cast<size_t>(stretch) % _plan.damage.size()]; }

    static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    bool one_in(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(_rng) == 0; }
    unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(_rng); }
    char random_byte() { return static_cast<char>(below(256)); }

    // The bytes that stand for one packet of a damaged stretch, in_s into the stretch.
    std::string damage(Damage kind, std::string pkt, double in_s) {
        if (kind == Damage::all) {
            for (int k = 0; k < static_cast<int>(Damage::all); ++k) {
                pkt = damage(static_cast<Damage>(k), pkt, in_s);
                // A packet cut short, or followed by garbage, takes no more damage.
                if (pkt.size() != ts::packet_size)
                    break;
            }
            return pkt;
        }
        uint16_t const pid = ts::pid_of(pkt);
        switch (kind) {
            case Damage::bit_flips:
                if (one_in(10))
                    for (unsigned n = 1 + below(8); n > 0; --n)
                        pkt[1 + below(ts::packet_size - 1)] ^= static_cast<char>(1u << below(8));
                break;
            case Damage::pes_headers:
                if (auto const at = ts::payload_at(pkt); at && ts::starts_unit(pkt) && _layout.is_stream(pid))
                    for (unsigned n = 1 + below(4); n > 0; --n)
                        if (size_t const i = *at + below(19); i < ts::packet_size)
                            pkt[i] = random_byte();
                break;
            case Damage::moved_pids:
                if (_layout.is_stream(pid) && one_in(5))
                    ts::set_pid(pkt, one_in(2) ? other_stream(pid) : static_cast<uint16_t>(below(0x1fff)));
                break;
            case Damage::swapped_pids:
                if (auto const v = _layout.video(), a = _layout.audio(); v && a && (pid == *v || pid == *a))
                    ts::set_pid(pkt, pid == *v ? *a : *v);
                break;
            case Damage::nonsense_psi:
                if (pid == 0 || pid == _layout.pmt_pid)
                    return nonsense_psi(pkt, pid);
                break;
            case Damage::relabelled_pmt:
                if (pid == _layout.pmt_pid && static_cast<int>(in_s) % 2 == 0)
                    return relabelled(pkt);
                break;
            case Damage::truncated_packets:
                if (one_in(20))
                    pkt.resize(1 + below(ts::packet_size - 1));
                break;
            case Damage::garbage_bursts:
                if (one_in(60))
                    return pkt + garbage(1 + below(20));
                break;
            case Damage::adaptation_fields:
                if (one_in(10)) {
                    pkt[3] = static_cast<char>((pkt[3] & 0xcf) | (one_in(2) ? 0x20 : 0x30));
                    pkt[4] = random_byte();
                    pkt[5] = random_byte();
                }
                break;
            case Damage::continuity:
                if (one_in(5))
                    pkt[3] = static_cast<char>((pkt[3] & 0xf0) | below(16));
                break;
            case Damage::absent_audio:
                if (pid == _layout.audio())
                    return {};
                break;
            case Damage::absent_video:
                if (pid == _layout.video())
                    return {};
                break;
            case Damage::all:
                break;
        }
        return pkt;
    }

    uint16_t other_stream(uint16_t pid) {
        for (auto const& s : _layout.streams)
            if (s.first != pid)
                return s.first;
        return static_cast<uint16_t>(below(0x1fff));
    }

    std::string garbage(unsigned packets) {
        std::string out(packets * ts::packet_size, '\0');
        for (auto& c : out)
            c = random_byte();
        if (one_in(2))
            for (size_t at = 0; at < out.size(); at += ts::packet_size)
                out[at] = 0x47;
        return out;
    }

    std::string nonsense_psi(std::string pkt, uint16_t pid) {
        auto const continuity = static_cast<uint8_t>(pkt[3] & 0x0f);
        if (one_in(2)) {
            for (size_t i = 4; i < ts::packet_size; ++i)
                pkt[i] = random_byte();
            return pkt;
        }
        std::string s;
        auto const put16 = [&](unsigned v) {
            s += static_cast<char>(v >> 8 & 0xff);
            s += static_cast<char>(v & 0xff);
        };
        auto const header = [&](char table, unsigned id) {
            s = {table, '\0', '\0'};
            put16(id);
            s += static_cast<char>(0xc1 | below(32) << 1);
            s += {'\0', '\0'};
        };
        if (pid == 0) {
            header('\x00', below(0x10000));
            for (unsigned n = 1 + below(3); n > 0; --n) {
                put16(below(0x10000));
                put16(0xe000 | below(0x2000));
            }
        } else {
            static uint8_t const types[] = {0x01, 0x02, 0x03, 0x04, 0x06, 0x0f, 0x11, 0x1b, 0x24, 0x86};
            header('\x02', _layout.program);
            put16(0xe000 | below(0x2000));
            put16(0xf000);
            for (unsigned n = 1 + below(4); n > 0; --n) {
                s += static_cast<char>(one_in(4) ? below(256) : types[below(sizeof types)]);
                bool const known = one_in(2) && !_layout.streams.empty();
                put16(0xe000 | (known ? _layout.streams[below(static_cast<unsigned>(_layout.streams.size()))].first
                                      : below(0x2000)));
                put16(0xf000);
            }
        }
        set_length(s);
        return ts::psi_packet(pid, continuity, s);
    }

    // The PMT with the relabelled PID's stream type changed, under a version of its own.
    std::string relabelled(std::string const& pkt) const {
        auto const section = ts::section_of(pkt);
        if (!section || section->size() < 16 || (*section)[0] != 0x02)
            return pkt;
        std::string s = section->substr(0, section->size() - 4);
        auto const b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
        s[5] = static_cast<char>((b(5) & 0xc1) | (((b(5) >> 1) + 1) & 0x1f) << 1);
        for (size_t at = 12 + ((b(10) & 0x0f) << 8 | b(11)); at + 5 <= s.size();
             at += 5 + ((b(at + 3) & 0x0f) << 8 | b(at + 4)))
            if (((b(at + 1) & 0x1f) << 8 | b(at + 2)) == _plan.relabelled_pid)
                s[at] = static_cast<char>(_plan.relabel_type);
        auto out = ts::psi_packet(ts::pid_of(pkt), static_cast<uint8_t>(pkt[3] & 0x0f), s);
        if (_plan.relabelled_marked)
            out[1] = static_cast<char>(out[1] | 0x80);
        return out;
    }

    // The length field of a section not yet given its CRC.
    static void set_length(std::string& s) {
        size_t const length = s.size() - 3 + 4;
        s[1] = static_cast<char>(0xb0 | (length >> 8 & 0x0f));
        s[2] = static_cast<char>(length & 0xff);
    }

    Plan _plan;
    std::mt19937 _rng;
    std::vector<std::string> _packets;
    // The feed time of each packet within a pass: that of the last PCR before it.
    std::vector<double> _times;
    Layout _layout;
    double _duration = 0;
    size_t _index = 0;
    double _pass_start = 0;
};

// Sends a FeedScript to a UDP port of 127.0.0.1, each datagram at its time, from its
// construction until it is destroyed or a file not looped has been sent.
class DamagedFeed {
public:
    DamagedFeed(fs::path const& file, int port, Plan plan) : _script(read_file(file), std::move(plan)) {
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_fd == -1)
            throw std::runtime_error("no UDP socket for the feed");
        _to.sin_family = AF_INET;
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _to.sin_port = htons(static_cast<uint16_t>(port));
        _thread = std::thread([this] { run(); });
    }
    DamagedFeed(DamagedFeed const&) = delete;
    DamagedFeed& operator=(DamagedFeed const&) = delete;
    ~DamagedFeed() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }

    Layout const& layout() const { return _script.layout(); }
    std::pair<double, double> damaged_span(int stretch) const { return _script.damaged_span(stretch); }
    // Damaged stretches begun and ended so far.
    int damaged_stretches() const { return _begun; }
    int damaged_stretches_ended() const { return _ended; }
    bool in_damage() const { return _in_damage; }
    bool running() const { return !_done; }
    // Feed time sent so far, in seconds.
    double sent_s() const { return _sent_s; }

private:
    void run() {
        auto const start = Clock::now();
        while (!_stop) {
            auto const d = _script.next();
            if (!d)
                break;
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d->at_s)));
            if (d->damaged.has_value() != _in_damage) {
                _in_damage = d->damaged.has_value();
                ++(_in_damage ? _begun : _ended);
            }
            // A garbage burst longer than a datagram holds goes in pieces.
            for (size_t at = 0; at < d->bytes.size(); at += max_datagram)
                ::sendto(_fd, d->bytes.data() + at, std::min(max_datagram, d->bytes.size() - at), 0,
                         reinterpret_cast<sockaddr const*>(&_to), sizeof _to);
            _sent_s = d->at_s;
        }
        _done = true;
    }

    static constexpr size_t max_datagram = 1472;

    FeedScript _script;
    int _fd = -1;
    sockaddr_in _to{};
    std::atomic<int> _begun{0};
    std::atomic<int> _ended{0};
    std::atomic<bool> _in_damage{false};
    std::atomic<double> _sent_s{0};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _done{false};
    std::thread _thread;
};

}  // namespace job_test::damaged_feed
