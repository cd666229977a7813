// The base of every socket handler that the reactor drives.
#pragma once

#include "utility/deadline.hpp"
#include "utility/list2.hpp"
#include "utility/reactor.hpp"
#include "utility/writecallback.hpp"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>

namespace utility {

class StreamBuffer;

// Base of every socket handler: one object per open descriptor, owned by a
// boost::shared_ptr and used on the reactor thread only. Other threads reach it by
// queuing a reactor task that holds a weak reference.
class Protocol : public boost::enable_shared_from_this<Protocol> {
public:
    using sptr = boost::shared_ptr<Protocol>;
    using wptr = boost::weak_ptr<Protocol>;

    // What a connection still has under way while the loop winds down: the bytes it has
    // taken in so far and those it has still to send, compared between looks to see the
    // exchange move.
    struct Traffic {
        size_t taken = 0;
        size_t to_send = 0;
        bool operator==(Traffic const&) const = default;
    };

    Protocol();
    Protocol(Protocol const&) = delete;
    Protocol& operator=(Protocol const&) = delete;
    virtual ~Protocol();

    int fileno() const { return m_fd; }
    // Takes the descriptor and registers for reading with the reactor, which holds the
    // object until kill().
    void attach(int fd);

    // Queues an item and takes it over; discarded at once while a close is pending.
    bool send(WriteCallback* item);
    // Copies the bytes into the output.
    bool send(void const* data, size_t n);
    bool send(char const* text);
    // Bytes over 32 are referenced, not copied: they must outlive the connection.
    bool send_static(char const* data, size_t n);
    bool send_static(char const* text);

    size_t write_queue_size() const;
    // Milliseconds without reading or writing after which the connection is idle; 0 turns
    // it off, a pending timer included.
    void set_inactivity_timeout(int ms);

    // Graceful end: waits for the queued output, then shuts the write side down.
    void close();
    // Immediate end: drops the output, detaches and closes the descriptor.
    void kill();

    template <class T>
    boost::shared_ptr<T> self() {
        return boost::static_pointer_cast<T>(shared_from_this());
    }

    // Entry points of the reactor; they never throw.
    void pub_on_read();
    void pub_on_write();
    void pub_on_hup();
    void pub_on_eof();

    void mark_eof() { _eof = 1; }
    void mark_hangup() { _hangup = 1; }
    bool is_eof() const { return _eof; }
    bool is_hangup() const { return _hangup; }
    // True from close() or kill() on.
    bool is_closed() const { return _closed; }

    // Hooks for subclasses.
    virtual void on_connect();
    virtual void on_read();
    virtual void on_write();
    virtual void on_error(int err);
    virtual void on_hup();
    virtual void on_eof();
    virtual void on_idle();
    // The connection is going away; may run twice (local close, then the peer's end).
    virtual void on_disconnect();
    virtual void on_data_ready(char const* data, size_t n);
    // The read loop reads on only while this holds: a handler that holds back further
    // input until it has answered leaves it in the socket, where the peer's sending waits.
    virtual bool wants_input() const { return true; }
    virtual void stringify(std::ostream& os) const;

    // The loop winds down before the process ends (reactor::wind_down): take no new work
    // and finish what is under way. Nothing by default.
    virtual void wind_down() {}
    // Once winding down: what is still under way, or nothing once it is done.
    virtual std::optional<Traffic> under_way() const { return std::nullopt; }

protected:
    // One read for subclasses that read themselves; the count, or 0.
    size_t do_read(char* buf, size_t size);
    void do_close();
    void reset_inactivity_timer();

    int m_fd = -1;
    utils::List2<WriteQueueTag, WriteCallback> m_writequeue;
    unsigned _eof : 1;
    unsigned _hangup : 1;
    unsigned _closed : 1;
    unsigned _to_close : 1;
    // Set while a read event runs: output queued meanwhile is written when it ends, in
    // one go, without a write event of its own.
    unsigned _reading : 1;
    unsigned _write_deferred : 1;
    mutable std::string _loglabel;
    int _inactivity_timeout = 0;
    Deadline _inactivity;

private:
    bool send_bytes(void const* data, size_t n, void (StreamBuffer::*add)(void const*, size_t));
    void clear_queue();
};

}  // namespace utility
