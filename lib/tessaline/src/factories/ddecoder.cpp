// Module class "DDecoder": reads its keys and builds the AVDataDecoder that turns SCTE-35 sections into cues.
#include <boost/make_shared.hpp>

#include "tessaline/avdatadecoder.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "DDecoder":
//   scte_out          text            ""     the SCTE-35 log file; empty: none
//   handle_overflow   flag            false  cues splice_inserts at their unwrapped splice time instead of their
//                                            packet's dts
//   delay             repeated block  none   one per programme (the first of a programme counts):
//   delay.program_id  integer         0      the section's unique_program_id
//   delay.in_delay    integer         0      milliseconds added to its cue-in splice_inserts
//   delay.out_delay   integer         0      milliseconds added to its cue-out splice_inserts
// Streams: takes "scte_35" data streams; makes a data stream named after the module and a cue of each section, on 90
// kHz.
// Place: it passes on only the data stream it makes and a cue for each section: the pictures, sound and other streams
// it is given go no further (the packets of streams other than its input are told). Give it a branch of its own led by
// a FilterStream that keeps the "scte_35" stream, and join that branch with the pictures before the video encoder that
// is to cut at its cues.
boost::shared_ptr<Filter> create_DDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    AVDataDecoder::Delays delays;
    for (auto const& delay : keys.children("delay"))
        delays.emplace(
            delay.number<int32_t>("program_id", 0),
            AVDataDecoder::Delay{delay.number<int32_t>("in_delay", 0), delay.number<int32_t>("out_delay", 0)});
    return boost::make_shared<AVDataDecoder>(keys.text("scte_out"), std::move(delays),
                                             keys.flag("handle_overflow", false));
}

}  // namespace zq::korvalis::tessaline::flowassembler
