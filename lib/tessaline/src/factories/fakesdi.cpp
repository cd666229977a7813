// Module class "FakeSDI": reads the picture, tone, subtitle and fault keys and builds the capture-card stand-in.
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/fakesdi.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// "5%" is 0.05; any other text is the chance itself, so "5" is certain.
double chance(ModuleKeys const& keys, char const* key, char const* dflt) {
    auto const text = keys.text(key, dflt);
    bool const percent = text.ends_with('%');
    double const value =
        keys.parse_number<double>(key, percent ? text.substr(0, text.size() - 1) : text, non_negative<double>());
    return percent ? value / 100.0 : value;
}

std::unordered_set<int32_t> mutes(ModuleKeys const& keys) {
    std::unordered_set<int32_t> out;
    std::istringstream words(keys.text("mute"));
    for (std::string word; words >> word;)
        out.insert(keys.parse_number<int32_t>("mute", word));
    return out;
}

}  // namespace

// Keys of "FakeSDI":
//   channel_name       text                     "fakesdi"  the channel's name
//   tb_num, tb_den     integer, 1 or more       1, 1000    the time base of every stream
//   start_ts           64-bit integer           0          the first timestamp
//   width              even integer, 2 to 8192  720        picture width
//   height             integer, 1 to 8192       576        picture height
//   nChan              integer, 1 to 64         2          channels of each audio track
//   num_a_tracks       integer, 0 to 64         1          audio tracks
//   emulate_live       integer                  1          1: at the pace of the clock; other values: as fast as
//                                                          taken
//   interlaced         integer                  0          1: interlaced pictures
//   mute               text                     none       channel indices, separated by blanks, left silent in every
//                                                          track
//   stable_for         integer                  0          seconds of output before the faults below may happen
//   disconnect_chance  chance                   0          chance at each tick that the source stops sending pictures
//                                                          and sound for good; written "5%" or 0.05
//   drop_video_chance  chance                   0          chance that a picture is left out
//   drop_audio_chance  chance                   0          chance that an audio packet is left out
//   sub_period         integer, 1 or more       1          seconds from one subtitle to the next
//   sub_cycle          chance                   1          the share of the period a subtitle is shown
// Streams: makes "video" (raw UYVY pictures), "audio#0" to "audio#N" (16-bit PCM, one per track), "subtitle" (ASS)
// and "data" (SCTE-104 splice requests), in a channel named by "channel_name".
// Commands:
//   get_ts    GET  none  -
//     answer: 200, three lines: "video:    TS", "audio:    TS", "timebase: NUM/DEN": the next timestamps
//     effect: none
//   set_ts    GET  v=TS, a=TS  no
//     answer: 200 when "v" or "a" is a whole number of 0 or more; 400 otherwise
//     effect: the next video (v) or audio (a) timestamp becomes TS ticks of the time base
//   shift_ts  GET  v=TICKS, a=TICKS  no
//     answer: 200 when "v" or "a" is a whole number; 400 otherwise
//     effect: adds TICKS (which may be negative) to the next video or audio timestamp, never below 0
boost::shared_ptr<Filter> create_FakeSDI(FactoryContext const& ctx) {
    constexpr int32_t max_size = 8192;
    constexpr int32_t max_channels = 64;
    constexpr int32_t int_max = std::numeric_limits<int32_t>::max();
    ModuleKeys const keys(ctx);

    FakeSDI::Params p;
    p.channel_name = keys.text("channel_name", p.channel_name);
    p.tb_num = keys.number<int32_t>("tb_num", p.tb_num, positive<int32_t>());
    p.tb_den = keys.number<int32_t>("tb_den", p.tb_den, positive<int32_t>());
    p.start_ts = keys.number<int64_t>("start_ts", 0);
    p.width = keys.number<int32_t>("width", p.width, {2, max_size});
    if (p.width % 2)
        throw BadKey("key \"width\" must be even for whole UYVY pixel pairs");
    p.height = keys.number<int32_t>("height", p.height, {1, max_size});
    p.nchan = keys.number<int32_t>("nChan", p.nchan, {1, max_channels});
    p.emulate_live = keys.number<int32_t>("emulate_live", 1) == 1;
    p.interlaced = keys.number<int32_t>("interlaced", 0) == 1;
    p.mutes = mutes(keys);
    p.stable_for = keys.number<int32_t>("stable_for", p.stable_for);
    p.disconnect_chance = chance(keys, "disconnect_chance", "0");
    p.drop_video_chance = chance(keys, "drop_video_chance", "0");
    p.drop_audio_chance = chance(keys, "drop_audio_chance", "0");
    p.sub_period = keys.number<int32_t>("sub_period", p.sub_period, {1, int_max / 1000});
    p.sub_cycle = chance(keys, "sub_cycle", "1");
    if (p.sub_period * p.sub_cycle * 1000.0 > int_max)
        throw BadKey("a subtitle may be shown at most " + std::to_string(int_max / 1000) + " seconds");
    p.num_a_tracks = keys.number<int32_t>("num_a_tracks", p.num_a_tracks, {0, max_channels});
    if (std::ceil(static_cast<double>(p.tb_den) / p.tb_num / 25.0) > int_max)
        throw BadKey("one tick does not fit the time base " + std::to_string(p.tb_num) + "/" +
                     std::to_string(p.tb_den));
    return boost::make_shared<FakeSDI>(p);
}

}  // namespace zq::korvalis::tessaline::flowassembler
