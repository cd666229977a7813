// PBWriter: records what reaches it as a media dump of length-prefixed records, self-contained.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "tessaline/command/dumbdata.hpp"
#include "tessaline/command/endofstream.hpp"
#include "tessaline/command/gopslice.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/messages.pb.h"

struct AVCodecParameters;

namespace zq::korvalis::tessaline {

// Records what reaches it as a media dump: every record leaves as one DumbData holding
// the 4-byte big-endian length and the serialized message. A channel or stream is
// described just before the first record that needs it, so a dump taken from a running
// job is self-contained.
class PBWriter : public Filter,
                 public Handler<command::Channel>,
                 public Handler<command::VideoStreamInfo>,
                 public Handler<command::AudioStreamInfo>,
                 public Handler<command::SubtitleStreamInfo>,
                 public Handler<command::MediaPacket>,
                 public Handler<command::EndOfStream>,
                 public Handler<command::Stop>,
                 public Handler<command::GopSlice>,
                 public Handler<command::DataStreamInfo> {
public:
    PBWriter() = default;

    using Filter::handler;
    void handler(command::Channel const* c) override;
    void handler(command::VideoStreamInfo const* s) override;
    void handler(command::AudioStreamInfo const* s) override;
    void handler(command::SubtitleStreamInfo const* s) override;
    void handler(command::MediaPacket const* p) override;
    void handler(command::Stop const* s) override;
    void handler(command::EndOfStream const* e) override;
    void handler(command::GopSlice const* g) override;
    void handler(command::DataStreamInfo const* s) override;

private:
    struct StreamInfo {
        boost::intrusive_ptr<command::DumbData const> _data;  // the last Stream record
        int32_t _id = 0;
    };
    struct ChannelInfo {
        boost::intrusive_ptr<command::DumbData const> _channel;  // the last Start record
        std::map<std::string, StreamInfo> _streams;
    };

    void check_channel(boost::intrusive_ptr<command::Channel const> const& c);
    void check_stream(boost::intrusive_ptr<command::StreamInfo const> const& s);
    // The common part of a Stream record; the caller adds the kind's body.
    mediaproto::Msg stream_msg(command::StreamInfo const& s, mediaproto::Stream::Type type);
    void emit_stream(command::StreamInfo const& s, mediaproto::Msg const& msg);
    // Fills a packet body; false when the packet's stream could not be described.
    bool fill_packet(mediaproto::MediaPacket* out, command::MediaPacket const& p);
    // Emits the record of msg and returns it (null when it cannot be framed).
    boost::intrusive_ptr<command::DumbData const> send(mediaproto::Msg const& msg);

    std::map<std::string, ChannelInfo> _channel_map;
    // Ids are handed out once per channel and stream name for the writer's life, so a
    // stream described again keeps its id and ids never repeat within a dump.
    std::map<std::pair<std::string, std::string>, int32_t> _ids;
};

// FFmpeg's codec parameters as a record body: every scalar member, and the extradata
// when there is any.
void codecpar_to_pb(mediaproto::CodecParameters* out, AVCodecParameters const* par);

// One record: the 4-byte big-endian length, then the message; null for a message the
// 32-bit length cannot frame.
boost::intrusive_ptr<command::DumbData const> serialize(mediaproto::Msg const& msg);

}  // namespace zq::korvalis::tessaline
