// A schedule server's answer to a reported trigger: whatever the bytes, reading the mark
// into the trigger's splice_insert must not read out of bounds, throw or end the process.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tessaline/schedulemark.hpp"
#include "utility/logger.hpp"

namespace mark = zq::korvalis::tessaline::schedulemark;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static bool const quiet = [] {
        utility::logger::adjust_default_category(utility::logger::ERROR);
        return true;
    }();
    (void)quiet;
    if (size < 1)
        return 0;
    scte_35::SpliceInfoSection section;
    section.set_table_id(0xFC);
    section.set_tier(0xFFF);
    section.set_splice_command_type(scte_35::SPLICE_INSERT);
    section.set_time_specified_flag(true);
    // A trigger at 10 s of a 90 kHz stream, reported at 2024-03-01 12:00:00 UTC.
    mark::Request const request{900000, {1, 90000}, {1, 90000}, 1709294400000, bool(data[0] & 1)};
    mark::read_answer(std::string(reinterpret_cast<char const*>(data + 1), size - 1), request, section);
    return 0;
}
