#pragma once

// Precise damage to the timestamps of a transport stream, for the whole-job tests of a
// source that lies about its time: the PTS and DTS of chosen PES moved by a shift, a
// stretch of packets moved to other PIDs; and a player that sends the damaged bytes to a
// UDP port of 127.0.0.1 in real time, paced by the clean stream's clock. Every choice
// is made from a seed, so a run damages the same packets as the one before.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace job_test::ts_retime {

constexpr size_t packet_size = 188;
constexpr int64_t clock_hz = 90000;
constexpr int64_t wrap = int64_t{1} << 33;

inline uint8_t* packet(std::string& ts, size_t i) {
    return reinterpret_cast<uint8_t*>(ts.data()) + i * packet_size;
}
inline uint8_t const* packet(std::string const& ts, size_t i) {
    return reinterpret_cast<uint8_t const*>(ts.data()) + i * packet_size;
}
inline size_t packets(std::string const& ts) {
    if (ts.size() % packet_size != 0)
        throw std::runtime_error("not a transport stream of 188-byte packets");
    return ts.size() / packet_size;
}

inline uint16_t pid_of(uint8_t const* p) {
    return static_cast<uint16_t>((p[1] & 0x1f) << 8 | p[2]);
}
inline void set_pid(uint8_t* p, uint16_t pid) {
    p[1] = static_cast<uint8_t>((p[1] & 0xe0) | (pid >> 8 & 0x1f));
    p[2] = static_cast<uint8_t>(pid & 0xff);
}
inline bool unit_start(uint8_t const* p) {
    return p[1] & 0x40;
}

// Where the packet's payload begins; nothing for a packet without one.
inline std::optional<size_t> payload_at(uint8_t const* p) {
    uint8_t const control = p[3] >> 4 & 3;
    if (!(control & 1))
        return std::nullopt;
    size_t const at = control & 2 ? 5 + size_t{p[4]} : 4;
    return at < packet_size ? std::optional(at) : std::nullopt;
}

// The packet's PCR base (90 kHz), when its adaptation field carries one.
inline std::optional<int64_t> pcr_of(uint8_t const* p) {
    if (!(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10))
        return std::nullopt;
    return int64_t{p[6]} << 25 | int64_t{p[7]} << 17 | int64_t{p[8]} << 9 | int64_t{p[9]} << 1 | p[10] >> 7;
}

// A 33-bit timestamp field of a PES header, and its rewrite that keeps the prefix and
// marker bits.
inline int64_t read_timestamp(uint8_t const* q) {
    return (int64_t{q[0]} >> 1 & 7) << 30 | int64_t{q[1]} << 22 | (int64_t{q[2]} >> 1) << 15 | int64_t{q[3]} << 7 |
           q[4] >> 1;
}
inline void write_timestamp(uint8_t* q, int64_t t) {
    t = (t % wrap + wrap) % wrap;
    q[0] = static_cast<uint8_t>((q[0] & 0xf1) | (t >> 29 & 0x0e));
    q[1] = static_cast<uint8_t>(t >> 22);
    q[2] = static_cast<uint8_t>((t >> 14 & 0xfe) | 1);
    q[3] = static_cast<uint8_t>(t >> 7);
    q[4] = static_cast<uint8_t>((t << 1 & 0xfe) | 1);
}

// The elementary PIDs of the stream's first programme map, by stream type (0x1b H.264,
// 0x0f AAC, ...), and the map's own PID.
struct Programme {
    uint16_t pmt_pid = 0;
    std::map<uint8_t, uint16_t> pid_of_type;
    uint16_t pid(uint8_t type) const { return pid_of_type.at(type); }
};

inline Programme programme_of(std::string const& ts) {
    Programme out;
    bool found_pmt = false;
    for (size_t i = 0; i < packets(ts); ++i) {
        auto const* p = packet(ts, i);
        auto const at = payload_at(p);
        if (!at || !unit_start(p))
            continue;
        uint8_t const* s = p + *at + 1 + p[*at];
        if (pid_of(p) == 0 && !found_pmt) {
            out.pmt_pid = static_cast<uint16_t>((s[10] & 0x1f) << 8 | s[11]);
            found_pmt = true;
        } else if (found_pmt && pid_of(p) == out.pmt_pid) {
            size_t const length = static_cast<size_t>((s[1] & 0x0f) << 8 | s[2]);
            size_t const info = static_cast<size_t>((s[10] & 0x0f) << 8 | s[11]);
            for (size_t e = 12 + info; e + 5 <= 3 + length - 4; e += 5 + ((s[e + 3] & 0x0f) << 8 | s[e + 4]))
                out.pid_of_type.emplace(s[e], static_cast<uint16_t>((s[e + 1] & 0x1f) << 8 | s[e + 2]));
            return out;
        }
    }
    throw std::runtime_error("no programme map");
}

// The packets that start a PES on the PID, in order.
inline std::vector<size_t> pes_starts(std::string const& ts, uint16_t pid) {
    std::vector<size_t> out;
    for (size_t i = 0; i < packets(ts); ++i)
        if (pid_of(packet(ts, i)) == pid && unit_start(packet(ts, i)) && payload_at(packet(ts, i)))
            out.push_back(i);
    return out;
}

// The PTS (and the DTS, when it has one) of the PES that starts in packet i.
struct PesTimes {
    int64_t pts;
    std::optional<int64_t> dts;
};

inline PesTimes pes_times(std::string const& ts, size_t i) {
    auto const* p = packet(ts, i);
    uint8_t const* h = p + *payload_at(p);
    if (h[0] != 0 || h[1] != 0 || h[2] != 1 || !(h[7] & 0x80))
        throw std::runtime_error("packet " + std::to_string(i) + " starts no timed PES");
    PesTimes out{read_timestamp(h + 9), std::nullopt};
    if (h[7] & 0x40)
        out.dts = read_timestamp(h + 14);
    return out;
}

// Moves the PTS and DTS of the PES that starts in packet i by shift ticks of 90 kHz, on
// the 33-bit clock.
inline void shift_pes(std::string& ts, size_t i, int64_t shift) {
    auto const times = pes_times(ts, i);
    uint8_t* h = packet(ts, i) + *payload_at(packet(ts, i));
    write_timestamp(h + 9, times.pts + shift);
    if (times.dts)
        write_timestamp(h + 14, *times.dts + shift);
}

// Moves count PES of the PID, from its first-th (counted from 0), by shift.
inline void shift_pes_run(std::string& ts, uint16_t pid, size_t first, size_t count, int64_t shift) {
    auto const starts = pes_starts(ts, pid);
    if (first + count > starts.size())
        throw std::runtime_error("the PID has only " + std::to_string(starts.size()) + " PES");
    for (size_t n = first; n < first + count; ++n)
        shift_pes(ts, starts[n], shift);
}

// Rewrites the PCR base of a packet that carries one, keeping its extension.
inline void set_pcr(uint8_t* p, int64_t base) {
    base = (base % wrap + wrap) % wrap;
    p[6] = static_cast<uint8_t>(base >> 25);
    p[7] = static_cast<uint8_t>(base >> 17);
    p[8] = static_cast<uint8_t>(base >> 9);
    p[9] = static_cast<uint8_t>(base >> 1);
    p[10] = static_cast<uint8_t>((p[10] & 0x7f) | (base & 1) << 7);
}

// The whole programme's clock moved by shift from packet first on, as a source that
// restarts with its clock elsewhere does: every PCR and the PTS and DTS of every PES of
// the programme's elementary streams.
inline void shift_programme_from(std::string& ts, size_t first, int64_t shift) {
    auto const programme = programme_of(ts);
    for (size_t i = first; i < packets(ts); ++i) {
        auto* p = packet(ts, i);
        if (auto const pcr = pcr_of(p))
            set_pcr(p, *pcr + shift);
        bool const elementary = std::any_of(programme.pid_of_type.begin(), programme.pid_of_type.end(),
                                            [&](auto const& e) { return e.second == pid_of(p); });
        if (elementary && unit_start(p) && payload_at(p))
            shift_pes(ts, i, shift);
    }
}

// The time of each packet, in seconds from the first PCR, read from the PCRs and taken
// as even between two of them: when a real-time sender sends it.
inline std::vector<double> send_times(std::string const& ts) {
    size_t const n = packets(ts);
    std::vector<std::pair<size_t, int64_t>> pcrs;
    for (size_t i = 0; i < n; ++i)
        if (auto const pcr = pcr_of(packet(ts, i)))
            pcrs.emplace_back(i, *pcr);
    if (pcrs.size() < 2)
        throw std::runtime_error("fewer than two PCRs");
    std::vector<double> out(n);
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        while (k + 2 < pcrs.size() && pcrs[k + 1].first <= i)
            ++k;
        auto const [i0, t0] = pcrs[k];
        auto const [i1, t1] = pcrs[k + 1];
        double const per_packet = static_cast<double>(t1 - t0) / static_cast<double>(i1 - i0);
        double const t =
            static_cast<double>(t0 - pcrs[0].second) + per_packet * (static_cast<double>(i) - static_cast<double>(i0));
        out[i] = std::max(i > 0 ? out[i - 1] : 0.0, t / clock_hz);
    }
    return out;
}

// The first packet sent at or after t seconds.
inline size_t packet_at(std::vector<double> const& times, double t) {
    return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
}

// Puts about half of the packets from first to end (not included) on a PID of the
// programme other than their own (the table PIDs, the elementary streams) or on one that
// the programme does not have, as a mux that mixes up its PIDs does.
inline void move_to_pids(std::string& ts, size_t first, size_t end, uint32_t seed) {
    auto const programme = programme_of(ts);
    std::vector<uint16_t> pids{0, programme.pmt_pid, 0x1ff};
    for (auto const& [type, pid] : programme.pid_of_type)
        pids.push_back(pid);
    std::mt19937 pick(seed);
    for (size_t i = first; i < end && i < packets(ts); ++i) {
        if (pick() % 2)
            continue;
        uint16_t const own = pid_of(packet(ts, i));
        std::vector<uint16_t> others;
        std::copy_if(pids.begin(), pids.end(), std::back_inserter(others), [&](uint16_t p) { return p != own; });
        set_pid(packet(ts, i), others[pick() % others.size()]);
    }
}

// Sends a transport stream to a UDP port of 127.0.0.1 from a thread of its own, seven
// packets a datagram, each packet at its time of send_times (of the clean stream: damage
// moves no packet) after the start.
class Player {
public:
    Player(std::string ts, std::vector<double> times, int port) : _ts(std::move(ts)), _times(std::move(times)) {
        if (_times.size() != packets(_ts))
            throw std::runtime_error("a time for every packet");
        _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_fd == -1)
            throw std::runtime_error("no UDP socket");
        _to.sin_family = AF_INET;
        _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        _to.sin_port = htons(static_cast<uint16_t>(port));
        _started = std::chrono::system_clock::now();
        _thread = std::thread([this] { run(); });
    }
    Player(Player const&) = delete;
    Player& operator=(Player const&) = delete;
    ~Player() {
        _stop = true;
        _thread.join();
        ::close(_fd);
    }

    // When packet i is (or was) sent.
    std::chrono::system_clock::time_point sent_at(size_t i) const {
        return _started + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::duration<double>(_times.at(i)));
    }
    // The packets sent so far.
    size_t sent() const { return _sent; }
    bool done() const { return _sent == _times.size(); }

private:
    void run() {
        auto const start = std::chrono::steady_clock::now();
        constexpr size_t per_datagram = 7;
        for (size_t i = 0; i < _times.size() && !_stop; i += per_datagram) {
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(_times[i])));
            size_t const n = std::min(per_datagram, _times.size() - i);
            ::sendto(_fd, _ts.data() + i * packet_size, n * packet_size, 0, reinterpret_cast<sockaddr const*>(&_to),
                     sizeof _to);
            _sent = i + n;
        }
    }

    std::string _ts;
    std::vector<double> _times;
    int _fd = -1;
    sockaddr_in _to{};
    std::chrono::system_clock::time_point _started;
    std::atomic<size_t> _sent{0};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace job_test::ts_retime
