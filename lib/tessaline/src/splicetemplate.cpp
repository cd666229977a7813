// The two fixed splice_insert sections (out and in) from which generated SCTE-35 cues are made.
#include "tessaline/splicetemplate.hpp"

#include <stdexcept>
#include <string>

#include "utility/strings.hpp"

namespace zq::korvalis::tessaline::splicetemplate {

namespace {

// Turns two built-in base64 strings into SCTE-35 sections, one for each direction of a splice.
// Each call decodes its string afresh and returns a new section by value.
char const* const splice_out_base64 = "/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA==";
char const* const splice_in_base64 = "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=";

scte_35::SpliceInfoSection decoded(char const* base64) {
    std::string const bytes = ext::base64::decode(base64);
    scte_35::SpliceInfoSection section(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
    // decode() yields a value only on failure, the error text, which is thrown; callers therefore
    // get a section that has decoded.
    if (auto const error = section.decode())
        throw std::runtime_error(*error);
    return section;
}

}  // namespace

scte_35::SpliceInfoSection splice_out() {
    return decoded(splice_out_base64);
}

scte_35::SpliceInfoSection splice_in() {
    return decoded(splice_in_base64);
}

}  // namespace zq::korvalis::tessaline::splicetemplate
