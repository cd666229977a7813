// The HTTP/1.x server connection that request handlers derive from.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/optional.hpp>

#include "utility/http/eol2parser.hpp"
#include "utility/http/error.hpp"
#include "utility/http/headersparser.hpp"
#include "utility/http/requestparser.hpp"
#include "utility/http/response.hpp"
#include "utility/http/urlparser.hpp"
#include "utility/protocol.hpp"

namespace utility::http {

// One HTTP/1.x connection. It collects a request's header block, parses it, delivers
// the body through its hooks and writes the subclass's answer with a Content-Length,
// keep-alive handling and an access-log line. Pipelined requests are held back and
// handled one after the other, each taken up on a later turn of the loop than the
// answer before it. Runs on the reactor thread only.
class Server : public Protocol {
public:
    // HELD: the answer is given; the next request waits for its turn of the loop or for
    // room in the output.
    enum state { PREREQUEST, REQUEST, BODY, POSTREQUEST, HELD, CLOSED };

    // A header block above this size is answered 431.
    static constexpr size_t max_header_block = 64 * 1024;
    static constexpr size_t default_max_body = 16 * 1024 * 1024;
    // An accepted connection whose factory set no inactivity timeout of its own closes
    // after this long without traffic while it waits for a request or a body.
    static constexpr int default_idle_ms = 4000;
    // A request head not complete this long after its first byte is answered 408.
    static constexpr int default_head_deadline_ms = 10000;
    // After an answer that closes the connection, the peer has this long to take it and
    // close its side before the connection is dropped.
    static constexpr int close_linger_ms = 2000;
    // No further request is taken up while more than this much of the answers is not yet
    // handed to the socket: a client that sends requests without reading the answers
    // cannot make them pile up.
    static constexpr size_t max_unsent_output = 256 * 1024;

    Server();
    ~Server() override = default;

    // A request body above this size is answered 413.
    void set_max_body_size(size_t bytes) { _max_body = bytes; }
    void set_head_deadline(int ms) { _head_ms = ms; }

    // The connection's own response, made empty for each request; it goes with the
    // request's other state once the request is answered.
    Response* response();
    // Writes r as the answer to the current request and finishes it; r stays the caller's.
    void send_response(Response* r);
    void send_response();
    // Answers with the status alone: code and text, no body.
    void send_status(int code, char const* text);
    // Finishes the current request with a raw answer made by the caller.
    void send_raw_string(const char* text);
    void finish_request();

    bool connection_close() const;
    bool keep_alive() const { return !connection_close(); }
    // The answer has begun and has no end: it is a stream that runs until the connection
    // closes. Winding down, the connection closes once what is queued is sent.
    void carry_stream() { _streaming = true; }
    // The first value of a query argument of the current request.
    boost::optional<std::string> arg(const std::string& name);

    // The current request, valid once its header block was parsed and until it is answered.
    Method request() const { return rp().method(); }
    Method method() const { return rp().method(); }
    const utils::ByteRange& request_string() const { return rp().method_string(); }
    const utils::ByteRange& method_string() const { return rp().method_string(); }
    const utils::ByteRange& url() const { return rp().url(); }
    const utils::ByteRange& proto() const { return rp().proto_string(); }
    const utils::ByteRange& protocol_string() const { return rp().proto_string(); }
    Proto protocol() const { return rp().protocol(); }

    const std::string& schema() const { return up().scheme_text(); }
    const std::string& scheme_text() const { return up().scheme_text(); }
    UrlParser::Scheme scheme() const { return up().scheme(); }
    const std::string& domain() const { return up().domain(); }
    unsigned int port() const { return up().port(); }
    const std::string& fullpath() const { return up().wholepath(); }
    size_t path_size() const { return up().pathsize(); }
    const std::string& path_element(size_t i) const { return up().path_element(i); }
    bool url_bare_slash() const { return up().bare_slash(); }
    const UrlParser::args_type& argslist() const { return up().args(); }
    const UrlParser::args_type& args() const { return up().args(); }
    size_t argsize() const { return up().argsize(); }
    UrlParser::args_type::const_iterator arg_cbegin() const { return up().arg_cbegin(); }
    UrlParser::args_type::const_iterator arg_cend() const { return up().arg_cend(); }

    const HeadersParser::headers_list_type& headers() const { return hp().headers(); }
    // name in lower case.
    boost::optional<std::string> get_header(const std::string& name) const { return hp().header(name); }
    const std::vector<HeadersParser::Range>& ranges() const { return hp().ranges(); }
    bool has_ranges() const { return hp().has_ranges(); }
    uint32_t content_length() const { return hp().content_length(); }
    const utils::ByteRange& content_type() const { return hp().content_type(); }
    const std::vector<std::pair<utils::ByteRange, utils::ByteRange>>& cookies() const { return hp().cookies(); }
    const std::string& host() const;
    const std::string& post_data() const;

protected:
    void on_connect() override;
    void on_read() override;
    void on_eof() override;
    // Waiting for an answer, or carrying a stream, is not idleness.
    void on_idle() override;
    void on_write() override;
    void on_data_ready(const char* data, size_t len) override;
    bool wants_input() const override;
    // The request under way is answered and the connection then closes; an idle one closes
    // at once, and what its peer sends meanwhile is read and dropped.
    void wind_down() override;
    // Until the last answer is sent and taken by the peer.
    std::optional<Traffic> under_way() const override;

    // A piece of the body (once with an empty piece for a request without body); rest
    // is the number of body bytes still to come.
    virtual void on_request(const char* data, size_t len, size_t rest);
    // Collects the body into post_data().
    virtual void on_body(const char* data, size_t len, size_t offset, size_t rest);
    // The request is complete; answer now or later with send_response.
    virtual void on_request_end();

private:
    // What one request needs while it is read and answered (its bytes, parsers and
    // response): taken from the event-loop thread's spares when a request begins, given
    // back once it is answered.
    struct Exchange;
    struct GiveBack {
        void operator()(Exchange* x) const;
    };
    static std::vector<std::unique_ptr<Exchange>>& spares();
    static void clean(Exchange& x);
    Exchange& exchange();
    void give_back();

    void receive(const char* data, size_t len);
    void start_request();
    void receive_header(const char* data, size_t len);
    void parse_header_block();
    void frame_body();
    // Throws the error answer for a request whose body cannot be delimited, told in words.
    [[noreturn]] void refuse(int code, const char* text, const char* why);
    void receive_body(const char* data, size_t len);
    void hold(const char* data, size_t len);
    void await_answer(const char* rest, size_t len);
    void pause_reading();
    void take_up_next();
    void take_up_held();
    void write_head(const Response& r, size_t length, bool body_items);
    void respond_with_error(int code, const char* text);
    bool answerable();
    bool closing() const { return _winding_down || connection_close(); }
    void close_after_answer();
    void on_deadline();

    const RequestParser& rp() const;
    const HeadersParser& hp() const;
    const UrlParser& up() const;

    state _state = PREREQUEST;
    std::vector<char> _accum;
    std::unique_ptr<Exchange, GiveBack> _x;
    // The parsers' results count only once a request's header block is being parsed.
    bool _parsed = false;
    // A task that takes up the held bytes is queued.
    bool _take_up_queued = false;
    bool _streaming = false;
    bool _winding_down = false;
    // Bytes taken in, a mark of progress while winding down.
    size_t _received = 0;
    size_t _rest = 0;
    size_t _body_offset = 0;
    size_t _reqsize = 8192;
    size_t _max_body = default_max_body;
    int _head_ms = default_head_deadline_ms;
    // The head's deadline while a request head arrives, the linger's once closing.
    Deadline _deadline;
    std::chrono::steady_clock::time_point _start;
};

}  // namespace utility::http
