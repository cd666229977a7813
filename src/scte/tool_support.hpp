// The version line, setting announcements and PTS shifting shared by the SCTE tools.
#pragma once

#include <cstdint>
#include <ostream>

#include "scte/splice_info_section.hpp"

namespace scte_tools {

// "<program> R25.9 #<first seven characters of the build's commit id>"
void print_version(std::ostream& out, char const* program);

// "Setting <what> value to: <decimal> [0x<hexadecimal>]"
void announce(std::ostream& out, char const* what, uint64_t value);

// The splice time of a splice_insert or time_signal plus `shift` (the
// encoder keeps the low 33 bits); for another command writes "Not
// splice_insert/time_signal mark" to `err` and gives `shift` alone.
uint64_t shifted_pts(scte_35::SpliceInfoSection const& section, uint64_t shift, std::ostream& err);

}  // namespace scte_tools
