// The incremental parser of what an RTMP client sends: handshake, chunks, control and commands.
#pragma once

#include "tessaline/rtmp/amf.hpp"
#include "tessaline/rtmp/dynamicbuffer.hpp"
#include "tessaline/rtmp/rtmpheader.hpp"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// The incremental parser of what one RTMP client sends: handshake, chunk stream,
// protocol control and AMF0 commands. Every error is an exception out of parse_data; the
// session closes the connection on it. All output leaves through send_reply.
class RtmpParser {
public:
    using State = bool (RtmpParser::*)();

    // Limits on what one peer can make the parser hold.
    static constexpr std::size_t max_message_size = 1 << 20;
    static constexpr std::size_t max_chunk_streams = 64;
    // The bytes of the messages not yet complete on all chunk streams together: a media
    // message beside the audio and commands interleaved with it.
    static constexpr std::size_t max_unfinished_bytes = 2 * max_message_size;

    struct timestamp_t {
        std::int32_t real = 0;
        std::int32_t computed = 0;
    };

    struct stream_ts_seq {
        unsigned mBaseTsOffset = 0;
        bool mStarted = false;
        timestamp_t ts;
    };

    explicit RtmpParser(State first);
    virtual ~RtmpParser();
    RtmpParser(RtmpParser const&) = delete;
    RtmpParser& operator=(RtmpParser const&) = delete;

    void parse_data(char const* data, std::size_t size);

    std::string const& app() const { return _app; }
    std::size_t r_chunk_size() const { return _r_chunk_size; }
    std::size_t w_chunk_size() const { return _w_chunk_size; }
    bool connected() const { return _connected; }
    // The handshake is over and chunks are being read.
    bool handshaken() const;
    std::uint32_t ack_size() const { return _ack_size; }

    void set_ack_size();
    void set_w_chunk_size(std::int32_t size);
    void adjust_timestamp(stream_ts_seq& seq, unsigned timer, bool relative);

    bool START();
    bool HANDSHAKING1();
    bool HANDSHAKING2();
    bool STARTPACKET();
    bool PARSE_HEADER11();
    bool PARSE_HEADER7();
    bool PARSE_HEADER3();
    bool READ_EXTENDED_TIMESTAMP();
    bool PARSE_MESSAGE();

protected:
    virtual bool processOtherOpcodes() { return false; }
    virtual void on_client_bytes_read(std::uint32_t) {}
    virtual void on_rtmp_audio(RTMP::Header*) {}
    virtual void on_rtmp_video(RTMP::Header*) {}
    virtual void on_rtmp_invoke2(RTMP::Header*, AMF::Array const&) {}
    virtual void on_rtmp_metadata(RTMP::Header*, AMF::Array const&) {}
    virtual void on_rtmp_translation_start() {}
    virtual void on_rtmp_set_buffer_length(unsigned, unsigned) {}
    virtual void on_rtmp_ping_response(std::uint32_t) {}
    virtual void process_publishing_result(std::string const&, AMF::Array const&) {}
    virtual void process_connect(RTMP::Header* header, AMF::Array const& values);
    virtual void process_publish(RTMP::Header* header, AMF::Array const& values);
    virtual void process_createStream(RTMP::Header* header, AMF::Array const& values);
    virtual void process_closeStream(RTMP::Header* header, AMF::Array const& values);
    virtual void process_play(RTMP::Header*, AMF::Array const&) {}
    virtual void send_reply(IBuffer::sptr buffer) = 0;

    void send_play_response();

private:
    std::size_t buffered() const { return buffer_.size() - _head; }
    unsigned char peek(std::size_t n) const { return buffer_[_head + n]; }
    std::uint32_t take_be(int n);
    // True when need bytes are buffered; logs the wait of a handshake state otherwise.
    bool waited(std::size_t need, char const* state) const;
    void dispatch();
    void start_message();
    void release(RTMP::Header& h);
    void process_control();
    void process_user_control();
    void process_media();
    void process_data();
    void process_invoke();
    void send_control(std::uint8_t type, std::vector<unsigned char> const& payload);
    void send_user_control(std::uint16_t event, std::uint32_t stream);
    void send_command(std::uint8_t cs, std::uint8_t ms, auto const& fill);

    std::vector<char> buffer_;
    std::size_t _head = 0;  // consumed bytes at the front of buffer_
    std::string _app;
    std::size_t _r_chunk_size = 128;
    std::size_t _w_chunk_size = 128;
    std::uint32_t _ack_size = 0x20000000;
    bool _connected = false;
    std::vector<char> raw_header_;
    double _amf_encoding = 0;
    RTMP::Header* ah_ = nullptr;
    std::map<int, stream_ts_seq> stream_tss;
    std::map<int, RTMP::Header> streamtable_;
    std::size_t _unfinished = 0;  // bytes held in the records' data_
    State state_;
    std::uint32_t mBytesRead = 0;
    std::uint32_t mBytesReadInterval = 125000;
    std::uint32_t mNextBytesRead = 125000;
};

std::ostream& operator<<(std::ostream& os, RtmpParser::timestamp_t const& ts);
