// Message: gives a message type its process-wide type id and its dispatch to Handler<T>.
#pragma once

#include "tessaline/handlerbase.hpp"

namespace zq::korvalis::tessaline {

// The layer that gives a message type its process-wide type id and its dispatch to
// Handler<COMMAND>. SUPER is MessageBase or the more general message type that COMMAND
// refines: a receiver without Handler<COMMAND> gets the message through SUPER's handler.
template <class COMMAND, class SUPER>
class Message : public SUPER {
public:
    using SUPER::SUPER;

    static unsigned unique_type_id() {
        static const unsigned id = SUPER::next_unique_type_id();
        return id;
    }

    void pass_to(HandlerBase* h) const override { h->try_to_dispatch(this, unique_type_id()); }

    MessageBase::handler_type locate_handler(HandlerBase* h) const override {
        if (auto* typed = dynamic_cast<Handler<COMMAND>*>(h))
            return RealHandler<COMMAND>{typed};
        return SUPER::locate_handler(h);
    }
};

}  // namespace zq::korvalis::tessaline
