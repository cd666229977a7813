// Bytes from outside that the live HLS server reads itself: a stream's extradata, when it
// names the codec for the master playlist, and a cue's SCTE-35 section, when it marks an
// ad break and renders its tags. Neither may read out of bounds or end the process.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tessaline/adbreaktag.hpp"
#include "tessaline/codecstring.hpp"
#include "tessaline/mediacommands.hpp"

namespace tl = zq::korvalis::tessaline;
namespace cmd = zq::korvalis::tessaline::command;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t const flags = data[0];
    std::string const bytes(reinterpret_cast<char const*>(data + 1), size - 1);

    AVCodecParameters* params = avcodec_parameters_alloc();
    params->codec_id = flags & 1 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    params->profile = flags & 2 ? 1 : -99;
    params->level = flags & 4 ? 93 : -99;
    boost::intrusive_ptr<cmd::Channel const> channel(new cmd::ChannelImpl("fuzz", 0, {1, 1000000}));
    boost::intrusive_ptr<cmd::VideoStreamInfo const> video(new cmd::VideoStreamInfoImpl(
        channel, "v", "h264", 0, {1, 90000}, bytes, 64, 64, {25, 1}, {1, 1}, AV_PIX_FMT_YUV420P, {}, params, nullptr));
    avcodec_parameters_free(&params);
    tl::get_codec_string(video.get());

    boost::intrusive_ptr<cmd::CutCue> cue(new cmd::CutCue(video, 900000, flags & 8));
    cue->set_buffer(std::vector<unsigned char>(bytes.begin(), bytes.end()));
    cue->set_duration(flags & 16 ? 2700000 : 0);
    tl::CueSection const section(*cue);
    tl::BreakMarks marks;
    if (!section.error()) {
        marks.record(section, *cue, flags & 8, 1000, 2000);
        marks.record(section, *cue, !(flags & 8), 9000, 2000);
    }
    tl::AdBreakStyle const style{bool(flags & 32), bool(flags & 64), bool(flags & 128), true, true, 500};
    tl::ad_break_tag(tl::CutSegment{*cue, bool(flags & 8), 1000}, marks, style);
    tl::cue_out_cont(3000, 5000, marks);
    marks.drop_old_pair(1000000, 1);
    return 0;
}
