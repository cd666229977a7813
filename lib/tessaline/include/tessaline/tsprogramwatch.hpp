// Follows the programme maps of a transport stream read as bytes and tells when one changes its streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace zq::korvalis::tessaline {

// Follows the programme association and the programme maps of a transport stream read as
// bytes, and tells when the map of a programme changes the streams it carries: a PID added
// or removed, or the stream type of a PID changed. FFmpeg's demuxer keeps the codec it
// first found for a PID and takes new PIDs without describing them, so such a change has
// to be seen here to be followed. A programme's first map is no change, nor is a map
// that comes back the same after the programme was away. Sections are CRC-checked and
// bounded; bytes that are no transport stream make the watch give up.
class TsProgramWatch {
public:
    static constexpr size_t packet_size = 188;
    // Bytes without a sync byte after which the input is taken for no transport stream.
    static constexpr size_t give_up_after = 1 << 20;

    // programmes: the programme numbers watched; empty watches them all.
    explicit TsProgramWatch(std::unordered_set<int32_t> programmes = {});

    // Takes the next bytes. When a packet among them completes a map that changes a
    // watched programme, only the bytes up to the end of that packet are taken, their
    // count is returned, and the rest are to be given again after the change.
    std::optional<size_t> feed(uint8_t const* data, size_t size);

    // After a change: what changed, for the log ("programme 1: PID 0x100 H.264 (0x1b) ->
    // HEVC (0x24)"), and the packets a new reading of the input starts with (the latest
    // programme association and the new map), so that it need not wait for them.
    std::string const& change() const { return _change; }
    std::string const& restart_packets() const { return _restart; }

    // True once the bytes are known to be no transport stream.
    bool gave_up() const { return _gave_up; }

    // The stream type that the latest map of a watched programme gives the PID.
    std::optional<uint8_t> stream_type(uint16_t pid) const;
    // Makes what restart_packets() gives the latest association and maps, for a new
    // reading that the caller starts although no map changed.
    void restart_from_latest_maps();

    // The PIDs and stream types that the latest maps of the programmes of the latest
    // association list.
    std::vector<std::pair<uint16_t, uint8_t>> listed() const;
    // Whether packets of the PID came since the last forget_carried().
    bool carried(uint16_t pid) const { return _carried[pid & 0x1fff]; }
    void forget_carried() { _carried.assign(_carried.size(), false); }

private:
    struct Stream {
        uint16_t pid;
        uint8_t type;
        // What tells private streams apart: their registration and descriptor tags.
        uint32_t registration;
        std::vector<uint8_t> tags;
        bool operator==(Stream const&) const = default;
    };
    struct Map {
        uint32_t registration = 0;
        std::vector<Stream> streams;
        bool operator==(Map const&) const = default;
    };
    // A section being gathered on one PID, with the packets that carried it.
    struct Gathering {
        std::string bytes;
        std::string packets;
        bool open = false;
    };

    bool take_packet(uint8_t const* p);
    bool take_payload(uint16_t pid, uint8_t const* payload, size_t size, bool unit_start, uint8_t const* packet);
    bool take_section(uint16_t pid, Gathering& g);
    void take_association(std::string const& section, std::string const& packets);
    bool take_map(std::string const& section, std::string const& packets);
    void describe_change(int32_t programme, Map const& before, Map const& after);

    std::unordered_set<int32_t> const _programmes;
    // The partial packet at the end of the bytes last given.
    std::string _carry;
    size_t _unsynced = 0;
    bool _synced = false;
    bool _gave_up = false;
    // The map PID of each programme of the latest association, and its packets.
    std::map<int32_t, uint16_t> _map_pids;
    std::string _association_packets;
    std::map<uint16_t, Gathering> _gathering;
    // The latest map of each programme seen, kept while the programme is away, and the
    // packets that carried it.
    std::map<int32_t, Map> _maps;
    std::map<int32_t, std::string> _map_packets;
    std::string _change;
    std::string _restart;
    std::vector<bool> _carried = std::vector<bool>(0x2000);
};

}  // namespace zq::korvalis::tessaline
