// Module class "SCTEInject": builds the filter that turns SCTE-104 splice requests into SCTE-35 sections.
#include <boost/make_shared.hpp>

#include "tessaline/scteinject.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SCTEInject": none.
// Streams: takes a SCTE-104 data stream; makes an SCTE-35 data stream named after the module, its splice_inserts made
// from the splice requests.
// Place: in a branch that carries only the SCTE-104 stream, led by a FilterStream that keeps it (FakeSDI's "data"):
// every packet it is given is read as an SCTE-104 message, and the descriptions of other streams go no further. The
// SCTE-35 stream it makes goes on to a DDecoder (cues), a ScteScheduled or a muxer.
boost::shared_ptr<Filter> create_SCTEInject(FactoryContext const&) {
    return boost::make_shared<SCTEInject>();
}

}  // namespace zq::korvalis::tessaline::flowassembler
