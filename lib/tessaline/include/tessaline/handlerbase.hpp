// HandlerBase and Handler<T>: the receivers of messages, with handlers cached per message type.
#pragma once

#include <deque>

#include "tessaline/messagebase.hpp"

namespace zq::korvalis::tessaline {

// Base of every receiver. Resolved handlers are cached per message type id, so after the
// first message of a type a dispatch is one table lookup and one call. The table has no
// lock: all dispatches into one receiver come from one thread at a time.
class HandlerBase {
public:
    static constexpr std::size_t dispatch_table_size = 32;

    HandlerBase() : _dispatch_table(dispatch_table_size) {}
    virtual ~HandlerBase() = default;

    // Receives every message type this receiver has no Handler<T> for; drops it.
    virtual void default_handler(const MessageBase*) {}

    void try_to_dispatch(const MessageBase* m, unsigned type_id) {
        if (type_id >= _dispatch_table.size())
            _dispatch_table.resize(type_id + 1);
        auto& entry = _dispatch_table[type_id];
        if (entry.empty())
            entry = m->locate_handler(this);
        entry(m);
    }

private:
    // A handler may dispatch another message to this receiver (re-sending a description,
    // say); growing a deque at its end keeps the running entry where it is.
    std::deque<MessageBase::handler_type> _dispatch_table;
};

// A receiver derives from Handler<T> once per accepted message type.
template <class COMMAND>
class Handler {
public:
    virtual void handler(const COMMAND* m) = 0;

protected:
    ~Handler() = default;
};

template <class COMMAND>
struct RealHandler {
    Handler<COMMAND>* _h;
    void operator()(const MessageBase* m) const { _h->handler(static_cast<const COMMAND*>(m)); }
};

}  // namespace zq::korvalis::tessaline
