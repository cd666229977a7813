// Module class "VDecoder": reads its keys and builds the AVVideoDecoder.
#include <boost/make_shared.hpp>

#include "tessaline/avvideodecoder.hpp"
#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   check_metadata_changing  integer, non-zero means on        0; follows the picture aspect too
//   error_threshold          integer errors a second, 1+       5
//   codec                    text                              "" (the stream's)
//   pass_frames              flag                              false
//   hwaccel                  text                              ""
//   wait_for_key_frame       flag                              false
//   reset_on_errors          flag                              false
//   input, output            text, stream names                none
//   options                  block                             none; handed to the decoder
boost::shared_ptr<Filter> create_VDecoder(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    bool const check_change_metadata = keys.number<int>("check_metadata_changing", 0) != 0;
    // Below one error a second the check would end the process before the first packet.
    int const errors_threshold = keys.number<int>("error_threshold", 5, positive<int>());
    std::string const codec = keys.text("codec");
    bool const pass_frames = keys.flag("pass_frames", false);
    std::string const hwaccel = keys.text("hwaccel");
    bool const wait_for_key_frame = keys.flag("wait_for_key_frame", false);
    bool const reset_on_errors = keys.flag("reset_on_errors", false);
    auto decoder = boost::make_shared<AVVideoDecoder>(check_change_metadata, errors_threshold, codec, pass_frames,
                                                      hwaccel, wait_for_key_frame, reset_on_errors);
    apply_stream_names(keys, *decoder);
    apply_options(keys, *decoder);
    return decoder;
}

}  // namespace zq::korvalis::tessaline::flowassembler
