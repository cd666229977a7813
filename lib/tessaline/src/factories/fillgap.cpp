// Module class "FillGap": reads its keys and builds the filter that keeps decoded streams continuous.
#include "tessaline/fillgap.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FillGap":
//   png_uri               text                none  a still picture that fills silent video; without it, black
//   timeout               integer, 1 or more  1000  milliseconds of silence at the source before a stream is filled
//   allow_backward_shift  integer, 0 or more  0     milliseconds: a jump back at least this long restarts the stream
//   allow_forward_shift   integer, 0 or more  0     milliseconds: a jump ahead at least this long is not filled
// Streams: passes every stream on under its name (decoded streams), substitute pictures and silence filling their
// gaps. A video stream of decoded frames (a VDecoder's pass_frames) is filled with frames.
// Commands:
//   lost  GET  none  no
//     answer: 200, a JSON object: each stream's name with the count of pictures or sound packets it filled since
//       the last "lost" (a string), and "time", the local time of the answer
//     effect: the counts start again from 0
boost::shared_ptr<Filter> create_FillGap(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<FillGap>(keys.text("png_uri"), keys.number<int>("timeout", 1000, positive<int>()),
                                       keys.number<int>("allow_backward_shift", 0, non_negative<int>()),
                                       keys.number<int>("allow_forward_shift", 0, non_negative<int>()));
}

}  // namespace zq::korvalis::tessaline::flowassembler
