// Shared helpers: the wall clock, timestamps as exact seconds, hex text and the configuration boolean reader.
#include "tessaline/fautils.hpp"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <locale>
#include <string_view>

namespace zq::korvalis::tessaline {

namespace {

// Reads the system clock, turns packet timestamps into exact rational seconds and parses
// configuration booleans. The packet overloads of get_dts and get_pts take the time base from the
// packet's stream and end in get_ts, so no floating-point rounding enters. The clock is the wall
// clock, which can jump when the system time is set.
timeval wall_clock() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}

command::timebase_type stream_tb(command::MediaPacket const* pkt) {
    return pkt->stream()->tb();
}

}  // namespace

command::ts_type now_time_us() {
    timeval tv = wall_clock();
    return static_cast<command::ts_type>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

double time_now() {
    timeval tv = wall_clock();
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 0.000001;
}

// Seconds are ts times the time base: 45000 at 1/90000 becomes 45000/90000, half a second.
RationalTs get_ts(command::ts_type ts, command::timebase_type tb) {
    // The product wraps like two's complement instead of being undefined.
    auto n = static_cast<long>(static_cast<unsigned long>(ts) * static_cast<unsigned long>(long{tb.numerator()}));
    return RationalTs(n, tb.denominator());
}

RationalTs get_dts(command::MediaPacket const* pkt) {
    return get_ts(pkt->dts(), stream_tb(pkt));
}

RationalTs get_dts(MediaPktPtr const& pkt) {
    return get_dts(pkt.get());
}

// The presentation time is the decode time plus the packet's offset, added as unsigned so that an
// overflow wraps instead of being undefined.
RationalTs get_pts(command::MediaPacket const* pkt) {
    auto pts =
        static_cast<command::ts_type>(static_cast<uint64_t>(pkt->dts()) + static_cast<uint64_t>(pkt->pts_offset()));
    return get_ts(pts, stream_tb(pkt));
}

RationalTs get_pts(MediaPktPtr const& pkt) {
    return get_pts(pkt.get());
}

namespace util {

// Two lowercase digits a byte, high half first: 0x2f gives "2f". A null buffer or a size of zero
// or less gives an empty string.
std::string toHex(uint8_t* buf, int size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    if (!buf || size <= 0)
        return out;
    out.reserve(2 * static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
        out.push_back(digits[buf[i] >> 4]);
        out.push_back(digits[buf[i] & 0x0f]);
    }
    return out;
}

bool is_pipe(std::string const& uri) {
    return uri.starts_with("pipe:");
}

}  // namespace util

}  // namespace zq::korvalis::tessaline

// Empty text is "not set", which differs from false. Other text that is not a listed word or "1"
// reads as false, so "off" and "2" give the same result.
boost::optional<bool> BoolTranslator::get_value(internal_type const& value) const {
    if (value.empty())
        return boost::none;
    static constexpr std::array<std::string_view, 4> words{"true", "yes", "on", "enabled"};
    std::locale loc;
    auto same = [&](std::string_view word) {
        // The lengths are compared first because std::equal reads as many characters of word as
        // value has.
        return value.size() == word.size() && std::equal(value.begin(), value.end(), word.begin(), [&](char a, char b) {
                   return std::toupper(a, loc) == std::toupper(b, loc);
               });
    };
    return std::any_of(words.begin(), words.end(), same) || value == "1";
}
