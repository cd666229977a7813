// Module class "SocketReader": reads the address or path and builds the raw-byte socket source.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/socketreader.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   address                 text, peer or URL; empty reads standard input    ""
//   bind                    text, local address                              ""
//   request                 text                                             ""
//   timeout                 integer seconds, 0 to 2147483                    15
//   alive_after_disconnect  tree boolean                                     false
boost::shared_ptr<Filter> create_SocketReader(FactoryContext const& ctx) {
    constexpr int max_timeout_s = 2147483;
    ModuleKeys const keys(ctx);
    auto address = keys.text("address");
    auto bind = keys.text("bind");
    auto request = keys.text("request");
    int const timeout = keys.number<int>("timeout", 15, {0, max_timeout_s});
    bool const alive = keys.typed_boolean("alive_after_disconnect", false);
    return boost::make_shared<SocketReader>(std::move(address), std::move(bind), std::move(request), timeout, alive);
}

}  // namespace zq::korvalis::tessaline::flowassembler
