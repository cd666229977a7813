#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/avpicdemuxer.hpp"
#include "tessaline/demuxerconfig.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_PicDemuxer(FactoryContext const& ctx) {
    auto const& params = *ctx.params;
    int32_t const fpsnum = params.get_optional<int32_t>("fpsnum").value_or(25);
    int32_t const fpsden = params.get_optional<int32_t>("fpsden").value_or(1);
    auto time = params.get<std::string>("time", "inf");
    if (fpsnum <= 0 || fpsden <= 0)
        throw std::invalid_argument("PicDemuxer: the frame rate " + std::to_string(fpsnum) + "/" +
                                    std::to_string(fpsden) + " is not positive");
    frame_count(time, fpsnum, fpsden);
    auto demuxer = boost::make_shared<AVPicDemuxer>(params.get<std::string>("uri"), fpsnum, fpsden, std::move(time));
    demuxerconfig::apply_options(params, *demuxer);
    return demuxer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
