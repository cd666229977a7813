// The reader that turns the JSON form of an SCTE 35 section into an encoded section.
#pragma once

#include <sstream>
#include <string>

#include "scte/splice_info_section.hpp"

namespace zq::korvalis::tessaline {

// Reads a document of the SCTE-35 JSON form and builds and encodes the
// section it describes.
class Scte35Json {
public:
    // The document is the named file.
    explicit Scte35Json(std::string const& path);
    // The document is the stream's text.
    explicit Scte35Json(std::stringstream const& text);

    // Reads the document, fills the section and encodes it; throws when the
    // document is not a readable section (nothing partial is left to use).
    void parse();
    scte_35::SpliceInfoSection& scte() { return _output_mark; }

private:
    std::string _input_json;
    std::stringstream _json;
    scte_35::SpliceInfoSection _output_mark;
};

}  // namespace zq::korvalis::tessaline
