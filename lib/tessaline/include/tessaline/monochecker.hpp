#pragma once

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline {

// Passes every message on unchanged and in order.
class MonoChecker : public Filter, public Handler<command::MediaPacket> {
public:
    void handler(const command::MediaPacket* p) override { pass_command(p); }
    void default_handler(const MessageBase* m) override { pass_command(m); }
};

namespace flowassembler {
// Module class "MonoChecker"; reads no key.
boost::shared_ptr<Filter> create_MonoChecker(FactoryContext const& ctx);
}  // namespace flowassembler

}  // namespace zq::korvalis::tessaline
