// Module class "PbWriter": no keys; builds the PBWriter that records messages as a media dump.
#include <boost/make_shared.hpp>

#include "tessaline/pbwriter.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "PbWriter": none.
// Streams: takes every message; makes the bytes of a media dump (for a FileWriter, or capview).
boost::shared_ptr<Filter> create_PbWriter(FactoryContext const&) {
    return boost::make_shared<PBWriter>();
}

}  // namespace zq::korvalis::tessaline::flowassembler
