// SocketReader: reads a TCP or unix stream, or standard input, as blocks of raw bytes on the event loop.
#include "tessaline/socketreader.hpp"

#include <fcntl.h>

#include <cerrno>
#include <regex>
#include <string_view>

#include <boost/make_shared.hpp>

#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/command/stop.hpp"
#include "utility/connect.hpp"
#include "utility/except.hpp"
#include "utility/http/urlparser.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"
#include "utility/sockaddr.hpp"

namespace zq::korvalis::tessaline {

namespace {

using namespace utility::logger;

category log_socketreader("socketreader");

constexpr std::string_view head_end = "\r\n\r\n";
constexpr int reconnect_ms = 5000;

// An "http" URL with a path: its answer is read as an HTTP response.
bool is_http_url(std::string const& to) {
    static std::regex const url(R"((.*)://(.*)/.*$)");
    std::smatch m;
    return std::regex_match(to, m, url) && m[1] == "http";
}

// The head, up to its first NUL byte, starts with a status line of code 200.
bool status_ok(std::string const& head) {
    static std::regex const status(R"(HTTP/\d\.\d *(\d{3}))");
    std::string_view text(head.data(), std::min(head.find('\0'), head.size()));
    std::cmatch m;
    return std::regex_search(text.data(), text.data() + text.size(), m, status,
                             std::regex_constants::match_continuous) &&
           m[1] == "200";
}

// The Host header of a request sent to a socket address.
std::string host_of(std::string const& address) {
    if (address.starts_with("/") || address.starts_with("unix:"))
        return "localhost";
    return address.starts_with("tcp:") ? address.substr(4) : address;
}

std::string get_request(std::string const& target, std::string const& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

}  // namespace

SocketReader::SocketReader(std::string to, std::string from, std::string request, int32_t timeout_s,
                           bool alive_after_disconnect)
    : _link(boost::make_shared<Link>()),
      _proto(boost::make_shared<Protocol>(_link)),
      _channel(new command::ChannelImpl("SocketReader")),
      _alive_after_disconnect(alive_after_disconnect),
      _to(std::move(to)),
      _from(std::move(from)),
      _request(std::move(request)),
      _timeout(timeout_s * 1000) {
    _link->reader = this;
    start_protocol();
}

SocketReader::~SocketReader() {
    std::lock_guard lock(_link->mx);
    _link->reader = nullptr;
}

void SocketReader::start_protocol() {
    try {
        if (_to.empty()) {
            // A copy of the descriptor, so that closing the connection leaves the
            // process's standard input in place.
            int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
            if (fd == -1)
                throw utility::OSError(errno, "dup of standard input");
            _proto->attach(fd);
        } else {
            connect_to_peer();
        }
    } catch (std::exception const& e) {
        log(log_socketreader, WARNING, "Socket exception: ", e.what());
    }
    _proto->set_inactivity_timeout(_timeout);
}

void SocketReader::connect_to_peer() {
    std::string target = _to;
    std::string request;
    if (is_http_url(_to)) {
        utility::http::UrlParser url;
        char const* end = _to.data() + _to.size();
        url.parse(_to.data(), end, end);
        _proto->expect_http_answer();
        target = url.host();
        request = get_request(_to, url.host());
    } else if (_from.empty() && !_request.empty()) {
        request = get_request(_request, host_of(_to));
    }
    utility::SockAddr const to = utility::make_sockaddr(target);
    if (_from.empty())
        utility::connect(_proto, to);
    else
        utility::connectfrom(_proto, to, utility::make_sockaddr(_from));
    if (!request.empty())
        _proto->send(request.data(), request.size());
}

void SocketReader::disconnected() {
    log(log_socketreader, INFO, "Disconnect");
    if (_to.empty()) {
        log(log_socketreader, NOTICE, "standard input ended; it is not read again");
        if (_alive_after_disconnect)
            hand_on(new command::Stop(_channel));
        else
            hand_on(new command::StopAll);
        return;
    }
    if (!_alive_after_disconnect) {
        hand_on(new command::StopAll);
        return;
    }
    _guard.reset(
        [link = _link] {
            std::lock_guard lock(link->mx);
            if (link->reader)
                link->reader->reopen_protocol();
        },
        reconnect_ms);
}

void SocketReader::reopen_protocol() {
    log(log_socketreader, INFO, "Try reopen");
    hand_on(new command::Stop(_channel));
    _proto = boost::make_shared<Protocol>(_link);
    _reading_paused = false;
    start_protocol();
}

// Passing on may wait for room downstream, which the event loop must never do: what it
// reads goes on from the reader's own thread, in order, and while max_in_flight blocks
// wait there the connection is not read, so that the sender waits instead.
void SocketReader::hand_on(boost::intrusive_ptr<const MessageBase> const& m) {
    auto const alive = weak_from_this().lock();
    if (!alive)
        return;
    if (++_in_flight >= max_in_flight && !_reading_paused && _proto->fileno() != -1) {
        _reading_paused = true;
        utility::reactor::disable_r(_proto);
    }
    schedule([this, m] {
        pass_command(m);
        if (--_in_flight == max_in_flight / 2)
            utility::reactor::schedule([link = _link] {
                std::lock_guard lock(link->mx);
                if (link->reader)
                    link->reader->resume_reading();
            });
    });
}

void SocketReader::resume_reading() {
    if (!std::exchange(_reading_paused, false) || _proto->fileno() == -1)
        return;
    utility::reactor::enable_r(_proto);
}

void SocketReader::Protocol::on_read() {
    read_block();
}

// A hang-up can come with the last bytes still unread (a pipe whose writer closed):
// they are read before the connection ends.
void SocketReader::Protocol::on_hup() {
    while (fileno() != -1 && read_block())
        ;
}

bool SocketReader::Protocol::read_block() {
    boost::intrusive_ptr<SocketData> block(new SocketData);
    size_t const n = do_read(block->buffer(), SocketData::block_size);
    if (n == 0)
        return false;
    std::lock_guard lock(_sc->mx);
    SocketReader* reader = _sc->reader;
    if (!reader)
        return false;
    block->resize(n);
    switch (_mode) {
        case Mode::raw:
            reader->hand_on(block);
            break;
        case Mode::head:
            take_head(block, *reader);
            break;
        case Mode::refused:
            break;
    }
    return true;
}

// Collects the HTTP head across blocks; a status other than 200 drops the whole answer,
// otherwise the bytes after the head's empty line are the data.
void SocketReader::Protocol::take_head(boost::intrusive_ptr<SocketData> const& block, SocketReader& reader) {
    size_t const before = _head.size();
    auto const [bytes, n] = block->data();
    _head.append(bytes, n);
    size_t const end = _head.find(head_end, before >= head_end.size() ? before - head_end.size() + 1 : 0);
    if (end == std::string::npos) {
        if (_head.size() > max_head) {
            log(log_socketreader, WARNING, "HTTP answer head longer than ", max_head, " bytes");
            end_connection(reader);
            kill();
        }
        return;
    }
    bool const ok = status_ok(_head);
    size_t const body = end + head_end.size() - before;
    std::string().swap(_head);
    if (!ok) {
        _mode = Mode::refused;
        return;
    }
    _mode = Mode::raw;
    if (body < n) {
        block->set_shift_body(body);
        reader.hand_on(block);
    }
}

void SocketReader::Protocol::on_disconnect() {
    std::lock_guard lock(_sc->mx);
    if (_sc->reader)
        end_connection(*_sc->reader);
}

// The runtime may report the end of one connection twice; the reader hears it once.
void SocketReader::Protocol::end_connection(SocketReader& reader) {
    if (_disconnected)
        return;
    _disconnected = true;
    reader.disconnected();
}

}  // namespace zq::korvalis::tessaline
