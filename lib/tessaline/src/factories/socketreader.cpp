#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/flowassembler.hpp"
#include "tessaline/socketreader.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_SocketReader(FactoryContext const& ctx) {
    constexpr int max_timeout_s = 2147483;
    auto const& params = *ctx.params;
    auto address = params.get<std::string>("address", "");
    auto bind = params.get<std::string>("bind", "");
    auto request = params.get<std::string>("request", "");
    int const timeout = params.get_optional<int>("timeout").value_or(15);
    if (timeout < 0 || timeout > max_timeout_s)
        throw std::invalid_argument("SocketReader: timeout must be 0 to " + std::to_string(max_timeout_s) +
                                    " seconds, not " + std::to_string(timeout));
    bool const alive = params.get_optional<bool>("alive_after_disconnect").value_or(false);
    return boost::make_shared<SocketReader>(std::move(address), std::move(bind), std::move(request), timeout, alive);
}

}  // namespace zq::korvalis::tessaline::flowassembler
