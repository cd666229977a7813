// The two fixed splice_insert sections (out and in) from which generated SCTE-35 cues are made.
#pragma once

#include "scte/splice_info_section.hpp"

// The two fixed splice_insert sections from which the SCTE-104 translator and the
// periodic splice generator make every section they send: a splice-out (out of network,
// 60 s break duration) and a splice-in, both program splices with a splice time,
// unique_program_id 1, avail 16 of 255. Callers replace the event id, the splice time
// and, for a splice-out, the break duration.
namespace zq::korvalis::tessaline::splicetemplate {

// The decoded template; throws std::runtime_error should it not decode.
scte_35::SpliceInfoSection splice_out();
scte_35::SpliceInfoSection splice_in();

}  // namespace zq::korvalis::tessaline::splicetemplate
