// The socket handler base: reading, queued writing, closing and inactivity.
#include "utility/protocol.hpp"

#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/sockaddr.hpp"
#include "utility/streambuffer.hpp"
#include "utility/system.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <sstream>

namespace utility {

namespace {

// Runs one socket connection on the reactor's events. The pub_on_ methods wrap the on_ hooks in
// run_entry, which logs a failure and then ends the connection. Output waits in m_writequeue until
// on_write sends it; what is sent during a read goes out when that read ends. close lets queued
// output drain and may leave the socket half open for the peer's last input, while kill drops the
// queue and closes the descriptor at once. An m_fd of -1 means there is no open socket.
logger::category lProtocol("protocol");

using logger::DEBUG;
using logger::ERROR;
using logger::NOTICE;
using logger::Param;
using logger::VERBOSE;
using logger::WARNING;

size_t const read_chunk = 2048;
// One readiness event reads at most this many chunks, so one busy peer cannot starve
// the loop; the level-triggered event comes again in the next iteration.
int const reads_per_event = 32;

// Puts the connection's label into every line logged while a hook runs.
class LogScope : public logger::Scope {
public:
    LogScope(Protocol const* proto, char const* prefix) : _proto(proto), _prefix(prefix) {}
    void print(std::ostream& os) const override {
        os << _prefix;
        _proto->stringify(os);
    }

private:
    // Not owned: the scope must end before the connection's memory goes.
    Protocol const* _proto;
    char const* _prefix;
};

// Runs an entry point of the reactor: the connection's label is in every line logged
// meanwhile, the connection lives until the end, and an exception never leaves: it is
// logged with the entry point's name and handed to on_failure (null for a
// non-standard exception).
template <class Body, class OnFailure>
void run_entry(Protocol* p, char const* prefix, int level, char const* event, char const* entry, Body body,
               OnFailure on_failure) {
    // Opened before the first log call, so the event line carries the label too.
    LogScope scope(p, prefix);
    logger::log(lProtocol, level, event);
    auto self = p->shared_from_this();
    try {
        body();
    } catch (std::exception const& e) {
        // A peer's bytes can make a handler fail on every connection: the line names the
        // entry point (the connection is in the scope), what failed inside is for DEBUG.
        logger::limited(lProtocol, ERROR, entry, " failed on the connection's input or output");
        logger::log(lProtocol, DEBUG, entry, Param("what"), e.what());
        on_failure(&e);
    } catch (...) {
        logger::limited(lProtocol, ERROR, entry, " failed on the connection's input or output");
        on_failure(nullptr);
    }
}

// These errors mean no data yet, not a broken connection; the caller returns and waits for another
// event.
bool transient(int err) {
    return err == EAGAIN || err == EINTR || err == EINPROGRESS;
}

}  // namespace

Protocol::Protocol()
    : _eof(0), _hangup(0), _closed(0), _to_close(0), _reading(0), _write_deferred(0), _inactivity([this] {
          on_idle();
      }) {}

Protocol::~Protocol() {
    clear_queue();
}

// The queue holds raw pointers that it owns, so each item is deleted as it is taken out.
void Protocol::clear_queue() {
    while (auto* item = m_writequeue.pop_first())
        delete item;
}

void Protocol::attach(int fd) {
    // shared_from_this needs an existing shared_ptr owner, so attach cannot be called from a
    // constructor.
    auto self = shared_from_this();
    m_fd = fd;
    // Write events are asked for later, by send, when there is something to write.
    reactor::attach(self, true, false);
}

// Takes ownership of the item and deletes it if a close is already scheduled. The result is false
// either way, so it does not tell whether the item was queued.
bool Protocol::send(WriteCallback* item) {
    if (_to_close) {
        delete item;
        return false;
    }
    bool was_empty = m_writequeue.empty();
    m_writequeue.append(item);
    // Only the first item of an empty queue has to arrange for writing. During a read a flag is
    // enough, as pub_on_read writes once the handler is done; otherwise a write event is asked
    // for.
    if (was_empty && _reading) {
        _write_deferred = 1;
    } else if (was_empty) {
        auto self = shared_from_this();
        reactor::enable_w(self);
        logger::log(lProtocol, DEBUG, "enable_w");
    }
    logger::log(lProtocol, DEBUG, Param("queued_callback"), static_cast<void const*>(item));
    return false;
}

bool Protocol::send_bytes(void const* data, size_t n, void (StreamBuffer::*add)(void const*, size_t)) {
    // Bytes join the last queued StreamBuffer, so many small sends share one item. That needs no
    // new write event, as the queue was not empty.
    if (auto* last = dynamic_cast<StreamBuffer*>(m_writequeue.last())) {
        (last->*add)(data, n);
        return false;
    }
    if (_to_close)
        return false;
    auto* sb = new StreamBuffer;
    (sb->*add)(data, n);
    return send(sb);
}

bool Protocol::send(void const* data, size_t n) {
    return send_bytes(data, n, &StreamBuffer::append);
}

bool Protocol::send(char const* text) {
    return send(text, std::char_traits<char>::length(text));
}

bool Protocol::send_static(char const* data, size_t n) {
    return send_bytes(data, n, &StreamBuffer::append_static);
}

bool Protocol::send_static(char const* text) {
    return send_static(text, std::char_traits<char>::length(text));
}

size_t Protocol::write_queue_size() const {
    size_t sum = 0;
    for (auto const& item : m_writequeue)
        sum += item.size();
    logger::log(lProtocol, VERBOSE, Param("write_queue_size"), sum);
    return sum;
}

void Protocol::set_inactivity_timeout(int ms) {
    // An unchanged value returns early and does not restart the running timer.
    if (ms == _inactivity_timeout)
        return;
    _inactivity_timeout = ms;
    reset_inactivity_timer();
}

void Protocol::reset_inactivity_timer() {
    // Zero means no limit; any other value starts the wait anew, which pub_on_read and
    // pub_on_write do for each event.
    if (_inactivity_timeout == 0)
        _inactivity.clear();
    else
        _inactivity.set(*this, _inactivity_timeout);
}

void Protocol::pub_on_read() {
    run_entry(
        this, "read@", DEBUG, "read event", "pub_on_read",
        [this] {
            reset_inactivity_timer();
            // From here on send sets _write_deferred instead of enabling write events.
            _reading = 1;
            on_read();
        },
        [this](std::exception const*) { kill(); });
    // Stands after run_entry so that it is also cleared when the handler threw.
    _reading = 0;
    // The answers to what was read go out now, those of pipelined requests together.
    if (_write_deferred) {
        _write_deferred = 0;
        // The handler may have killed the connection, and then there is no descriptor to write to.
        if (m_fd != -1)
            pub_on_write();
    }
}

void Protocol::on_read() {
    char buf[read_chunk];
    // At most 32 reads of 2048 bytes, or 65,536 bytes, per event. wants_input is asked again
    // before each one, so a handler can stop the reading between chunks.
    for (int i = 0; i < reads_per_event && wants_input(); ++i) {
        ssize_t n = ::read(m_fd, buf, sizeof buf);
        logger::log(lProtocol, DEBUG, n, " bytes read");
        if (n > 0) {
            on_data_ready(buf, static_cast<size_t>(n));
            // A short read means that the socket is empty for now, which saves a further read that
            // would just fail with EAGAIN.
            if (static_cast<size_t>(n) < sizeof buf)
                return;
        } else if (n == 0) {
            pub_on_eof();
            return;
        } else {
            if (!transient(errno))
                on_error(errno);
            return;
        }
    }
}

// One read for handlers that bring their own buffer. End of input, no data yet and an error all
// give 0; for the first and last the hooks have already run, so the connection may be closed when
// this returns.
size_t Protocol::do_read(char* buf, size_t size) {
    ssize_t n = ::read(m_fd, buf, size);
    logger::log(lProtocol, DEBUG, n, " bytes read");
    if (n > 0)
        return static_cast<size_t>(n);
    if (n == 0)
        pub_on_eof();
    else if (!transient(errno))
        on_error(errno);
    return 0;
}

void Protocol::pub_on_eof() {
    logger::log(lProtocol, NOTICE, Param("status"), "eof");
    auto self = shared_from_this();
    // A socket at end of input stays readable, so the level-triggered event would come again and
    // again if it were left on.
    reactor::disable_r(self);
    // Set before close, so that do_close kills the connection instead of half closing it and
    // waiting for input that cannot come.
    _eof = 1;
    on_eof();
    close();
}

void Protocol::pub_on_write() {
    run_entry(
        this, "write@", DEBUG, "write event", "pub_on_write",
        [this] {
            reset_inactivity_timer();
            on_write();
            // Completes a close that had to wait: the last queued item has just gone out.
            if (_to_close && m_writequeue.empty())
                do_close();
        },
        [this](std::exception const* e) {
            // A broken pipe is the peer hanging up.
            auto const* os = dynamic_cast<OSError const*>(e);
            if (os && os->m_errno == EPIPE)
                pub_on_hup();
            else
                kill();
        });
}

void Protocol::on_write() {
    auto self = shared_from_this();
    while (WriteCallback* item = m_writequeue.pop_first()) {
        while (!m_writequeue.empty()) {
            // Items are joined for as long as merge accepts the next one. It may return another
            // object than item, so the loop goes on with the result.
            WriteCallback* merged = item->merge(m_writequeue.first());
            if (!merged)
                break;
            item = merged;
        }
        bool done;
        try {
            done = item->on_write(m_fd);
        } catch (...) {
            // The item has left the queue and has no other owner, so it is freed before the
            // exception goes on to run_entry.
            delete item;
            throw;
        }
        if (!done) {
            // Back to the front, since its remaining bytes must go out before those of later
            // items.
            m_writequeue.prepend(item);
            reactor::enable_w(self);
            return;
        }
        delete item;
    }
    // With nothing left to send, a writable socket would otherwise raise events without end.
    reactor::disable_w(self);
}

void Protocol::pub_on_hup() {
    run_entry(
        this, "hup@", NOTICE, "hangup event", "pub_on_hup",
        [this] {
            // Set before the hooks, so that a close called from one does not wait for output that
            // can no longer be delivered.
            _hangup = 1;
            on_hup();
            on_disconnect();
            kill();
        },
        [this](std::exception const*) { kill(); });
}

void Protocol::close() {
    // With output pending and the peer still there, only _to_close is set: send then refuses new
    // items, and pub_on_write calls do_close once the queue is empty.
    if (_hangup || m_writequeue.empty()) {
        on_disconnect();
        do_close();
    } else if (!_closed) {
        _to_close = 1;
        logger::log(lProtocol, DEBUG, "close scheduled");
    }
}

void Protocol::do_close() {
    _closed = 1;
    if (_eof || _hangup) {
        logger::log(lProtocol, DEBUG, "half_closed, invoking kill");
        kill();
        return;
    }
    // Ends our sending side but keeps the descriptor open for reading. The peer's end of input
    // later leads through pub_on_eof and close back to do_close, which then finds _eof set and
    // calls kill.
    while (::shutdown(m_fd, SHUT_WR) == -1) {
        int e = errno;
        logger::log(lProtocol, DEBUG, "shutdown: ", utils::system::Errno(e));
        if (e == EINTR)
            continue;
        // There is no connection to half close, so the descriptor is closed at once.
        if (e == ENOTSOCK || e == ENOTCONN) {
            kill();
            return;
        }
        throw OSError(e, "shutdown");
    }
}

void Protocol::kill() {
    // Detaching may drop the last other reference, and the members are still used below.
    auto self = shared_from_this();
    clear_queue();
    _closed = 1;
    // A second call ends here, so hooks and failure handlers may both call kill.
    if (m_fd == -1) {
        logger::log(lProtocol, VERBOSE, "kill called twice");
        return;
    }
    // Detached before the close, since the system may give the number to a new socket as soon as
    // it is free.
    reactor::detach(self);
    while (::shutdown(m_fd, SHUT_RDWR) == -1 && errno != ENOTSOCK && errno != ENOTCONN) {
        if (errno != EINTR) {
            logger::log(lProtocol, WARNING, "shutdown(", m_fd, "): ", utils::system::Errno(errno));
            break;
        }
    }
    while (::close(m_fd) == -1) {
        if (errno != EINTR) {
            logger::log(lProtocol, ERROR, "close:", Param("fd"), m_fd, " ", utils::system::Errno(errno));
            break;
        }
    }
    logger::log(lProtocol, NOTICE, Param("fd_closed"), m_fd);
    // Reset last, because the calls and log lines above still need the number.
    m_fd = -1;
}

void Protocol::on_connect() {}

void Protocol::on_error(int err) {
    logger::log(lProtocol, WARNING, utils::system::Errno(err));
    // The hook runs before kill, while the descriptor is still open.
    on_disconnect();
    kill();
}

void Protocol::on_hup() {}

void Protocol::on_eof() {}

void Protocol::on_idle() {
    logger::log(lProtocol, NOTICE, "idle: fd=", m_fd);
    // With zero, a later reset_inactivity_timer clears the timer instead of starting it again.
    _inactivity_timeout = 0;
    on_disconnect();
    kill();
}

void Protocol::on_disconnect() {}

void Protocol::on_data_ready(char const*, size_t) {}

void Protocol::stringify(std::ostream& os) const {
    // The label is built once and kept, so lines logged after the socket is closed still show its
    // number and addresses.
    if (!_loglabel.empty()) {
        os << _loglabel;
        return;
    }
    // This short form is not kept, so a connection that is labelled before attach gets its full
    // label later.
    if (m_fd == -1) {
        os << static_cast<void const*>(this) << " fd=" << -1;
        return;
    }
    std::ostringstream label;
    label << static_cast<void const*>(this) << " fd=" << m_fd;
    sockaddr_storage local{}, peer{};
    socklen_t llen = sizeof local, plen = sizeof peer;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
        label << ' ' << reinterpret_cast<sockaddr const&>(local);
        // The peer's address is added only if the system knows it; the label then ends in
        // local/peer.
        if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
            label << '/' << reinterpret_cast<sockaddr const&>(peer);
    }
    _loglabel = label.str();
    os << _loglabel;
}

}  // namespace utility
