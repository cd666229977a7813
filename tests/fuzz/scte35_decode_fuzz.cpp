// SCTE-35 sections from outside bytes: decoding must refuse or succeed
// without reading out of bounds, the text forms must print whatever was
// decoded, and re-encoding a decoded section must be stable.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "json_output.hpp"
#include "scte/splice_info_section.hpp"
#include "text_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    scte_35::SpliceInfoSection section(data, size);
    try {
        if (section.decode())
            return 0;
    } catch (std::runtime_error const&) {
        return 0;
    }
    std::ostringstream forms;
    scte_tools::json_output(section, forms);
    scte_tools::text_output(section, forms);

    section.encode();
    scte_35::SpliceInfoSection again(section.data().data(), section.data().size());
    if (again.decode())
        __builtin_trap();
    again.encode();
    if (again.data() != section.data())
        __builtin_trap();
    return 0;
}
