// Cues from outside reaching a video encoder: whatever the SCTE-35 bytes, clocks and
// times, taking the cue must neither read out of bounds nor throw, and every pending
// cue must come out again in time order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/encodercuetable.hpp"
#include "utility/logger.hpp"

namespace cmd = zq::korvalis::tessaline::command;

namespace {

template <class T>
T take(uint8_t const*& data, size_t& size) {
    T value{};
    size_t const n = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

// A time base with numerator 1 to 255 and a denominator of 1 to 65536.
cmd::timebase_type clock_of(uint8_t num, uint16_t den) {
    return {num ? num : 1, den + 1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static bool const quiet = [] {
        utility::logger::adjust_default_category(utility::logger::ERROR);
        return true;
    }();
    (void)quiet;
    auto const flags = take<uint8_t>(data, size);
    auto const cue_clock = clock_of(take<uint8_t>(data, size), take<uint16_t>(data, size));
    auto const input_clock = clock_of(take<uint8_t>(data, size), take<uint16_t>(data, size));
    auto const time = take<int32_t>(data, size);
    auto const duration = take<int32_t>(data, size);
    auto const last = take<int32_t>(data, size);

    boost::intrusive_ptr<cmd::StreamInfo const> stream(
        new cmd::DataStreamInfoImpl(nullptr, "in.d.0", "scte_35", 0, cue_clock, "", {}, nullptr));
    boost::intrusive_ptr<cmd::Scte35Cue> cue(
        new cmd::Scte35Cue(stream, time, duration, size, flags & 1, false, false, {}));
    if (size)
        std::memcpy(cue->data_storage(), data, size);

    zq::korvalis::tessaline::details::EncoderCueTable table(flags & 2);
    table.take(*cue, input_clock, last);
    table.take(*cue, input_clock, last);
    cmd::ts_type previous = std::numeric_limits<cmd::ts_type>::min();
    while (auto due = table.take_due(std::numeric_limits<cmd::ts_type>::max())) {
        if (due->_timespamp < previous)
            __builtin_trap();
        previous = due->_timespamp;
    }
    return 0;
}
