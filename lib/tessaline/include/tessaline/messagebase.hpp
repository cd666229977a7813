// MessageBase: the base of every message, its handler lookup, delivery mask and type ids.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>

#include "tessaline/idmask.hpp"

namespace zq::korvalis::tessaline {

class HandlerBase;
class IdElement;

// Base of every message. A message is shared through boost::intrusive_ptr and never
// changes after it is sent; receivers only stamp its delivery mask.
class MessageBase {
public:
    using handler_type = boost::function<void(const MessageBase*)>;

    MessageBase() = default;
    MessageBase(MessageBase const&) = delete;
    MessageBase& operator=(MessageBase const&) = delete;
    virtual ~MessageBase() = default;

    virtual void pass_to(HandlerBase* h) const = 0;
    virtual void output(std::ostream& os) const;
    virtual handler_type locate_handler(HandlerBase* h) const;

    // What a queued message weighs against a filter's byte budget: media messages count
    // the payload they keep alive, every other message counts as small.
    static constexpr size_t small_message_bytes = 256;
    virtual size_t queue_bytes() const { return small_message_bytes; }
    // Descriptions, ends, stops, cues and commands: few and small, and holding one back
    // behind media can lock a graph (a filter scheduling onto its own full queue, a
    // fan-in waiting for a branch's end), so they enter a queue that media has filled.
    virtual bool is_control() const { return false; }
    // A decoded picture, or one copied into a packet of a raw video stream: it holds a
    // buffer of its decoder's pool whatever its weight, and a queue holds few of them.
    virtual bool is_picture() const { return false; }

    unsigned refcount() const { return static_cast<unsigned>(_refcount.load(std::memory_order_relaxed)); }
    unsigned char seenby(IdElement const& e) const;

    friend void intrusive_ptr_add_ref(const MessageBase* m) { m->_refcount.fetch_add(1, std::memory_order_relaxed); }
    friend void intrusive_ptr_release(const MessageBase* m) {
        if (m->_refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete m;
    }

protected:
    static unsigned next_unique_type_id();

private:
    mutable std::atomic<int32_t> _refcount{0};
    IdMask _mask;
};

using MessagePtr = boost::intrusive_ptr<const MessageBase>;

inline std::ostream& operator<<(std::ostream& os, MessageBase const& m) {
    m.output(os);
    return os;
}

}  // namespace zq::korvalis::tessaline
