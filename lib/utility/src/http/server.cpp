// The HTTP/1.x server connection: reading requests, pacing pipelined ones, writing answers.
#include "utility/http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ostream>
#include <string_view>

#include "requestdata.hpp"
#include "transfercoding.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/sockutil.hpp"
#include "utility/streambuffer.hpp"

namespace utility::http {

namespace {

logger::category lHttp("http");

using logger::DEBUG;
using logger::ERROR;
using logger::INFO;
using logger::VERBOSE;
using logger::WARNING;

// Success answers are routine: a ranged GET (206) of a player is logged as a whole one is;
// so are the failures a handler marks as routine.
int access_log_level(int status, bool routine) {
    return routine || (status >= 200 && status < 300) ? INFO : WARNING;
}

// The header of an answer whose body items follow, sent with MSG_MORE: it waits in the
// socket for the body's first bytes and leaves in the same packet. TCP_CORK would do the
// same, but a socket corked while a file range is queued sends the rest after each
// acknowledgement up to a millisecond late, again and again within a megabyte.
class HeaderBeforeBody final : public WriteCallback {
public:
    explicit HeaderBeforeBody(const std::string& text) : _text(text) {}

    bool on_write(int fd) override {
        while (_sent < _text.size()) {
            const ssize_t n = ::send(fd, _text.data() + _sent, _text.size() - _sent, MSG_MORE | MSG_NOSIGNAL);
            if (n >= 0)
                _sent += static_cast<size_t>(n);
            else if (errno == EAGAIN)
                return false;
            else if (errno != EINTR)
                throw OSError(errno, "send");
        }
        return true;
    }

    size_t size() const override { return _text.size() - _sent; }

private:
    std::string _text;
    size_t _sent = 0;
};

// Writes the access-log line once every byte of the answer before it is handed to the socket.
class HttpLogger final : public WriteCallback {
public:
    HttpLogger(int level, int status, std::string msg, std::string request, std::string url, uint32_t content_length,
               std::chrono::steady_clock::time_point start)
        : _level(level),
          _status(status),
          _msg(std::move(msg)),
          _request(std::move(request)),
          _url(std::move(url)),
          _content_length(content_length),
          _start(start) {}

    bool on_write(int) override {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - _start);
        const double ms = static_cast<double>(elapsed.count()) / 1000000.0;
        // Refused requests are a peer's to repeat: those lines are limited.
        if (_level == WARNING)
            logger::limited(lHttp, _level, _status, " ", _msg, " ", _request, " ", _url, " ", _content_length, " [", ms,
                            "ms]");
        else
            logger::log(lHttp, _level, _status, " ", _msg, " ", _request, " ", _url, " ", _content_length, " [", ms,
                        "ms]");
        return true;
    }

private:
    int _level;
    int _status;
    std::string _msg;
    std::string _request;
    std::string _url;
    uint32_t _content_length;
    std::chrono::steady_clock::time_point _start;
};

template <class Number>
void append_number(std::string& s, Number n) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    s.append(digits, end);
}

// The first line of a grammar's message: the rest quotes the client's header lines,
// credentials among them.
std::string_view first_line(std::string_view text) {
    const size_t cut = std::min(text.find("\\r"), text.find("\\n"));
    return text.substr(0, cut);
}

// Set once the thread's spare exchanges are destroyed, at the thread's end: a connection
// taken apart later deletes its exchange. Trivially destructible, it can still be read.
thread_local bool spares_gone = false;

// Spares beyond what a loop has under way at once in the normal course (requests are read
// and answered in one turn) are deleted.
constexpr size_t max_spares = 16;

}  // namespace

// The parsers keep their memory from request to request in the spares.
struct Server::Exchange {
    std::vector<char> input;
    RequestParser rparser;
    HeadersParser hparser;
    UrlParser uparser;
    std::optional<util::Eol2Parser> eol2;
    Response response;
    std::optional<std::unordered_map<std::string, std::string>> argsmap;
    std::string host;
    std::string post_data;
};

std::vector<std::unique_ptr<Server::Exchange>>& Server::spares() {
    struct Spares {
        std::vector<std::unique_ptr<Exchange>> kept;
        ~Spares() { spares_gone = true; }
    };
    thread_local Spares spares;
    return spares.kept;
}

void Server::GiveBack::operator()(Exchange* x) const {
    std::unique_ptr<Exchange> owned(x);
    if (spares_gone || spares().size() >= max_spares)
        return;
    clean(*owned);
    spares().push_back(std::move(owned));
}

// Emptied for the next request: what it holds points into its input or answered this one.
void Server::clean(Exchange& x) {
    x.response.clear();
    x.argsmap.reset();
    x.eol2.reset();
    x.input.clear();
    x.host.clear();
    x.post_data.clear();
}

Server::Exchange& Server::exchange() {
    if (!_x) {
        auto& kept = spares();
        if (kept.empty()) {
            _x.reset(new Exchange);
        } else {
            _x.reset(kept.back().release());
            kept.pop_back();
        }
    }
    return *_x;
}

void Server::give_back() {
    _parsed = false;
    _x.reset();
}

Server::Server() : _deadline([this] { on_deadline(); }) {}

const RequestParser& Server::rp() const {
    static const RequestParser none{};
    return _parsed ? _x->rparser : none;
}

const HeadersParser& Server::hp() const {
    static const HeadersParser none{};
    return _parsed ? _x->hparser : none;
}

const UrlParser& Server::up() const {
    static const UrlParser none;
    return _parsed ? _x->uparser : none;
}

const std::string& Server::host() const {
    static const std::string none;
    return _x ? _x->host : none;
}

const std::string& Server::post_data() const {
    static const std::string none;
    return _x ? _x->post_data : none;
}

Response* Server::response() {
    return &exchange().response;
}

void Server::on_data_ready(const char* data, size_t len) {
    _received += len;
    try {
        receive(data, len);
    } catch (const error& e) {
        respond_with_error(e.code, e.message);
    } catch (const std::exception& e) {
        // What the handler failed on is for a developer; the log names the request.
        logger::limited(lHttp, ERROR, "request not answered, a handler failed on it: ", method_string().view(), " ",
                        show_line_ends(url().view()));
        logger::log(lHttp, DEBUG, "the handler failed: ", e.what());
        respond_with_error(500, "General error");
    }
}

void Server::receive(const char* data, size_t len) {
    // A killed connection can answer nothing more.
    if (fileno() == -1)
        _state = CLOSED;
    switch (_state) {
        case PREREQUEST:
            start_request();
            [[fallthrough]];
        case REQUEST:
            return receive_header(data, len);
        case BODY:
            return receive_body(data, len);
        case POSTREQUEST:
        case HELD:
            return hold(data, len);
        case CLOSED:
            return;
    }
}

void Server::start_request() {
    _state = REQUEST;
    _deadline.set(*this, _head_ms);
    // An exchange still held (an answer that never came) is emptied: the previous
    // request's results point into its input, and its response must not leak into an
    // error answer to this one.
    _parsed = false;
    clean(exchange());
    _x->eol2.emplace();
    _start = std::chrono::steady_clock::now();
}

void Server::receive_header(const char* data, size_t len) {
    std::vector<char>& input = _x->input;
    if (logger::getlevel(lHttp) >= DEBUG)
        logger::log(lHttp, DEBUG, "request data: ",
                    show_request_data(std::string_view(input.data(), input.size()), std::string_view(data, len)));
    const char* end = _x->eol2->parse(data, data + len);
    if (input.size() + static_cast<size_t>(end - data) > max_header_block)
        throw error(431, "Request Header Fields Too Large");
    input.insert(input.end(), data, end);
    if (!_x->eol2->done())
        return;
    _deadline.clear();
    parse_header_block();
    const auto rest = static_cast<size_t>(data + len - end);
    if (_rest != 0) {
        _state = BODY;
        _body_offset = 0;
        receive_body(end, rest);
    } else {
        await_answer(end, rest);
        on_request(end, 0, 0);
    }
}

void Server::parse_header_block() {
    Exchange& x = *_x;
    _parsed = true;
    x.rparser = RequestParser{};
    x.hparser.clear();
    x.uparser.reset();
    x.argsmap.reset();
    const char* begin = x.input.data();
    const char* end = begin + x.input.size();
    // A request the grammars refuse is the client's fault, not the server's.
    try {
        x.hparser.parse(x.rparser.parse(begin, end), end);
    } catch (const RequestParser::Version& e) {
        logger::limited(lHttp, WARNING, first_line(e.what()), "'");
        throw error(505, "HTTP Version Not Supported");
    } catch (const RequestParser::Error& e) {
        logger::limited(lHttp, WARNING, first_line(e.what()), "'");
        throw error(400, "Bad Request");
    } catch (const HeadersParser::Bad& e) {
        logger::limited(lHttp, WARNING, e.what());
        throw error(400, "Bad Request");
    }
    const utils::ByteRange& target = x.rparser.url();
    x.uparser.parse(target.start, target.end, target.end);
    logger::log(lHttp, VERBOSE, method_string().view(), " ", url().view(), " ", protocol_string().view(),
                " headers=", x.hparser);
    if (x.hparser.host().empty())
        x.host = x.uparser.host();
    else
        x.host.assign(x.hparser.host().view());
    if (!x.uparser.ok())
        throw error(400, "Bad Request");
    if (method() == METHOD_ANY)
        throw error(501, "Not Implemented");

    frame_body();
}

// A body is read only when its length is known and sane: reading to the end of input
// would leave no way to answer, and a doubtful length could split requests wrongly. A
// request whose body cannot be delimited is refused and its connection closed
// (respond_with_error), so that none of its bytes is read as a next request.
void Server::frame_body() {
    _rest = 0;
    const HeadersParser& headers = _x->hparser;
    const TransferCoding coding = transfer_coding(headers);
    if (coding != TransferCoding::none) {
        if (headers.has_content_length())
            refuse(400, "Bad Request", "both Content-Length and Transfer-Encoding");
        if (coding == TransferCoding::unframed || protocol() != HTTP11)
            refuse(400, "Bad Request", "a Transfer-Encoding that does not end in chunked, or not in HTTP/1.1");
        if (coding == TransferCoding::unknown)
            refuse(501, "Not Implemented", "a transfer coding other than chunked");
        // Chunked bodies are not read: a length is asked for instead.
        refuse(411, "Length Required", "a chunked body");
    }
    if (headers.content_length_invalid())
        refuse(400, "Bad Request", "Content-Length values that differ or overflow");
    if (!headers.has_content_length()) {
        if (method() == METHOD_POST || method() == METHOD_PUT)
            throw error(411, "Length Required");
        return;
    }
    // A body sent with any other method is read too, or its bytes would be taken for
    // the next request.
    if (headers.content_length64() > _max_body)
        throw error(413, "Too long");
    _rest = headers.content_length64();
}

void Server::refuse(int code, const char* text, const char* why) {
    logger::limited(lHttp, WARNING, "request refused (", code, "), its body cannot be delimited: ", why, ": ",
                    method_string().view(), " ", show_line_ends(url().view()));
    throw error(code, text);
}

void Server::receive_body(const char* data, size_t len) {
    if (len < _rest) {
        _rest -= len;
        if (len != 0)
            on_request(data, len, _rest);
        return;
    }
    const size_t body = _rest;
    _rest = 0;
    await_answer(data + body, len - body);
    on_request(data, body, 0);
}

// The request is complete: what arrived after it is kept for later, and reading stops
// (see pause_reading) until the answer is written.
void Server::await_answer(const char* rest, size_t len) {
    _state = POSTREQUEST;
    _accum.insert(_accum.end(), rest, rest + len);
}

void Server::on_read() {
    Protocol::on_read();
    pause_reading();
}

// While an answer is pending, or the next request held, the client cannot pile up
// requests. Switched off only once the bytes at hand are handled, so that an answer
// given at once with nothing held costs no change of the reactor's interest.
void Server::pause_reading() {
    if (!wants_input() && fileno() != -1)
        reactor::disable_r(shared_from_this());
}

bool Server::wants_input() const {
    return _state != POSTREQUEST && _state != HELD;
}

void Server::hold(const char* data, size_t len) {
    if (_accum.size() + len > _reqsize)
        throw error(413, "Too long");
    _accum.insert(_accum.end(), data, data + len);
}

// The last, partial packet of an answer leaves at once: with Nagle's algorithm it would
// wait behind the header's packet for the player's delayed acknowledgement, some 40 ms.
void Server::on_connect() {
    sockutil::set_nodelay(fileno(), 1);
    if (_inactivity_timeout == 0)
        set_inactivity_timeout(default_idle_ms);
}

void Server::on_idle() {
    if (_state == POSTREQUEST)
        reset_inactivity_timer();
    else
        Protocol::on_idle();
}

void Server::on_deadline() {
    if (fileno() == -1)
        return;
    if (_state == REQUEST) {
        logger::limited(lHttp, WARNING, "request head not complete within ", _head_ms, " ms");
        respond_with_error(408, "Request Timeout");
    } else if (_state == CLOSED) {
        // Still writing its last answer: the inactivity timeout watches that.
        if (!m_writequeue.empty())
            _deadline.set(*this, close_linger_ms);
        else
            kill();
    }
}

void Server::on_eof() {
    switch (_state) {
        case PREREQUEST:
        case CLOSED:
            Protocol::close();
            break;
        case REQUEST:
        case BODY:
            Protocol::kill();
            break;
        case POSTREQUEST:
        case HELD:
            break;
    }
}

void Server::on_request(const char* data, size_t len, size_t rest) {
    if (len != 0) {
        on_body(data, len, _body_offset, rest);
        _body_offset += len;
    }
    if (rest == 0)
        on_request_end();
}

void Server::on_body(const char* data, size_t len, size_t, size_t) {
    _x->post_data.append(data, len);
    if (logger::getlevel(lHttp) >= DEBUG)
        logger::log(lHttp, DEBUG, "request on_body: ", show_line_ends(std::string_view(data, len)));
}

void Server::on_request_end() {}

bool Server::connection_close() const {
    return hp().connection_close() || (protocol() != HTTP11 && !hp().connection_keepalive());
}

boost::optional<std::string> Server::arg(const std::string& name) {
    if (!_parsed)
        return boost::none;
    auto& argsmap = _x->argsmap;
    if (!argsmap) {
        argsmap.emplace();
        for (const auto& [n, v] : up().args())
            argsmap->emplace(n, v);
    }
    const auto it = argsmap->find(name);
    if (it == argsmap->end())
        return boost::none;
    return it->second;
}

void Server::send_response() {
    send_response(response());
}

void Server::send_status(int code, char const* text) {
    Response r;
    r.setStatus(code, text);
    send_response(&r);
}

// An answer for a connection that is gone or already closing after an error is dropped.
bool Server::answerable() {
    if (fileno() != -1 && _state != CLOSED)
        return true;
    _state = CLOSED;
    return false;
}

void Server::send_response(Response* r) {
    if (!answerable())
        return;
    size_t length = r->_data.size();
    if (length == 0)
        for (const WriteCallback& item : r->_body)
            length += item.size();
    // Bytes leave in one write with the header; body items (files sent with sendfile)
    // write the bytes that push the header out, so there must be some.
    write_head(*r, length, r->_data.empty() && length != 0 && method() != METHOD_HEAD);

    if (method() != METHOD_HEAD) {
        if (!r->_data.empty()) {
            if (logger::getlevel(lHttp) >= DEBUG)
                logger::log(lHttp, DEBUG, length, ", ", r->_data.size(), ", response body: \"",
                            std::string_view(r->_data.data(), r->_data.size()), "\"");
            send(r->_data.data(), r->_data.size());
        } else {
            while (WriteCallback* item = r->_body.pop_first())
                send(item);
        }
    }
    if (const int level = access_log_level(r->_status, r->_routine); logger::getlevel(lHttp) >= level)
        send(new HttpLogger(level, r->_status, r->_msg, method_string().str(), url().str(),
                            static_cast<uint32_t>(length), _start));
    finish_request();
}

// Made in a buffer the event loop's connections share, since it is copied into the
// connection's output (where the answers to pipelined requests join one another) before
// any other answer is made: an idle connection holds no head.
void Server::write_head(const Response& r, size_t length, bool body_items) {
    thread_local std::string h;
    h.clear();
    h += "HTTP/1.1 ";
    append_number(h, r._status);
    h += ' ';
    h += r._msg;
    h += "\r\nContent-Length: ";
    append_number(h, length);
    h += "\r\n";
    h += r._header_lines;
    if (!r._connection_header && _winding_down)
        h += "Connection: close\r\n";
    else if (!r._connection_header && !connection_close())
        h += "Connection: Keep-Alive\r\n";
    h += "\r\n";
    if (body_items)
        send(new HeaderBeforeBody(h));
    else
        send(h.data(), h.size());
}

void Server::send_raw_string(const char* text) {
    if (!answerable())
        return;
    send(text);
    finish_request();
}

// The answer is given: the exchange goes back to the spares, so that an idle keep-alive
// connection holds none (a player's connection holds one only while its request is read
// and answered).
void Server::finish_request() {
    const bool reading = fileno() != -1 && !is_eof();
    const bool close = closing();
    give_back();
    if (close) {
        close_after_answer();
        // Read on, so that the peer's end of input finishes the connection.
        if (reading && fileno() != -1)
            reactor::enable_r(shared_from_this());
        return;
    }
    _state = HELD;
    take_up_next();
}

// The next request is taken up once the output has room, and never inside the answer
// just given: the handler that gave it may still hold a lock that the next answer
// needs, and a long pipeline would nest one call per request.
void Server::take_up_next() {
    if (_take_up_queued || fileno() == -1 || write_queue_size() > max_unsent_output)
        return;
    if (_accum.empty()) {
        _state = PREREQUEST;
        if (!is_eof())
            reactor::enable_r(shared_from_this());
        return;
    }
    _take_up_queued = true;
    boost::weak_ptr<Server> const weak = self<Server>();
    reactor::schedule([weak] {
        if (auto const server = weak.lock())
            server->take_up_held();
    });
}

void Server::take_up_held() {
    _take_up_queued = false;
    if (_state != HELD || fileno() == -1)
        return;
    _state = PREREQUEST;
    std::vector<char> pending;
    pending.swap(_accum);
    on_data_ready(pending.data(), pending.size());
    // Only a request that the held bytes left incomplete reads on; an answered one has
    // seen to the next step itself.
    if ((_state == REQUEST || _state == BODY) && fileno() != -1 && !is_eof())
        reactor::enable_r(shared_from_this());
}

// Output handed to the socket makes room for a request held back for it.
void Server::on_write() {
    Protocol::on_write();
    if (_state == HELD)
        take_up_next();
}

void Server::respond_with_error(int code, const char* text) {
    // The connection closes after this answer: nothing held back is taken up.
    _accum.clear();
    response()->setStatus(code, text);
    send_response(response());
    close_after_answer();
}

void Server::wind_down() {
    if (fileno() == -1 || _state == CLOSED)
        return;
    _winding_down = true;
    // Bytes already here begin a request that is under way.
    if (_state == PREREQUEST && !is_eof())
        pub_on_read();
    if (fileno() == -1)
        return;
    switch (_state) {
        case PREREQUEST:
            close_after_answer();
            break;
        case HELD:
            // Its answer is queued; a request pipelined behind it is not taken up.
            _accum.clear();
            close_after_answer();
            break;
        case POSTREQUEST:
            if (_streaming)
                close_after_answer();
            break;
        case REQUEST:
        case BODY:
        case CLOSED:
            break;
    }
    // Input left unread when the socket is closed would reset the connection, cutting off
    // what the peer has still to take.
    if (_state == CLOSED && fileno() != -1 && !is_eof())
        reactor::enable_r(shared_from_this());
}

std::optional<Protocol::Traffic> Server::under_way() const {
    if (fileno() == -1)
        return std::nullopt;
    const size_t to_send = write_queue_size() + sockutil::send_queue_size(fileno());
    if (_state == CLOSED && m_writequeue.empty() && to_send == 0)
        return std::nullopt;
    return Traffic{_received, to_send};
}

void Server::close_after_answer() {
    Protocol::close();
    _state = CLOSED;
    if (fileno() != -1)
        _deadline.set(*this, close_linger_ms);
}

}  // namespace utility::http
