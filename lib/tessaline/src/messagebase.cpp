// MessageBase: the base of every message, its handler lookup, delivery mask and type ids.
#include "tessaline/messagebase.hpp"

#include <atomic>

#include "tessaline/handlerbase.hpp"
#include "tessaline/idelement.hpp"

namespace zq::korvalis::tessaline {

void MessageBase::output(std::ostream& os) const {
    os << "zq::korvalis::tessaline::MessageBase";
}

MessageBase::handler_type MessageBase::locate_handler(HandlerBase* h) const {
    return [h](const MessageBase* m) { h->default_handler(m); };
}

unsigned char MessageBase::seenby(IdElement const& e) const {
    return e.check(_mask) ? 1 : 0;
}

unsigned MessageBase::next_unique_type_id() {
    static std::atomic<unsigned> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zq::korvalis::tessaline
