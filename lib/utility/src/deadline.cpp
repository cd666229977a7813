// The arming and firing of a connection's deadline timer.
#include "utility/deadline.hpp"

#include "utility/protocol.hpp"

#include <algorithm>

namespace utility {

void Deadline::set(Protocol& owner, int ms) {
    _due = now_msec() + ms;
    if (_armed > _due)
        arm(owner);
}

void Deadline::arm(Protocol& owner) {
    _armed = _due;
    Protocol::wptr weak = owner.shared_from_this();
    _timer.reset(
        [this, weak] {
            // The deadline is a member of the connection: alive while the connection is.
            if (auto p = weak.lock())
                fired(*p);
        },
        static_cast<int>(std::max<int64_t>(_due - now_msec(), 0)));
}

void Deadline::fired(Protocol& owner) {
    _armed = none;
    if (_due == none)
        return;
    if (now_msec() < _due)
        return arm(owner);
    _due = none;
    _on_due();
}

}  // namespace utility
