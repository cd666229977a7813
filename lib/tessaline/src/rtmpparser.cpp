// Parses an RTMP client's bytes and answers its control messages and commands.
#include "tessaline/rtmp/rtmpparser.hpp"

#include "tessaline/rtmp/amfreader.hpp"
#include "tessaline/rtmp/hsreply.hpp"
#include "tessaline/rtmp/packetwriter.hpp"
#include "utility/logger.hpp"

#include <algorithm>
#include <stdexcept>

using namespace utility::logger;

namespace {

// Runs a state machine over the buffered input: parse_data calls the method state_ points to until
// one returns false for want of bytes. After the handshake, STARTPACKET finds the record of a
// chunk's stream, the PARSE_HEADER methods fill it and PARSE_MESSAGE appends the chunk's bytes. A
// complete message goes through dispatch to a process_ method, which calls the on_ hooks or
// answers through send_reply. These steps share ah_, the record of the current chunk, so it has to
// be set by STARTPACKET first. Malformed input leaves parse_data as an exception.
category log_rtmpparser("rtmp");

constexpr std::size_t hs_block = rtmp_handshake::block_size;
// Input room a connection keeps between reads once it has parsed all it was given.
constexpr std::size_t kept_capacity = 1024;

enum MessageType : unsigned char {
    SET_CHUNK_SIZE = 1,
    ACKNOWLEDGEMENT = 3,
    USER_CONTROL = 4,
    WINDOW_ACK_SIZE = 5,
    PEER_BANDWIDTH = 6,
    AUDIO = 8,
    VIDEO = 9,
    AMF3_DATA = 15,
    AMF3_SHARED_OBJECT = 16,
    AMF3_COMMAND = 17,
    AMF0_DATA = 18,
    AMF0_COMMAND = 20
};

}  // namespace

std::ostream& operator<<(std::ostream& os, RtmpParser::timestamp_t const& ts) {
    return os << "[" << ts.real << "/" << ts.computed << "]";
}

RtmpParser::RtmpParser(State first) : state_(first) {
    log(log_rtmpparser, NOTICE, "RtmpParser created ", static_cast<void*>(this));
}

RtmpParser::~RtmpParser() {
    log(log_rtmpparser, NOTICE, "RtmpParser destroyed ", static_cast<void*>(this));
}

bool RtmpParser::handshaken() const {
    return state_ != &RtmpParser::START && state_ != &RtmpParser::HANDSHAKING1 && state_ != &RtmpParser::HANDSHAKING2;
}

void RtmpParser::parse_data(char const* data, std::size_t size) {
    mBytesRead += std::uint32_t(size);
    if (mBytesRead >= mNextBytesRead) {
        log(log_rtmpparser, DEBUG, "mBytesRead=", mBytesRead, ", mNextBytesRead=", mNextBytesRead);
        mNextBytesRead = mBytesRead + mBytesReadInterval;
        auto ack = DynamicBuffer::create(16);
        // A whole chunk written by hand: chunk stream 2 with a full header, time 0, length 4, the
        // type and message stream 0. The byte count follows, high byte first, which makes the 16
        // bytes of the buffer: a count of 0x00012345 ends it with 00 01 23 45.
        static unsigned char const head[12] = {0x02, 0, 0, 0, 0, 0, 4, ACKNOWLEDGEMENT, 0, 0, 0, 0};
        auto out = std::copy(std::begin(head), std::end(head), ack->begin());
        for (int shift = 24; shift >= 0; shift -= 8)
            *out++ = mBytesRead >> shift;
        send_reply(ack);
    }
    // The states only move _head forward; the bytes they used are removed here, once per call, so
    // that a read holding many small chunks does not shift the buffer for each of them.
    buffer_.erase(buffer_.begin(), buffer_.begin() + _head);
    _head = 0;
    buffer_.insert(buffer_.end(), data, data + size);
    while ((this->*state_)()) {
    }
    // A player sends little after its handshake: the room its handshake took goes back.
    if (_head == buffer_.size() && buffer_.capacity() > kept_capacity) {
        // The swap with an empty vector gives the memory back, which clear() would not do.
        std::vector<char>().swap(buffer_);
        _head = 0;
    }
}

// Does not check the length: the caller must have seen at least n bytes in the buffer, and n may
// be at most 4. The bytes 00 01 2C give 300.
std::uint32_t RtmpParser::take_be(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | static_cast<unsigned char>(buffer_[_head++]);
    return v;
}

// Consumes nothing, so a state that returns false on it is simply run again from its beginning
// when the next bytes arrive.
bool RtmpParser::waited(std::size_t need, char const* state) const {
    if (buffered() >= need)
        return true;
    log(log_rtmpparser, DEBUG, "RtmpParser::", state, " no more data, buffer size: ", buffered(), " < ", need);
    return false;
}

bool RtmpParser::START() {
    if (!waited(1, "START"))
        return false;
    if (auto const version = take_be(1); version != 3) {
        // A peer's byte: at most once a second; the connection's label names the peer.
        limited(log_rtmpparser, ERROR, "refused an RTMP handshake of version ", version, ": only version 3 is spoken");
        throw std::runtime_error("Wrong rtmp version");
    }
    log(log_rtmpparser, DEBUG, "RtmpParser::START: -> RtmpParser::HANDSHAKING1");
    state_ = &RtmpParser::HANDSHAKING1;
    return true;
}

bool RtmpParser::HANDSHAKING1() {
    if (!waited(hs_block, "HANDSHAKING1"))
        return false;
    std::vector<unsigned char> c1(buffer_.begin() + _head, buffer_.begin() + _head + hs_block);
    _head += hs_block;
    // The reply is computed from the client's first block and goes out before its second one is
    // awaited; a client that waits for the reply before sending on would otherwise stall.
    send_reply(gen_hs_reply(c1));
    log(log_rtmpparser, DEBUG, "RtmpParser::HANDSHAKING1: -> RtmpParser::HANDSHAKING2");
    state_ = &RtmpParser::HANDSHAKING2;
    return true;
}

bool RtmpParser::HANDSHAKING2() {
    if (!waited(hs_block, "HANDSHAKING2"))
        return false;
    _head += hs_block;
    log(log_rtmpparser, DEBUG, "RtmpParser::HANDSHAKING2: -> RtmpParser::STARTPACKET");
    state_ = &RtmpParser::STARTPACKET;
    return true;
}

bool RtmpParser::STARTPACKET() {
    if (buffered() < 1) {
        log(log_rtmpparser, DEBUG, "RtmpParser::STARTPACKET no more data, buffer size: ", buffered());
        return false;
    }
    unsigned char first = peek(0);
    int id = first & 0x3F;
    // The low six bits hold the id unless they are 0 or 1, which announce one or two further
    // bytes. The bytes 00 0A give 64 + 10 = 74, and 01 0A 01 give 64 + 10 + 256 = 330.
    std::size_t basic = id == 0 ? 2 : id == 1 ? 3 : 1;
    // Nothing has been consumed yet, so the first byte is looked at again once the rest of the
    // basic header is there.
    if (buffered() < basic)
        return false;
    if (id == 0)
        id = 64 + peek(1);
    else if (id == 1)
        id = 64 + peek(1) + 256 * peek(2);
    raw_header_.assign(buffer_.begin() + _head, buffer_.begin() + _head + basic);
    _head += basic;
    if (basic > 1)
        log(log_rtmpparser, NOTICE, "stream_index=", first & 0x3F, " real_stream_index=", id);

    auto rec = streamtable_.find(id);
    if (rec == streamtable_.end()) {
        // The ids are the client's choice and a record stays in the table once made, so the number
        // of records needs a bound.
        if (streamtable_.size() >= max_chunk_streams)
            throw std::runtime_error("too many chunk streams");
        rec = streamtable_.emplace(id, RTMP::Header(12, 0, 0)).first;
    }
    ah_ = &rec->second;
    if (ah_->cs_id_ == 0)
        ah_->cs_id_ = std::uint8_t(id);

    // Formats 0 to 2 bring a message header and so begin a message. Format 3 brings none and may
    // continue one, so the bytes gathered so far must stay.
    if (first >> 6 != 3)
        start_message();
    switch (first >> 6) {
        case 0:
            ah_->header_size_ = 12;
            state_ = &RtmpParser::PARSE_HEADER11;
            break;
        case 1:
            ah_->header_size_ = 8;
            state_ = &RtmpParser::PARSE_HEADER7;
            break;
        case 2:
            ah_->header_size_ = 4;
            state_ = &RtmpParser::PARSE_HEADER3;
            break;
        default:
            ah_->header_size_ = 1;
            // A format 3 chunk relies on an earlier header of its chunk stream; with no bytes read
            // under one there is nothing to continue or repeat.
            if (ah_->bytes_read_ == 0)
                throw std::runtime_error("Invalid packet size 1");
            // The last message was complete, so this chunk begins another with the same size, type
            // and time field. With 128-byte chunks a 300-byte message reads 128, 256, then 300
            // bytes; a further format 3 chunk starts again from 0.
            if (ah_->bytes_read_ == ah_->packet_size_)
                ah_->bytes_read_ = 0;
            // Where the message's header had an extended time, its format 3 chunks repeat those
            // four bytes, and they must be taken off before the body.
            state_ = ah_->extended_timestamp_ ? &RtmpParser::READ_EXTENDED_TIMESTAMP : &RtmpParser::PARSE_MESSAGE;
            break;
    }
    log(log_rtmpparser, DEBUG, "header_size=", ah_->header_size_, ", cs_id=", int(ah_->cs_id_));
    return true;
}

// A new message header on the chunk stream: a message it interrupts is dropped, so that
// its bytes neither stay held nor run into the new one's.
void RtmpParser::start_message() {
    // A count equal to the size means the last message was finished, so nothing is lost and no
    // warning is due.
    if (ah_->bytes_read_ != 0 && ah_->bytes_read_ != ah_->packet_size_)
        utility::logger::limited(log_rtmpparser, WARNING, "unfinished message dropped on chunk stream ",
                                 int(ah_->cs_id_), ": a new one began after ", ah_->bytes_read_, " of its ",
                                 ah_->packet_size_, " bytes");
    release(*ah_);
    ah_->bytes_read_ = 0;
}

void RtmpParser::release(RTMP::Header& h) {
    // Has to come before the swap, which empties data_: _unfinished is the sum of what the records
    // hold, and PARSE_MESSAGE checks its limit against it.
    _unfinished -= h.data_.size();
    std::vector<char>().swap(h.data_);
}

bool RtmpParser::PARSE_HEADER3() {
    // Waits for the whole message header of the format, 11, 7 or 3 bytes, and not just for the
    // time field. PARSE_HEADER7 and PARSE_HEADER11 build on this and take their fields without a
    // check of their own.
    if (buffered() < std::size_t(ah_->header_size_ - 1))
        return false;
    ah_->timer_is_relative_ = true;
    ah_->timer_ = int(take_be(3));
    // All ones in the 24-bit field say that the time did not fit and follows in four bytes after
    // the header.
    ah_->extended_timestamp_ = ah_->timer_ == 0xFFFFFF;
    // The next state runs only after the calling header method has returned, so the size, type and
    // stream id are still taken before the extended time.
    state_ = ah_->extended_timestamp_ ? &RtmpParser::READ_EXTENDED_TIMESTAMP : &RtmpParser::PARSE_MESSAGE;
    return true;
}

bool RtmpParser::PARSE_HEADER7() {
    if (!PARSE_HEADER3())
        return false;
    ah_->packet_size_ = take_be(3);
    ah_->opcode_ = char(take_be(1));
    log(log_rtmpparser, DEBUG, "packet size: ", ah_->packet_size_, " opcode=", std::hex,
        unsigned(static_cast<unsigned char>(ah_->opcode_)));
    // The announced size is only checked, never reserved: room grows with the bytes.
    if (ah_->packet_size_ > max_message_size)
        throw std::runtime_error("message too large: " + std::to_string(ah_->packet_size_));
    return true;
}

bool RtmpParser::PARSE_HEADER11() {
    if (!PARSE_HEADER7())
        return false;
    // Undoes what PARSE_HEADER3 set: the full header carries an absolute time, the shorter ones a
    // difference.
    ah_->timer_is_relative_ = false;
    // The message stream id is sent low byte first, unlike the other fields; its low byte is kept
    // and the other three are skipped.
    ah_->ms_id_ = std::uint8_t(take_be(1));
    _head += 3;
    return true;
}

bool RtmpParser::READ_EXTENDED_TIMESTAMP() {
    if (buffered() < 4)
        return false;
    ah_->timer_ = int(take_be(4));
    state_ = &RtmpParser::PARSE_MESSAGE;
    return true;
}

bool RtmpParser::PARSE_MESSAGE() {
    // A chunk ends at the chunk size or at the end of the message, whichever comes first: a
    // 300-byte message in 128-byte chunks is read as 128, 128 and 44. start_message sets
    // bytes_read_ to 0 before a header can bring a smaller size, so the subtraction does not wrap.
    std::size_t to_read = std::min(_r_chunk_size, ah_->packet_size_ - ah_->bytes_read_);
    if (buffered() < to_read) {
        log(log_rtmpparser, DEBUG, "PARSE_MESSAGE: !has_more(to_read)");
        return false;
    }
    // The limit is on the sum over the connection's chunk streams, since a client can leave a
    // message unfinished on each of them. It is tested before the copy, so the bytes held stay
    // within it.
    if (_unfinished + to_read > max_unfinished_bytes)
        throw std::runtime_error("unfinished messages hold more than " + std::to_string(max_unfinished_bytes) +
                                 " bytes");
    auto from = buffer_.begin() + _head;
    ah_->data_.insert(ah_->data_.end(), from, from + to_read);
    _unfinished += to_read;
    _head += to_read;
    ah_->bytes_read_ += to_read;
    state_ = &RtmpParser::STARTPACKET;
    // A message of size 0 is complete at once and is dispatched with no data, so the handlers have
    // to cope with an empty one.
    if (ah_->bytes_read_ == ah_->packet_size_) {
        log(log_rtmpparser, DEBUG, "PARSE_MESSAGE: all the message read");
        // The handlers get the record itself, whose data_ is emptied right after; what a hook
        // wants to keep it must copy or move out before it returns.
        dispatch();
        // A record keeps no buffer between messages: a player's chunk streams carry a
        // few commands, and each would keep the room of its largest.
        release(*ah_);
    } else {
        log(log_rtmpparser, DEBUG, "RtmpParser::PARSE_MESSAGE: more to read");
    }
    return true;
}

// Keeps two times: real follows the client's clock from the first message on, computed is forced
// to rise with each message. An absolute 5000 first gives real 0 and computed 0; a difference of
// 20 gives 20 and 20; a difference of 0 leaves real at 20 but moves computed to 21; a difference
// of 40 gives 60 and 60.
void RtmpParser::adjust_timestamp(stream_ts_seq& seq, unsigned timer, bool relative) {
    if (!seq.mStarted) {
        // Called once per sequence, so a client with sound and pictures on chunk streams of their
        // own causes it twice.
        on_rtmp_translation_start();
        seq.mBaseTsOffset = timer;
        seq.mStarted = true;
        seq.ts.real = 0;
        // One below the first real time of 0, so that the first message gets 0 and not a
        // correction.
        seq.ts.computed = -1;
    }
    if (relative)
        seq.ts.real = std::int32_t(std::uint32_t(seq.ts.real) + timer);
    else
        seq.ts.real = std::int32_t(timer - seq.mBaseTsOffset);
    if (seq.ts.real < 0 || seq.ts.real <= seq.ts.computed) {
        log(log_rtmpparser, VERBOSE, "ts.real=", seq.ts.real, " ts.computed=", seq.ts.computed);
        seq.ts.computed += 1;
    } else {
        seq.ts.computed = seq.ts.real;
    }
}

void RtmpParser::dispatch() {
    auto type = static_cast<unsigned char>(ah_->opcode_);
    switch (type) {
        case SET_CHUNK_SIZE:
        case ACKNOWLEDGEMENT:
        case WINDOW_ACK_SIZE:
            process_control();
            break;
        case USER_CONTROL:
            process_user_control();
            break;
        case AUDIO:
        case VIDEO:
            process_media();
            break;
        // AMF3 messages are read to their end, so the chunks stay in step, and then dropped
        // undecoded.
        case AMF3_DATA:
        case AMF3_SHARED_OBJECT:
        case AMF3_COMMAND:
            break;
        case AMF0_DATA:
            process_data();
            break;
        case AMF0_COMMAND:
            process_invoke();
            break;
        default:
            log(log_rtmpparser, INFO, "unknown opcode:", std::hex, unsigned(type));
            processOtherOpcodes();
            break;
    }
}

void RtmpParser::process_control() {
    auto const& h = *ah_;
    auto value = [&h] { return (h.getbyte(0) << 24) | (h.getbyte(1) << 16) | (h.getbyte(2) << 8) | h.getbyte(3); };
    switch (static_cast<unsigned char>(h.opcode_)) {
        case SET_CHUNK_SIZE: {
            if (h.size() != 4)
                throw std::runtime_error("Invalid packet size 6");
            std::uint32_t size = value();
            // With a size of 0 PARSE_MESSAGE would take no bytes from any chunk and no message
            // with a body would end. The top bit of the field must be zero in RTMP.
            if (size == 0 || size >= 0x80000000u)
                throw std::runtime_error("Invalid chunk size " + std::to_string(size));
            // Holds for the whole connection from the next chunk on, also for messages already
            // begun on other chunk streams.
            _r_chunk_size = size;
            log(log_rtmpparser, NOTICE, "chunk size changed to ", size);
            break;
        }
        case ACKNOWLEDGEMENT:
            if (h.size() != 4)
                throw std::runtime_error("Invalid packet size 5");
            log(log_rtmpparser, VERBOSE, "CLIENT_BYTES_READ=", value());
            on_client_bytes_read(value());
            break;
        // Of the types dispatch sends here, WINDOW_ACK_SIZE is the one left. Its value is only
        // logged; the interval of the acknowledgements comes from set_ack_size.
        default:
            if (h.size() < 4)
                throw std::runtime_error("Invalid packet size 2");
            log(log_rtmpparser, NOTICE, "TYPE_INFORM_PEER_OF_MY_BANDWIDTH bw=", value());
            break;
    }
}

void RtmpParser::process_user_control() {
    auto const& h = *ah_;
    if (h.size() < 2)
        throw std::runtime_error("Invalid packet size 3");
    auto be32 = [&h](std::size_t at) {
        return (h.getbyte(at) << 24) | (h.getbyte(at + 1) << 16) | (h.getbyte(at + 2) << 8) | h.getbyte(at + 3);
    };
    unsigned event = (h.getbyte(0) << 8) | h.getbyte(1);
    log(log_rtmpparser, VERBOSE, "user control message: type=", event, " packet size = ", h.size());
    if (event == 3) {
        // Two bytes of event, four of stream id and four of buffer length. A shorter message is
        // passed over without an error, as is a ping response below 2 + 4 bytes.
        if (h.size() >= 10) {
            on_rtmp_set_buffer_length(be32(2), be32(6));
            log(log_rtmpparser, NOTICE, "USER_CONTROL_MESSAGE 'SetBufferLength' stream_id=", be32(2),
                ", len=", be32(6));
        }
    } else if (event == 7) {
        if (h.size() >= 6) {
            on_rtmp_ping_response(be32(2));
            log(log_rtmpparser, VERBOSE, "ping response: ", be32(2));
        }
    } else {
        log(log_rtmpparser, NOTICE, "USER_CONTROL_MESSAGE type=", event);
    }
}

void RtmpParser::process_media() {
    auto& seq = stream_tss[ah_->cs_id_];
    adjust_timestamp(seq, unsigned(ah_->timer_), ah_->timer_is_relative_);
    ah_->calc_ts_ = unsigned(seq.ts.computed);
    bool audio = ah_->opcode_ == AUDIO;
    if (audio)
        log(log_rtmpparser, VERBOSE, "audio ts=", ah_->timer_, ":", seq.ts, ",", ah_->size());
    else
        log(log_rtmpparser, VERBOSE, "video id=", int(ah_->cs_id_), " ", ah_->timer_, " ", seq.ts, " ", ah_->size(),
            " calc_ts=", ah_->calc_ts_);
    // Tested after adjust_timestamp, not before: the difference an empty message carries still
    // counts towards the times of those after it.
    if (ah_->size() == 0) {
        log(log_rtmpparser, INFO, audio ? "ignoring audio packet size=0" : "ignoring video packet size=0");
        return;
    }
    if (audio)
        on_rtmp_audio(ah_);
    else
        on_rtmp_video(ah_);
}

void RtmpParser::process_data() {
    AMF::Array values;
    try {
        values = AMF::Reader(ah_->data_.data(), ah_->size(), 0).read();
    } catch (std::exception const& e) {
        limited(log_rtmpparser, WARNING, "data message refused: its AMF values do not decode");
        log(log_rtmpparser, DEBUG, "data message: ", e.what());
        // Thrown on, so that parse_data stops here and leaves the connection's fate to its caller.
        throw;
    }
    on_rtmp_metadata(ah_, values);
}

void RtmpParser::process_invoke() {
    log(log_rtmpparser, DEBUG, "got opcode=", unsigned(static_cast<unsigned char>(ah_->opcode_)));
    try {
        AMF::Array values = AMF::Reader(ah_->data_.data(), ah_->size(), 0).read();
        log(log_rtmpparser, DEBUG, "read:", values);
        // A missing value or one of another type throws from at() or boost::get, and the handler
        // below catches both; this is why the process_ methods read their arguments without
        // checks. The reference points into values and is valid as long as that is.
        auto const& name = boost::get<std::string>(values.at(0));
        log(log_rtmpparser, NOTICE, "INVOKE: ", values);
        if (name == "connect") {
            process_connect(ah_, values);
        } else if (name == "publish") {
            process_publish(ah_, values);
        } else if (name == "createStream") {
            process_createStream(ah_, values);
        } else if (name == "closeStream") {
            log(log_rtmpparser, INFO, "Closing channel/stream [", AMF::printable(_app), "]");
            process_closeStream(ah_, values);
        } else if (name == "play") {
            process_play(ah_, values);
            // Sent after process_play, so a play request it rejects by throwing gets no start
            // message.
            send_play_response();
        } else if (name == "deleteStream") {
            log(log_rtmpparser, INFO, "Deleting channel/stream [", AMF::printable(_app), "]");
        } else if (name == "_result" || name == "onFCPublish" || name == "onStatus" || name == "_error") {
            AMF::Array rest;
            // Skips the name, the transaction number and the command object. The min keeps the
            // iterator in range: an answer of two values gives an empty rest.
            rest.assign(values.begin() + std::min<std::size_t>(3, values.size()), values.end());
            process_publishing_result(name, rest);
        }
        // Reached for unknown names too, and for the known ones after their own handling.
        on_rtmp_invoke2(ah_, values);
    } catch (std::exception const& e) {
        limited(log_rtmpparser, WARNING,
                "command message refused: its AMF values do not decode or are not what the command takes");
        log(log_rtmpparser, DEBUG, "command message: ", e.what());
        throw;
    }
}

void RtmpParser::send_control(std::uint8_t type, std::vector<unsigned char> const& payload) {
    // RTMP reserves chunk stream 2, with message stream 0, for control messages.
    RTMP::PacketWriter w(RTMP::Header(12, 2, 0), type, std::uint32_t(_w_chunk_size));
    w.writeRawBytes(payload.data(), payload.size());
    send_reply(w.finish());
}

void RtmpParser::send_user_control(std::uint16_t event, std::uint32_t stream) {
    send_control(USER_CONTROL, {std::uint8_t(event >> 8), std::uint8_t(event), std::uint8_t(stream >> 24),
                                std::uint8_t(stream >> 16), std::uint8_t(stream >> 8), std::uint8_t(stream)});
}

void RtmpParser::send_command(std::uint8_t cs, std::uint8_t ms, auto const& fill) {
    RTMP::Header h(12, cs, 0);
    h.ms_id_ = ms;
    RTMP::PacketWriter w(h, AMF0_COMMAND, std::uint32_t(_w_chunk_size));
    fill(w);
    send_reply(w.finish());
}

// Before a connect only the counters are set. process_connect calls this again once _connected is
// true, and the client is then told the size.
void RtmpParser::set_ack_size() {
    mBytesReadInterval = _ack_size;
    mNextBytesRead = mBytesRead + _ack_size;
    if (!_connected)
        return;
    auto be = [](std::uint32_t v) {
        return std::vector<unsigned char>{std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                          std::uint8_t(v)};
    };
    send_control(WINDOW_ACK_SIZE, be(_ack_size));
    auto bw = be(_ack_size);
    // The limit type that ends a peer bandwidth message; 2 is RTMP's dynamic limit.
    bw.push_back(2);
    send_control(PEER_BANDWIDTH, bw);
    log(log_rtmpparser, NOTICE, "set_ack_size=", _ack_size);
}

void RtmpParser::set_w_chunk_size(std::int32_t size) {
    if (_connected) {
        auto v = std::uint32_t(size);
        // Must go out before _w_chunk_size changes: the client cuts what follows by the size it
        // was last told.
        send_control(SET_CHUNK_SIZE,
                     {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    }
    _w_chunk_size = std::size_t(size);
}

void RtmpParser::process_connect(RTMP::Header*, AMF::Array const& values) {
    // Set before set_ack_size, which sends nothing to a client not yet connected.
    _connected = true;
    auto const& object = boost::get<AMF::Object>(values.at(2));
    auto encoding = object.find("objectEncoding");
    _amf_encoding = encoding == object.end() ? 1.0 : boost::get<double>(encoding->second);
    auto app = object.find("app");
    if (app != object.end())
        _app = boost::get<std::string>(app->second);
    log(log_rtmpparser, INFO, "Connect channel/stream [", AMF::printable(_app), "]");
    set_ack_size();
    send_user_control(0, 0);
    send_command(3, 0, [this](RTMP::PacketWriter& w) {
        w.writeString("_result");
        // The transaction number of a connect is 1 by the protocol, so it is not read from the
        // request.
        w.writeDouble(1);
        AMF::Object server;
        server.append("fmsVer", AMF::Value(std::string("FMS/3,0,1,123")));
        server.append("capabilities", 31.0);
        w.writeObject(server);
        AMF::Object status;
        status.append("level", AMF::Value(std::string("status")));
        status.append("code", AMF::Value(std::string("NetConnection.Connect.Success")));
        status.append("description", AMF::Value(std::string("Connection succeeded")));
        status.append("objectEncoding", _amf_encoding);
        w.writeObject(status);
    });
}

void RtmpParser::process_createStream(RTMP::Header*, AMF::Array const& values) {
    double transaction = boost::get<double>(values.at(1));
    send_command(3, 0, [transaction](RTMP::PacketWriter& w) {
        w.writeString("_result");
        // The client finds the request this answers by its transaction number. The stream id
        // returned below is 1, the one send_play_response uses.
        w.writeDouble(transaction);
        w.writeNull();
        w.writeDouble(1);
    });
}

// Publishing is not served: the client is told so instead of a false success.
void RtmpParser::process_publish(RTMP::Header* header, AMF::Array const&) {
    send_command(header->cs_id_, header->ms_id_, [](RTMP::PacketWriter& w) {
        w.writeString("onStatus");
        w.writeDouble(0);
        w.writeNull();
        AMF::Object status;
        status.append("level", AMF::Value(std::string("error")));
        status.append("code", AMF::Value(std::string("NetStream.Publish.Denied")));
        status.append("description", AMF::Value(std::string("Publishing is not supported.")));
        w.writeObject(status);
    });
}

void RtmpParser::process_closeStream(RTMP::Header*, AMF::Array const&) {
    log(log_rtmpparser, NOTICE, "process_closeStream executed");
}

void RtmpParser::send_play_response() {
    // Comes first so that the media after it goes in larger chunks: a body of 10000 bytes takes
    // three, of 4096, 4096 and 1808 bytes.
    set_w_chunk_size(4096);
    // Event 4 marks stream 1 as recorded and event 0 says that it begins; both precede the start
    // status.
    send_user_control(4, 1);
    send_user_control(0, 1);
    send_command(4, 1, [](RTMP::PacketWriter& w) {
        w.writeString("onStatus");
        w.writeDouble(1);
        w.writeNull();
        AMF::Object status;
        status.append("level", AMF::Value(std::string("status")));
        status.append("code", AMF::Value(std::string("NetStream.Play.Start")));
        status.append("description", AMF::Value(std::string("-")));
        w.writeObject(status);
    });
}
