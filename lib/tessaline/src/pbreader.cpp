// PbReader: turns media-dump bytes back into channels, descriptions, packets, GOP slices and channel ends.
#include "tessaline/pbreader.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "tessaline/command/gopslice.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Cuts a byte stream that arrives in arbitrary pieces into records, each a 4-byte length and a
// protobuf message, and sends on the objects they decode to. push_bytes alternates between
// read_prefix and read_pb as _state says; a completed body goes to parse, which picks a decoder by
// record type. A channel must be described before its streams, and a stream before its packets,
// because the decoders look them up in _channels and _streams. A record whose decoding throws
// costs only itself, while an over-large length or stream id makes the reader ignore its input
// until an upstream Stop resets the framing.
utility::logger::category log_pbreader("pbreader");

using utility::logger::ERROR;
using utility::logger::INFO;
using utility::logger::VERBOSE;
using utility::logger::WARNING;

// boost::rational cannot negate or reduce the most negative 64-bit number.
bool fraction_fits(int64_t num, int64_t den) {
    constexpr auto lowest = std::numeric_limits<int64_t>::min();
    return den != 0 && num != lowest && den != lowest;
}

}  // namespace

void PbReader::handler(command::DumbData const* m) {
    auto [data, size] = m->data();
    push_bytes(data, size);
}

// An upstream Stop marks a new input, so a half-read record is forgotten and a corrupt state ends
// here. It is not sent on: decode_stop makes the Stops that leave the reader. _channels and
// _streams are kept.
void PbReader::handler(command::Stop const*) {
    reset_framing();
}

void PbReader::handler(command::StopAll const* m) {
    // _pxbytes is non-zero only while a length is partly read, and DATA means a body is
    // incomplete. Between records neither holds, so a dump that ends on a record boundary gives no
    // warning.
    if (_state != CORRUPT && (_pxbytes > 0 || _state == DATA)) {
        std::string const cut = _state == DATA
                                    ? std::to_string(_input.size()) + " of its " + std::to_string(_pxsize) + " bytes"
                                    : std::to_string(_pxbytes) + " of the 4 bytes of its length";
        // At a job's stop a live input may well end mid-record; a reader of a whole file
        // (capview) makes it an error.
        utility::logger::log(log_pbreader, WARNING, "media dump cut short: the input ended inside its last record (",
                             cut, " came); that record is dropped");
        _cut_short = true;
    }
    Filter::handler(m);
}

void PbReader::default_handler(MessageBase const* m) {
    pass_command(m);
}

void PbReader::push_bytes(char const* data, size_t size) {
    if (!data)
        return;
    while (size > 0 && _state != CORRUPT) {
        // Both readers return how many bytes they took, never more than size, so one chunk may
        // finish a record, hold several whole ones and begin another.
        size_t used = _state == PREFIX ? read_prefix(data, size) : read_pb(data, size);
        data += used;
        size -= used;
    }
}

size_t PbReader::read_prefix(char const* data, size_t size) {
    if (_pxbytes + size <= 3) {
        std::memcpy(_nsize + _pxbytes, data, size);
        _pxbytes += size;
        return size;
    }
    size_t const used = 4 - _pxbytes;
    std::memcpy(_nsize + _pxbytes, data, used);
    _pxbytes = 0;
    // Most significant byte first: 00 00 01 02 gives 258. Widening each byte before the shift
    // keeps the top one out of the sign bit of an int.
    _pxsize = size_t{_nsize[0]} << 24 | size_t{_nsize[1]} << 16 | size_t{_nsize[2]} << 8 | size_t{_nsize[3]};
    if (_pxsize > max_record_size) {
        give_up_input("record length " + std::to_string(_pxsize) + " exceeds " + std::to_string(max_record_size));
        return used;
    }
    _state = DATA;
    // An empty record has no body byte to wait for.
    if (_pxsize == 0)
        read_pb(data + used, 0);
    return used;
}

size_t PbReader::read_pb(char const* data, size_t size) {
    // With 600 of 1000 bytes held and a chunk of 500, 400 are missing: those complete the record,
    // and push_bytes reads the 100 left over as the next prefix.
    size_t const missing = _pxsize - _input.size();
    if (size < missing) {
        _input.insert(_input.end(), data, data + size);
        return size;
    }
    _input.insert(_input.end(), data, data + missing);
    // Set before parse, not after: parse may reach give_up_input, whose CORRUPT must not be
    // overwritten.
    _state = PREFIX;
    parse();
    _input.clear();
    _pxbytes = 0;
    return missing;
}

void PbReader::reset_framing() {
    _state = PREFIX;
    std::memset(_nsize, 0, sizeof _nsize);
    _pxbytes = 0;
    _pxsize = 0;
    // Swapping with an empty vector gives the memory back, where the clear() in read_pb keeps it
    // for the next record.
    std::vector<char>().swap(_input);
}

// The rest of the input cannot be framed reliably; only a new input (an upstream Stop)
// is read again.
void PbReader::give_up_input(std::string const& why) {
    utility::logger::log(log_pbreader, ERROR, "corrupt media dump: ", why, "; ignoring the rest of the input");
    reset_framing();
    // Must follow reset_framing, which sets PREFIX and would let push_bytes read on.
    _state = CORRUPT;
    _gave_up = true;
}

void PbReader::parse() {
    auto msg = std::make_shared<mediaproto::Msg>();
    // A record that decodes only in part is used with the fields that did decode.
    msg->ParsePartialFromArray(_input.data(), static_cast<int>(_input.size()));
    try {
        switch (msg->type()) {
            case mediaproto::Msg::Nop:
                utility::logger::log(log_pbreader, VERBOSE, "NOP");
                break;
            case mediaproto::Msg::Start:
                decode_channel(std::move(msg));
                break;
            case mediaproto::Msg::Stop:
                decode_stop();
                break;
            case mediaproto::Msg::Stream:
                decode_stream(msg);
                break;
            case mediaproto::Msg::MediaPacket:
                decode_packet(msg->mediapacket());
                break;
            case mediaproto::Msg::GopSlice:
                decode_slice(msg->gopslice());
                break;
        }
    } catch (std::exception const& e) {
        utility::logger::log(log_pbreader, ERROR, "dropped a record that does not decode: ", e.what());
    }
}

void PbReader::decode_channel(command::PbMsgPtr msg) {
    if (_channel) {
        utility::logger::log(log_pbreader, INFO, "Input channel: ", msg->start().channel());
        // The cast is valid because parse created the message non-const and moved its pointer
        // here. Changing the name in the message makes the override the key in _channels, as
        // decode_stream expects.
        std::const_pointer_cast<mediaproto::Msg>(msg)->mutable_start()->set_channel(*_channel);
    }
    boost::intrusive_ptr<command::Channel const> channel(new command::PBChannel(std::move(msg)));
    // A time base that is no fraction is refused here, not when a consumer prints it.
    channel->tb();
    utility::logger::log(log_pbreader, INFO, "decoded: ", *channel);
    // The first description of a name wins and a repeat is not sent on. With an override in
    // _channel every channel has the same name, so just the first passes.
    auto [it, added] = _channels.emplace(channel->name(), channel);
    if (!added) {
        utility::logger::log(log_pbreader, INFO, "Already seen channel ", *channel);
        return;
    }
    pass_command(channel);
}

void PbReader::decode_stop() {
    utility::logger::log(log_pbreader, INFO, "decoded: Stop");
    // A Stop is built on a channel, so before one is described nothing is sent.
    if (!_channels.empty())
        pass_command(new command::Stop(_channels.begin()->second));
}

void PbReader::decode_stream(command::PbMsgPtr const& msg) {
    auto const& record = msg->stream();
    std::string const& channel_name = _channel ? *_channel : record.channel();
    auto channel = _channels.find(channel_name);
    if (channel == _channels.end()) {
        utility::logger::log(log_pbreader, ERROR, "dropped stream \"", record.name(), "\" of undescribed channel \"",
                             channel_name, "\"");
        return;
    }
    // The id becomes an index, so it is bounded before the table grows to fit it: id 5 needs 6
    // slots.
    if (record.id() > max_stream_id) {
        give_up_input("stream id " + std::to_string(record.id()));
        return;
    }
    boost::intrusive_ptr<command::StreamInfo const> stream;
    switch (record.type()) {
        case mediaproto::Stream::VIDEO: {
            auto video = boost::intrusive_ptr<command::VideoStreamInfo const>(
                new command::PBVideoStreamInfo(msg, channel->second));
            // Like the time base below: rates that are no fraction are refused here, not
            // when a consumer prints them.
            video->fps();
            video->aspect();
            stream = video;
            break;
        }
        case mediaproto::Stream::AUDIO:
            stream = new command::PBAudioStreamInfo(msg, channel->second);
            break;
        case mediaproto::Stream::SUBTITLE:
            stream = new command::PBSubtitleStreamInfo(msg, channel->second);
            break;
        case mediaproto::Stream::DATA:
            stream = new command::PBDataStreamInfo(msg, channel->second);
            break;
    }
    // A throw here leaves _streams as it was, with any earlier description under this id still in
    // use.
    stream->tb();
    if (record.id() >= _streams.size())
        _streams.resize(record.id() + 1);
    utility::logger::log(log_pbreader, INFO, "decoded: ", *stream);
    _streams[record.id()] = stream;
    pass_command(stream);
}

boost::intrusive_ptr<command::StreamInfo const> PbReader::stream_of(mediaproto::MediaPacket const& p) {
    uint32_t const id = p.stream_id();
    if (id > max_stream_id) {
        give_up_input("stream id " + std::to_string(id));
        return nullptr;
    }
    // Ids skipped when the table grew hold null and count as undescribed. The packet or slice that
    // asked is lost, but reading goes on, unlike with an id beyond the limit.
    if (id >= _streams.size() || !_streams[id]) {
        utility::logger::log(log_pbreader, ERROR, "package stream id = ", id, " stream table: ", _streams.size(), "/");
        return nullptr;
    }
    return _streams[id];
}

void PbReader::decode_packet(mediaproto::MediaPacket const& p) {
    auto stream = stream_of(p);
    if (!stream || p.data().empty())
        return;
    pass_command(new command::PBMediaPacket(std::move(stream), p));
}

void PbReader::decode_slice(mediaproto::GopSlice const& s) {
    if (!fraction_fits(s.ts_num(), s.ts_den()) || !fraction_fits(s.duration_num(), s.duration_den())) {
        utility::logger::log(log_pbreader, ERROR, "dropped a GOP slice whose time is no fraction: ", s.ts_num(), "/",
                             s.ts_den(), " + ", s.duration_num(), "/", s.duration_den());
        return;
    }
    boost::intrusive_ptr<command::GopSlice> slice(new command::GopSlice);
    slice->_ts = boost::rational<long>(s.ts_num(), s.ts_den());
    slice->_duration = boost::rational<long>(s.duration_num(), s.duration_den());
    slice->_packets.reserve(s.packets_size());
    // One packet of an unknown stream drops the whole slice. Packets without data are kept here,
    // though decode_packet skips them.
    for (auto const& p : s.packets()) {
        auto stream = stream_of(p);
        if (!stream)
            return;
        slice->_packets.emplace_back(new command::PBMediaPacket(std::move(stream), p));
    }
    pass_command(slice);
}

}  // namespace zq::korvalis::tessaline
