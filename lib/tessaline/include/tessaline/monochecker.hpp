// MonoChecker: a pass-through that forwards every message unchanged and in order.
#pragma once

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Passes every message on unchanged and in order.
class MonoChecker : public Filter, public Handler<command::MediaPacket> {
public:
    using Filter::handler;
    void handler(const command::MediaPacket* p) override { pass_command(p); }
    void default_handler(const MessageBase* m) override { pass_command(m); }
};

}  // namespace zq::korvalis::tessaline
