#include "tessaline/audioresampler.hpp"

#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// A rate the resampler reads must be a positive number, read as the resampler reads it.
void check_rate(boost::property_tree::ptree const& params, char const* key) {
    auto const value = params.get_optional<std::string>(std::string("options.") + key);
    if (!value)
        return;
    int rate = 0;
    try {
        rate = std::stoi(*value);
    } catch (std::exception const&) {
    }
    if (rate < 1)
        throw std::runtime_error(std::string("AudioResampler: ") + key + " must be a positive number, not \"" +
                                 *value + "\"");
}

}  // namespace

boost::shared_ptr<Filter> create_AudioResampler(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    check_rate(params, "samplerate");
    check_rate(params, "in_sample_rate");
    auto filter = boost::make_shared<AudioResampler>();
    apply_options(params, *filter);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
