// PbReader: turns media-dump bytes back into channels, descriptions, packets, GOP slices and channel ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/command/dumbdata.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/pbmediacommands.hpp"

namespace zq::korvalis::tessaline {

// Turns media-dump bytes, cut into blocks anywhere, back into channels, stream
// descriptions, packets, GOP slices and channel ends. Everything else passes through.
class PbReader : public Filter, public Handler<command::DumbData>, public Handler<command::Stop> {
public:
    // A longer record or a higher stream id can only come from a corrupt dump.
    static constexpr size_t max_record_size = 64 * 1024 * 1024;
    static constexpr uint32_t max_stream_id = 65535;

    PbReader() = default;

    // Every channel of the dump then appears under this name.
    void set_channel(std::string name) { _channel = std::move(name); }

    using Filter::handler;
    void handler(command::DumbData const* m) override;
    // A byte source starting its input anew: the partial record is dropped.
    void handler(command::Stop const* m) override;
    // The end of the input: a record it cuts short is told, and counts as damage.
    void handler(command::StopAll const* m) override;
    void default_handler(MessageBase const* m) override;

    // The framing; called on the filter's thread (or by one caller at a time).
    void push_bytes(char const* data, size_t size);

    // Whether an input was given up as corrupt; read from any thread.
    bool gave_up() const { return _gave_up; }
    // Whether the input ended inside a record (its bytes are dropped); read from any
    // thread once the StopAll has passed.
    bool cut_short() const { return _cut_short; }

private:
    enum State { PREFIX, DATA, CORRUPT };

    size_t read_prefix(char const* data, size_t size);
    size_t read_pb(char const* data, size_t size);
    void parse();
    void reset_framing();
    void give_up_input(std::string const& why);

    void decode_channel(command::PbMsgPtr msg);
    void decode_stream(command::PbMsgPtr const& msg);
    void decode_stop();
    void decode_packet(mediaproto::MediaPacket const& p);
    void decode_slice(mediaproto::GopSlice const& s);

    // The described stream of a packet record; null (after an ERROR line, or after giving
    // up a corrupt input) when there is none.
    boost::intrusive_ptr<command::StreamInfo const> stream_of(mediaproto::MediaPacket const& p);

    State _state = PREFIX;
    std::atomic<bool> _gave_up{false};
    std::atomic<bool> _cut_short{false};
    uint8_t _nsize[4] = {};
    size_t _pxbytes = 0;
    size_t _pxsize = 0;
    std::vector<char> _input;
    std::optional<std::string> _channel;
    std::unordered_map<std::string, boost::intrusive_ptr<command::Channel const>> _channels;
    std::vector<boost::intrusive_ptr<command::StreamInfo const>> _streams;
};

}  // namespace zq::korvalis::tessaline
