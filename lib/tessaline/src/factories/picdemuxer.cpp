// Module class "PicDemuxer": reads the picture, rate and duration and builds the AVPicDemuxer.
#include <boost/make_shared.hpp>

#include "tessaline/avpicdemuxer.hpp"
#include "tessaline/factoryoptions.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "PicDemuxer":
//   uri             text                required  the picture: a file or any URL FFmpeg opens
//   fpsnum, fpsden  integer, 1 or more  25, 1     the picture rate, as numerator and denominator
//   time            text                "inf"     how long the picture is shown: "inf", or a duration FFmpeg reads
//                                                 ("10", "00:01:00")
//   options         block               none      FFmpeg input options
// Streams: makes one coded video stream named after the module, the picture again and again.
boost::shared_ptr<Filter> create_PicDemuxer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int32_t const fpsnum = keys.number<int32_t>("fpsnum", 25, positive<int32_t>());
    int32_t const fpsden = keys.number<int32_t>("fpsden", 1, positive<int32_t>());
    auto time = keys.text("time", "inf");
    try {
        frame_count(time, fpsnum, fpsden);
    } catch (std::exception const& e) {
        throw BadKey("key \"time\": value \"" + time + "\" is refused: " + e.what());
    }
    auto demuxer = boost::make_shared<AVPicDemuxer>(keys.required_text("uri"), fpsnum, fpsden, std::move(time));
    apply_options(keys, *demuxer);
    return demuxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
