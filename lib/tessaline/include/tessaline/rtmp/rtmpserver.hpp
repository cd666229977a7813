// One RTMP player's connection and the listening socket that makes them.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/rtmp/rtmpfeed.hpp"
#include "tessaline/rtmp/rtmpmediamessage.hpp"
#include "tessaline/rtmp/rtmpparser.hpp"
#include "utility/protocol.hpp"
#include "utility/streamfactory.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// The limits that keep one player, or many, from holding the server's resources.
struct RtmpLimits {
    int handshake_timeout_ms = 10000;  // from accept to the end of the handshake
    int idle_timeout_ms = 30000;       // without reading or writing
    std::size_t max_connections = 1024;
    std::size_t max_per_address = 256;
    std::size_t max_queued_bytes = 8 << 20;  // output a player has not taken yet
};

// One player's connection: the RTMP parser fed from the socket, the connect and play
// commands joined to the application registry, and the metadata and media it is sent.
// Its output waits in one list of the shared message buffers, written with one call
// at each flush: the end of a read, and the fan-out's once it has queued a batch of
// messages to every player. A socket that takes all of it costs no write event and no
// allocation; what it does not take is written at its write events.
// Lives on the event-loop thread only.
class RtmpServer : public utility::Protocol, public RtmpParser {
public:
    explicit RtmpServer(RtmpLimits const& limits = {});
    ~RtmpServer() override;

    // Connections alive in the process.
    static std::size_t live_count();

    void on_connect() override;
    void on_read() override;

    // Called by the fan-out for every message of the application, made by its feed:
    // queues it, to be written at the next flush.
    void push_message(RtmpMediaMessage const& message, RtmpFeed const& feed);
    // Writes what was queued, as much as the socket takes now.
    void flush();

protected:
    void on_eof() override;
    void send_reply(IBuffer::sptr buffer) override;
    void process_play(RTMP::Header* header, AMF::Array const& values) override;
    void process_connect(RTMP::Header* header, AMF::Array const& values) override;

private:
    bool join_application();
    void send_metadata();
    void send_header(std::uint8_t type, std::vector<std::uint8_t> const& body);
    class PendingWrite;
    bool write_pending();
    void written(std::size_t n);

    RtmpLimits _limits;
    utility::TimerGuard _handshake_timer;
    // The output not written yet, oldest first from _first, of which _offset bytes are
    // written; kept with its capacity, so that a player that keeps up allocates nothing.
    std::vector<IBuffer::sptr> _pending;
    std::size_t _first = 0;
    std::size_t _offset = 0;
    std::size_t _pending_bytes = 0;
    std::string _appname;
    std::map<std::string, std::string> _args;
    bool _playing = false;

    bool _metadata_sent = false;
    bool _kw_sent = false;
    bool _audio_header_sent = false;
    // Kept signed: a first frame before zero, as B-frames give, must not hold back the rest.
    std::optional<std::int64_t> _ts_offset;
    // The place of the last message sent on the video and the audio chunk stream; none
    // when the next one goes alone.
    std::optional<std::uint64_t> _video_seq;
    std::optional<std::uint64_t> _audio_seq;
};

// The listening socket of the process: refuses connections beyond the process cap and
// makes a session for every other.
class RtmpServerFactory : public utility::StreamFactory {
public:
    explicit RtmpServerFactory(RtmpLimits const& limits);
    utility::Protocol::sptr create(sockaddr* peer, size_t peer_len) override;

private:
    RtmpLimits _limits;
};

}  // namespace zq::korvalis::tessaline
