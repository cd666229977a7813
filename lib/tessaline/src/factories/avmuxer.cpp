#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <boost/make_shared.hpp>

#include "tessaline/avmuxer.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

bool is_hex_number(std::string const& text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    for (size_t i = 2; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// "0x" and hexadecimal digits, or a decimal number at the start of the text; -1 for no
// number or one beyond the signed 32-bit range.
int read_pid(std::string const& text) {
    bool const hex = is_hex_number(text);
    char const* start = hex ? text.c_str() + 2 : text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(start, &end, hex ? 16 : 10);
    if (end == start || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return -1;
    return static_cast<int>(value);
}

}  // namespace

boost::shared_ptr<Filter> create_AVMuxer(FactoryContext const& ctx) {
    auto const& p = *ctx.params;
    stream_vec streams;
    if (auto chosen = p.get_child_optional("streams"))
        for (auto const& [name, pid] : *chosen)
            streams.emplace_back(name, read_pid(pid.data()));
    auto const service_name = p.get<std::string>("service_name", "Flowassembler");
    auto const service_provider = p.get<std::string>("service_provider", "Tessaline");
    int const rotation_period_s = p.get<int>("rotation_period_s", 0);
    int const check_context_s = p.get<int>("check_context", 15);
    auto const format = p.get<std::string>("format", "flv");
    auto muxer = boost::make_shared<AVMuxer>(p.get<std::string>("uri"), service_name, service_provider,
                                             std::move(streams), format, rotation_period_s, check_context_s);
    if (auto options = p.get_child_optional("options"))
        for (auto const& [key, value] : *options)
            muxer->set_option(key, value.data());
    if (int limit = p.get<int>("error_limit", AVMuxer::default_error_limit); limit > 0)
        muxer->set_error_limit(limit);
    return muxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
