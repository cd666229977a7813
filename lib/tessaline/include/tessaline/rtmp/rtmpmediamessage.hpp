// One audio or video message of an application, made once and shared by its players.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessaline/rtmp/dynamicbuffer.hpp"

namespace zq::korvalis::tessaline {

// An audio or video message as every player of an application is sent it: the FLV tag
// body is made once, and its chunked bytes once per chunk size. A player that had the
// message before it on its chunk stream gets the shared bytes, whose type-1 header
// carries only the time since that message; any other player gets the message alone,
// under a type-0 header with its own timestamp, made once for the players that get the
// same time. Event-loop thread only.
class RtmpMediaMessage {
public:
    enum : std::uint8_t { AUDIO = 8, VIDEO = 9 };

    struct Params {
        std::uint8_t type = VIDEO;
        std::int64_t ms = 0;  // decode time in milliseconds, on the source's clock
        std::vector<std::uint8_t> body;
        bool key = false;
        std::uint64_t seq = 0;                                    // place on its chunk stream, from 1
        std::optional<std::uint32_t> delta;                       // ms since the message before; none after a jump
        std::optional<std::array<std::uint8_t, 2>> audio_config;  // of an ADTS frame
    };

    explicit RtmpMediaMessage(Params params);

    // Video on one chunk stream and audio on another keeps the time on each one rising.
    static std::uint8_t chunk_stream(std::uint8_t type) { return type == VIDEO ? 6 : 4; }

    bool video() const { return _p.type == VIDEO; }
    bool key() const { return _p.key; }
    std::int64_t ms() const { return _p.ms; }
    std::optional<std::array<std::uint8_t, 2>> const& audio_config() const { return _p.audio_config; }

    // True when a player whose last message on this chunk stream had place seq is sent
    // the shared bytes.
    bool continues(std::uint64_t seq) const { return _p.delta && seq + 1 == _p.seq; }
    std::uint64_t seq() const { return _p.seq; }

    // The shared bytes, for the given chunk size.
    IBuffer::sptr continued(std::uint32_t chunk_size) const;

    // The message alone, with a player's own timestamp; shared by the players that get it
    // with the same time and chunk size (those that joined at the same key frame).
    IBuffer::sptr alone(std::uint32_t chunk_size, std::uint32_t ts) const;

private:
    IBuffer::sptr write(int header_size, std::uint32_t chunk_size, std::uint32_t ts) const;

    Params _p;
    // Few entries: a chunk size per kind of player.
    mutable std::vector<std::pair<std::uint32_t, IBuffer::sptr>> _continued;
    // At most alone_kept entries, by chunk size and time.
    struct Alone {
        std::uint32_t chunk_size;
        std::uint32_t ts;
        IBuffer::sptr bytes;
    };
    static constexpr std::size_t alone_kept = 4;
    mutable std::vector<Alone> _alone;
};

}  // namespace zq::korvalis::tessaline
