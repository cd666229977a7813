// Module class "EncoderMetrics": reads the metric and sampling keys and builds the encoder scorer (PSNR or VMAF).
#include "tessaline/encodermetrics.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "EncoderMetrics":
//   metric             text                "psnr"  "psnr" or "vmaf"
//   num_frames         integer, 1 or more  25      complete picture pairs one measurement needs
//   sampling_period_s  integer, 0 or more  60      seconds from the end of a measurement to the next
//   options            block               none    handed to the engine (the VMAF options)
// Streams: takes a raw video stream and the coded stream an encoder made of it (the first described with a codec); a
// sink.
// Decoded frames (a VDecoder's pass_frames) are taken as the raw pictures they hold.
// Commands:
//   prepare_report  GET  none  no
//     answer: 200 "OK"
//     effect: starts a measurement of "num_frames" picture pairs, unless one runs or the last ended less than
//       "sampling_period_s" seconds ago (the command is then taken and does nothing)
//   get_report      GET  none  -
//     answer: 200, JSON: "{}" before the first measurement; then "created" (Unix seconds of the measurement) and,
//       for PSNR, "psnr": {"avg", "min", "max"} in dB over the measured pairs (the mean of their squared errors,
//       the worst and the best pair, every plane weighed by its size); for VMAF, "vmaf": {"score": e.g. "93.41%"}
//       or "vmaf": {"error": why it failed}; every value a string
//     effect: none
boost::shared_ptr<Filter> create_EncoderMetrics(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    keys.declare({"options"});
    auto const* options = keys.child("options");
    return boost::make_shared<EncoderMetrics>(
        keys.text("metric", "psnr"), keys.number<int>("sampling_period_s", 60, non_negative<int>()),
        keys.number<int>("num_frames", 25, positive<int>()), options ? *options : ptree());
}

}  // namespace zq::korvalis::tessaline::flowassembler
