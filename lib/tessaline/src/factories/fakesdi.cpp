#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "tessaline/fakesdi.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// "5%" is 0.05; any other text is the chance itself, so "5" is certain.
double chance(ptree const& params, char const* key, char const* dflt) {
    auto const text = params.get<std::string>(key, dflt);
    size_t const percent = text.find('%');
    double const value = percent == std::string::npos ? std::stod(text) : std::stod(text.substr(0, percent)) / 100.0;
    if (!(value >= 0.0))
        throw std::invalid_argument(std::string("FakeSDI: \"") + key + "\" must not be negative: " + text);
    return value;
}

std::unordered_set<int32_t> mutes(ptree const& params) {
    std::unordered_set<int32_t> out;
    std::istringstream words(params.get<std::string>("mute", ""));
    for (std::string word; words >> word;)
        out.insert(boost::lexical_cast<int32_t>(word));
    return out;
}

// A configuration error unless lo <= value <= hi.
template <class T>
T within(char const* key, T value, T lo, T hi) {
    if (value < lo || value > hi)
        throw std::invalid_argument(std::string("FakeSDI: \"") + key + "\" must be " + std::to_string(lo) + " to " +
                                    std::to_string(hi) + ", not " + std::to_string(value));
    return value;
}

}  // namespace

boost::shared_ptr<Filter> create_FakeSDI(FactoryContext const& ctx) {
    constexpr int32_t max_size = 8192;
    constexpr int32_t max_channels = 64;
    constexpr int32_t int_max = std::numeric_limits<int32_t>::max();
    auto const& params = *ctx.params;
    auto integer = [&](char const* key, int32_t dflt) { return params.get_optional<int32_t>(key).value_or(dflt); };

    FakeSDI::Params p;
    p.channel_name = params.get<std::string>("channel_name", p.channel_name);
    p.tb_num = within("tb_num", integer("tb_num", p.tb_num), 1, int_max);
    p.tb_den = within("tb_den", integer("tb_den", p.tb_den), 1, int_max);
    p.start_ts = params.get_optional<int64_t>("start_ts").value_or(0);
    p.width = within("width", integer("width", p.width), 2, max_size);
    if (p.width % 2)
        throw std::invalid_argument("FakeSDI: \"width\" must be even for whole UYVY pixel pairs");
    p.height = within("height", integer("height", p.height), 1, max_size);
    p.nchan = within("nChan", integer("nChan", p.nchan), 1, max_channels);
    p.emulate_live = integer("emulate_live", 1) == 1;
    p.interlaced = integer("interlaced", 0) == 1;
    p.mutes = mutes(params);
    p.stable_for = integer("stable_for", p.stable_for);
    p.disconnect_chance = chance(params, "disconnect_chance", "0");
    p.drop_video_chance = chance(params, "drop_video_chance", "0");
    p.drop_audio_chance = chance(params, "drop_audio_chance", "0");
    p.sub_period = within("sub_period", integer("sub_period", p.sub_period), 1, int_max / 1000);
    p.sub_cycle = chance(params, "sub_cycle", "1");
    if (p.sub_period * p.sub_cycle * 1000.0 > int_max)
        throw std::invalid_argument("FakeSDI: a subtitle may be shown at most " + std::to_string(int_max / 1000) +
                                    " seconds");
    p.num_a_tracks = within("num_a_tracks", integer("num_a_tracks", p.num_a_tracks), 0, max_channels);
    if (std::ceil(static_cast<double>(p.tb_den) / p.tb_num / 25.0) > int_max)
        throw std::invalid_argument("FakeSDI: one tick does not fit the time base " + std::to_string(p.tb_num) + "/" +
                                    std::to_string(p.tb_den));
    return boost::make_shared<FakeSDI>(p);
}

}  // namespace zq::korvalis::tessaline::flowassembler
