// SocketReader: reads a TCP or unix stream, or standard input, as blocks of raw bytes on the event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tessaline/command/channel.hpp"
#include "tessaline/command/dumbdata.hpp"
#include "tessaline/filter.hpp"
#include "utility/protocol.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// One block read by a SocketReader; the bytes before the shift (an HTTP head) are not
// handed on.
class SocketData : public command::DumbData {
public:
    static constexpr size_t block_size = 8192;

    SocketData() : _data(block_size) {}

    std::pair<char const*, size_t> data() const override {
        return {_data.data() + _shift_body, _data.size() - _shift_body};
    }

    char* buffer() { return _data.data(); }
    void resize(size_t n) { _data.resize(n); }
    void set_shift_body(size_t shift) { _shift_body = shift; }

private:
    std::vector<char> _data;
    size_t _shift_body = 0;
};

// A raw-byte source: it reads a TCP stream (plain, or the body of one HTTP GET answer),
// a unix-domain stream or standard input, and emits every block it reads as DumbData.
// The connection is opened when the filter is made; reading and reconnecting happen on
// the event-loop thread, passing on on the filter's own. When the connection ends it
// stops the job, or, when told to stay alive, marks the break with a Stop and connects
// again 5 s later.
class SocketReader : public Filter {
public:
    class Protocol;

    // timeout_s: seconds without a read or write after which the connection counts as
    // ended; 0 for none.
    SocketReader(std::string to, std::string from, std::string request, int32_t timeout_s, bool alive_after_disconnect);
    ~SocketReader() override;

    // The link from connection handlers back to their reader, cut by the reader's
    // destructor; handlers use the reader only while holding mx.
    struct Link {
        std::mutex mx;
        SocketReader* reader;
    };

    // Blocks read but not yet passed on beyond which the connection is not read.
    static constexpr unsigned max_in_flight = 64;

    // The current connection ended (event-loop thread, under the link's lock).
    void disconnected();
    // What was read goes on (event-loop thread, under the link's lock).
    void hand_on(boost::intrusive_ptr<const MessageBase> const& m);

private:
    void start_protocol();
    void reopen_protocol();
    void connect_to_peer();
    void resume_reading();

    boost::shared_ptr<Link> _link;
    utility::TimerGuard _guard;
    boost::shared_ptr<Protocol> _proto;
    boost::intrusive_ptr<const command::Channel> _channel;
    bool _alive_after_disconnect;
    std::string _to;
    std::string _from;
    std::string _request;
    int32_t _timeout;
    // Counted up on the event loop, down on the filter's thread.
    std::atomic<unsigned> _in_flight{0};
    // The event loop's own.
    bool _reading_paused = false;
};

// The handler of one connection of a SocketReader.
class SocketReader::Protocol : public utility::Protocol {
public:
    // The most header bytes an HTTP answer may carry before its body.
    static constexpr size_t max_head = 64 * 1024;

    explicit Protocol(boost::shared_ptr<Link> link) : _sc(std::move(link)) {}

    // The answer starts with an HTTP status line and header block.
    void expect_http_answer() { _mode = Mode::head; }

    void on_read() override;
    void on_hup() override;
    void on_disconnect() override;

private:
    // Reads and hands on one block; false when nothing was read.
    bool read_block();
    enum class Mode { raw, head, refused };

    void take_head(boost::intrusive_ptr<SocketData> const& block, SocketReader& reader);
    void end_connection(SocketReader& reader);

    boost::shared_ptr<Link> _sc;
    Mode _mode = Mode::raw;
    // The HTTP head read so far, kept until its empty line arrives.
    std::string _head;
    bool _disconnected = false;
};

}  // namespace zq::korvalis::tessaline
