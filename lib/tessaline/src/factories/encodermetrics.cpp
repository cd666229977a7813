// Module class "EncoderMetrics": reads the metric and sampling keys and builds the encoder scorer (PSNR or VMAF).
#include "tessaline/encodermetrics.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "EncoderMetrics":
//   metric             text     psnr   "psnr" or "vmaf"
//   num_frames         integer  25     complete frame pairs one measurement needs (> 0)
//   sampling_period_s  integer  60     seconds from the end of a measurement to the next
//   options            block    empty  handed to the engine (the VMAF options)
boost::shared_ptr<Filter> create_EncoderMetrics(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    keys.declare({"options"});
    auto const* options = keys.child("options");
    return boost::make_shared<EncoderMetrics>(
        keys.text("metric", "psnr"), keys.number<int>("sampling_period_s", 60, non_negative<int>()),
        keys.number<int>("num_frames", 25, positive<int>()), options ? *options : ptree());
}

}  // namespace zq::korvalis::tessaline::flowassembler
