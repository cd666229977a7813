// Follows the programme maps of a transport stream read as bytes and tells when one changes its streams.
#include "tessaline/tsprogramwatch.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "scte/crc32.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Cuts arbitrary chunks of bytes into transport packets, gathers table sections from their
// payloads and compares each programme map with the one remembered for that programme. feed()
// drives it all: a packet goes through take_packet() and take_payload() to take_section(), which
// hands whole sections to take_association() or take_map(). The association table has to come
// first, since its entries tell which PIDs carry maps. A changed map stops feed() early, with the
// description in _change and the packets needed to start again in _restart. Partial packets and
// sections are kept between calls.
constexpr uint8_t sync_byte = 0x47;
constexpr uint8_t association_table = 0x00;
constexpr uint8_t map_table = 0x02;
// The longest section_length of a programme-specific table.
constexpr size_t longest_section = 1021;
constexpr uint8_t registration_descriptor = 0x05;
constexpr uint8_t private_data = 0x06;

uint16_t pid_of(uint8_t const* p) {
    // The PID is 13 bits wide, so the three flag bits above it are masked off: 0x41 0x00 gives
    // 0x100.
    return static_cast<uint16_t>((p[1] & 0x1f) << 8 | p[2]);
}

uint16_t twelve_bits(uint8_t const* p) {
    return static_cast<uint16_t>((p[0] & 0x0f) << 8 | p[1]);
}

uint32_t four_bytes(uint8_t const* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// The format identifier of a registration descriptor among descriptors; 0 without one.
// tags, when given, receives every descriptor's tag.
uint32_t scan_descriptors(uint8_t const* p, size_t size, std::vector<uint8_t>* tags) {
    uint32_t registration = 0;
    for (size_t at = 0; at + 2 <= size;) {
        uint8_t const tag = p[at];
        size_t const length = p[at + 1];
        // A descriptor that runs past the end stops the scan; what was found before it still
        // counts.
        if (at + 2 + length > size)
            break;
        // With several registration descriptors the last one wins.
        if (tag == registration_descriptor && length >= 4)
            registration = four_bytes(p + at + 2);
        if (tags)
            tags->push_back(tag);
        at += 2 + length;
    }
    return registration;
}

char const* type_name(uint8_t type) {
    switch (type) {
        case 0x01:
            return "MPEG-1 video";
        case 0x02:
            return "MPEG-2 video";
        case 0x03:
        case 0x04:
            return "MPEG audio";
        case 0x06:
            return "private data";
        case 0x0f:
            return "AAC";
        case 0x11:
            return "LATM AAC";
        case 0x15:
            return "metadata";
        case 0x1b:
            return "H.264";
        case 0x24:
            return "HEVC";
        case 0x81:
            return "AC-3";
        case 0x86:
            return "SCTE-35";
        case 0x87:
            return "E-AC-3";
        default:
            return "stream type";
    }
}

std::string hex(unsigned value, int digits) {
    char text[16];
    // The digits are a minimum width without the prefix: 0x1b with 3 digits becomes 0x01b.
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

std::string type_text(uint8_t type) {
    return std::string(type_name(type)) + " (" + hex(type, 2) + ")";
}

}  // namespace

TsProgramWatch::TsProgramWatch(std::unordered_set<int32_t> programmes) : _programmes(std::move(programmes)) {}

// Returns the offset just past the packet that completed a changed map, leaving the rest of data
// unread. Without a change it returns nullopt, with any incomplete last packet carried over to the
// next call.
std::optional<size_t> TsProgramWatch::feed(uint8_t const* data, size_t size) {
    size_t at = 0;
    while (at < size && !_gave_up) {
        if (!_carry.empty()) {
            size_t const take = std::min(packet_size - _carry.size(), size - at);
            _carry.append(reinterpret_cast<char const*>(data + at), take);
            at += take;
            if (_carry.size() < packet_size)
                break;
            // Copied out: taking the packet may carry the next one.
            std::array<uint8_t, packet_size> packet;
            std::copy(_carry.begin(), _carry.end(), packet.begin());
            _carry.clear();
            if (take_packet(packet.data()))
                return at;
            continue;
        }
        // Out of step, a packet start is a sync byte with another one a packet further on.
        bool const starts =
            data[at] == sync_byte && (_synced || at + packet_size >= size || data[at + packet_size] == sync_byte);
        if (!starts) {
            _synced = false;
            ++at;
            // Counts the bytes skipped in a row, as a packet start sets it back to zero. Once the
            // limit is passed the loop ends, and later calls read nothing while _gave_up is set.
            if (++_unsynced > give_up_after)
                _gave_up = true;
            continue;
        }
        _synced = true;
        _unsynced = 0;
        if (size - at < packet_size) {
            _carry.assign(reinterpret_cast<char const*>(data + at), size - at);
            break;
        }
        // Advanced before the packet is taken, so that the returned offset lies behind it.
        at += packet_size;
        if (take_packet(data + at - packet_size))
            return at;
    }
    return std::nullopt;
}

// A packet flagged as damaged (transport error indicator) is taken all the same: FFmpeg's
// demuxer takes its sections, whose CRC decides, and the watch must follow the maps it
// follows, or a whole map after a damaged one would seem no change.
bool TsProgramWatch::take_packet(uint8_t const* p) {
    bool const scrambled = p[3] & 0xc0;
    bool const has_payload = p[3] & 0x10;
    if (scrambled || !has_payload)
        return false;
    uint16_t const pid = pid_of(p);
    // Noted before the PID filter below, so that streams other than tables are recorded too.
    _carried[pid] = true;
    bool const is_map = std::any_of(_map_pids.begin(), _map_pids.end(), [&](auto const& e) { return e.second == pid; });
    if (pid != 0 && !is_map)
        return false;
    size_t offset = 4;
    // The adaptation field is its length byte plus that many bytes: a length of 7 puts the payload
    // at offset 12.
    if (p[3] & 0x20)
        offset += 1 + p[4];
    if (offset >= packet_size)
        return false;
    return take_payload(pid, p + offset, packet_size - offset, p[1] & 0x40, p);
}

bool TsProgramWatch::take_payload(uint16_t pid, uint8_t const* payload, size_t size, bool unit_start,
                                  uint8_t const* packet) {
    // Each PID has its own gathering, because packets of different PIDs interleave. Beside the
    // section bytes it keeps the raw packets they came in, from which _restart is built.
    Gathering& g = _gathering[pid];
    std::string const raw(reinterpret_cast<char const*>(packet), packet_size);
    size_t at = 0;
    if (unit_start) {
        // The pointer counts the bytes that still belong to the previous section; new sections
        // start after them. With a pointer of 5, payload bytes 1 to 5 finish the open section and
        // the next starts at 6.
        size_t const pointer = payload[0];
        if (g.open && pointer > 0) {
            g.bytes.append(reinterpret_cast<char const*>(payload + 1), std::min(pointer, size - 1));
            g.packets += raw;
            if (take_section(pid, g))
                return true;
        }
        // A section still unfinished here can get no more bytes, so it is discarded.
        g = {};
        at = 1 + pointer;
    } else if (g.open) {
        g.bytes.append(reinterpret_cast<char const*>(payload), size);
        g.packets += raw;
        return take_section(pid, g);
    } else {
        // Without an open section these bytes are the middle of one whose start was not seen.
        return false;
    }
    // Sections that start in this packet, one after another until stuffing.
    while (at < size && payload[at] != 0xff) {
        g.open = true;
        // Takes everything up to the end of the packet, possibly with further sections behind;
        // take_section() cuts out the first one.
        g.bytes.assign(reinterpret_cast<char const*>(payload + at), size - at);
        g.packets = raw;
        // The length field is not complete yet, so the section stays open for the next packet.
        if (g.bytes.size() < 3)
            return false;
        size_t const whole = 3 + twelve_bits(payload + at + 1);
        if (take_section(pid, g))
            return true;
        // take_section() closes the gathering when it takes or drops a section; still open means
        // that the rest comes in later packets.
        if (g.open)
            return false;
        at += whole;
    }
    return false;
}

// Takes the section once it is whole; a section too long or damaged is dropped.
bool TsProgramWatch::take_section(uint16_t pid, Gathering& g) {
    if (g.bytes.size() < 3)
        return false;
    auto const* s = reinterpret_cast<uint8_t const*>(g.bytes.data());
    size_t const length = twelve_bits(s + 1);
    // A length of at least 9 makes the section 12 bytes or more: 8 of header and 4 of CRC. The
    // fixed offsets read later, up to byte 11 in take_map(), rely on this.
    if (length > longest_section || length < 9) {
        g = {};
        return false;
    }
    if (g.bytes.size() < 3 + length)
        return false;
    std::string const section = g.bytes.substr(0, 3 + length);
    std::string const packets = std::move(g.packets);
    g = {};
    auto const* bytes = reinterpret_cast<uint8_t const*>(section.data());
    bool const current = bytes[5] & 0x01;
    // Run over a section including its stored CRC, the checksum comes to 0 when the section is
    // intact. Tables announced for later use, with the current bit clear, are ignored.
    if (scte::crc32_mpeg2(bytes, section.size()) != 0 || !current)
        return false;
    if (pid == 0 && bytes[0] == association_table)
        take_association(section, packets);
    else if (pid != 0 && bytes[0] == map_table)
        return take_map(section, packets);
    return false;
}

void TsProgramWatch::take_association(std::string const& section, std::string const& packets) {
    auto const* s = reinterpret_cast<uint8_t const*>(section.data());
    std::map<int32_t, uint16_t> pids;
    // After the 8 bytes of the header, 4 bytes a programme up to the CRC.
    for (size_t at = 8; at + 4 <= section.size() - 4; at += 4) {
        int32_t const programme = s[at] << 8 | s[at + 1];
        // Programme 0 names the network information PID, not a map.
        if (programme != 0)
            pids[programme] = static_cast<uint16_t>((s[at + 2] & 0x1f) << 8 | s[at + 3]);
    }
    // Replaces the whole list, so a programme missing from the new table no longer has its PID
    // followed.
    _map_pids = std::move(pids);
    _association_packets = packets;
}

bool TsProgramWatch::take_map(std::string const& section, std::string const& packets) {
    auto const* s = reinterpret_cast<uint8_t const*>(section.data());
    int32_t const programme = s[3] << 8 | s[4];
    // An empty set accepts every programme.
    if (!_programmes.empty() && !_programmes.count(programme))
        return false;
    size_t const end = section.size() - 4;
    size_t const info = twelve_bits(s + 10);
    // Lengths that run into the CRC make the map unusable; it is refused before anything
    // remembered is touched.
    if (12 + info > end)
        return false;
    Map map;
    map.registration = scan_descriptors(s + 12, info, nullptr);
    for (size_t at = 12 + info; at + 5 <= end;) {
        Stream st{static_cast<uint16_t>((s[at + 1] & 0x1f) << 8 | s[at + 2]), s[at], 0, {}};
        size_t const es_info = twelve_bits(s + at + 3);
        if (at + 5 + es_info > end)
            return false;
        // Descriptor tags are collected for private data alone, where the stream type does not
        // tell what the stream holds.
        st.registration = scan_descriptors(s + at + 5, es_info, st.type == private_data ? &st.tags : nullptr);
        map.streams.push_back(std::move(st));
        at += 5 + es_info;
    }
    // Ordered by PID, so that listing the same streams in another order does not count as a
    // change.
    std::sort(map.streams.begin(), map.streams.end(), [](Stream const& a, Stream const& b) { return a.pid < b.pid; });
    // Stored even when the map is unchanged, so that restart_from_latest_maps() has the most
    // recent packets.
    _map_packets[programme] = packets;
    auto [it, first] = _maps.try_emplace(programme, map);
    // The first map of a programme is the baseline, not a change.
    if (first || it->second == map)
        return false;
    // Has to come before the move below, which overwrites the old map and empties the new one.
    describe_change(programme, it->second, map);
    it->second = std::move(map);
    // The association goes first, since a reader starting on these packets needs it to find the
    // map's PID.
    _restart = _association_packets + packets;
    return true;
}

void TsProgramWatch::describe_change(int32_t programme, Map const& before, Map const& after) {
    std::string text = "programme " + std::to_string(programme) + ":";
    auto const find = [](Map const& m, uint16_t pid) {
        auto it = std::find_if(m.streams.begin(), m.streams.end(), [&](Stream const& s) { return s.pid == pid; });
        return it == m.streams.end() ? nullptr : &*it;
    };
    for (auto const& s : after.streams) {
        // Streams are matched by PID, so one that moves to another PID shows up as added and
        // removed.
        Stream const* old = find(before, s.pid);
        if (!old)
            text += " PID " + hex(s.pid, 3) + " " + type_text(s.type) + " added;";
        else if (!(*old == s))
            text += " PID " + hex(s.pid, 3) + " " + type_text(old->type) + " -> " + type_text(s.type) + ";";
    }
    for (auto const& s : before.streams)
        if (!find(after, s.pid))
            text += " PID " + hex(s.pid, 3) + " " + type_text(s.type) + " removed;";
    if (before.registration != after.registration)
        text += " registration " + hex(before.registration, 8) + " -> " + hex(after.registration, 8) + ";";
    // Drops the last semicolon.
    text.pop_back();
    _change = std::move(text);
}

// Searches the remembered maps without consulting _map_pids; the first stream with this PID
// decides.
std::optional<uint8_t> TsProgramWatch::stream_type(uint16_t pid) const {
    for (auto const& [programme, map] : _maps)
        for (auto const& s : map.streams)
            if (s.pid == pid)
                return s.type;
    return std::nullopt;
}

// Covers programmes in the current association whose map has been taken. A PID shared by two
// programmes appears twice.
std::vector<std::pair<uint16_t, uint8_t>> TsProgramWatch::listed() const {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (auto const& [programme, pid] : _map_pids)
        if (auto const it = _maps.find(programme); it != _maps.end())
            for (auto const& st : it->second.streams)
                out.emplace_back(st.pid, st.type);
    return out;
}

void TsProgramWatch::restart_from_latest_maps() {
    _restart = _association_packets;
    for (auto const& [programme, packets] : _map_packets)
        _restart += packets;
}

}  // namespace zq::korvalis::tessaline
