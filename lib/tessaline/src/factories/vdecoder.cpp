// Module class "VDecoder": reads its keys and builds the AVVideoDecoder.
#include <boost/make_shared.hpp>

#include "tessaline/avvideodecoder.hpp"
#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "VDecoder":
//   codec                    text                ""                 the decoder; empty: the stream's codec
//   hwaccel                  text                ""                 the hardware device type of the decoder ("vaapi",
//                                                                   "qsv", ...); empty: none
//   pass_frames              flag                false              pictures leave as frames, uncopied, instead of
//                                                                   raw-picture packets
//   wait_for_key_frame       flag                false              drops packets until the first key frame
//   reset_on_errors          flag                true               at the error threshold the decoder starts again
//                                                                   (at the next key frame for corrupted
//                                                                   pictures), and at the next key frame after
//                                                                   the first second without errors that
//                                                                   follows some; 0: the counts are only told
//   exit_on_errors           flag                false              the error threshold ends the process instead
//   error_threshold          integer, 1 or more  5                  refused packets or corrupted pictures in one
//                                                                   second that reset the decoder (or end the
//                                                                   process)
//   check_metadata_changing  integer             0                  non-zero: a change of the picture aspect also
//                                                                   describes the output anew
//   input                    text                any video stream   the name of the stream decoded
//   output                   text                the module's name  the name of the decoded stream
//   options                  block               none               FFmpeg decoder options; without "threads",
//                                                                   pictures up to 1920x1088 decode on two threads
//                                                                   with four cores or more, on one with two or
//                                                                   three (FFmpeg's "auto" for larger ones)
// Streams: takes the video stream named by "input" (without it, any video stream); makes one raw video stream named
// by "output" (without it, by the module's name).
// Commands:
//   size   GET  none  -
//     answer: 200, the number of packets taken and not yet given out as pictures (the decoder's delay)
//     effect: none
//   reset  GET  none  no
//     answer: 200, empty
//     effect: the decoder starts again on its own thread, from the next key frame; a reset asked while one waits
//       is the same reset
boost::shared_ptr<Filter> create_VDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    bool const check_change_metadata = keys.number<int>("check_metadata_changing", 0) != 0;
    // Below one error a second the check would end the process before the first packet.
    int const errors_threshold = keys.number<int>("error_threshold", 5, positive<int>());
    std::string const codec = keys.text("codec");
    bool const pass_frames = keys.flag("pass_frames", false);
    std::string const hwaccel = keys.text("hwaccel");
    bool const wait_for_key_frame = keys.flag("wait_for_key_frame", false);
    bool const reset_on_errors = keys.flag("reset_on_errors", true);
    bool const exit_on_errors = keys.flag("exit_on_errors", false);
    auto decoder = boost::make_shared<AVVideoDecoder>(check_change_metadata, errors_threshold, codec, pass_frames,
                                                      hwaccel, wait_for_key_frame, reset_on_errors, exit_on_errors);
    apply_stream_names(keys, *decoder);
    apply_options(keys, *decoder);
    return decoder;
}

}  // namespace zq::korvalis::tessaline::flowassembler
