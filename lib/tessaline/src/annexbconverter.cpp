// AnnexBConverter: length-prefixed H.264 and HEVC turned into the start-code form a transport stream carries.
#include "tessaline/annexbconverter.hpp"

#include <new>
#include <stdexcept>

namespace zq::korvalis::tessaline {

bool is_length_prefixed(AVCodecParameters const& par) {
    return (par.codec_id == AV_CODEC_ID_H264 || par.codec_id == AV_CODEC_ID_HEVC) && par.extradata &&
           par.extradata_size > 0 && par.extradata[0] == 1;
}

std::unique_ptr<AnnexBConverter> AnnexBConverter::for_stream(AVCodecParameters const& par, AVRational time_base) {
    if (!is_length_prefixed(par))
        return nullptr;
    char const* const name = par.codec_id == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb";
    AVBitStreamFilter const* filter = av_bsf_get_by_name(name);
    if (!filter)
        throw std::runtime_error(std::string("FFmpeg lacks the bitstream filter ") + name);
    AVBSFContext* raw = nullptr;
    if (av_bsf_alloc(filter, &raw) < 0)
        throw std::bad_alloc();
    ffmpeg::BsfPtr bsf(raw);
    if (avcodec_parameters_copy(bsf->par_in, &par) < 0)
        throw std::bad_alloc();
    bsf->time_base_in = time_base;
    std::string refused;
    if (int const rc = av_bsf_init(bsf.get()); rc < 0)
        refused = std::string(name) + " refuses the stream's configuration record: " + ffmpeg::Error(rc).text();
    return std::unique_ptr<AnnexBConverter>(new AnnexBConverter(std::move(bsf), std::move(refused)));
}

// Both filters give one packet for each they take, and keep none back.
std::string AnnexBConverter::convert(AVPacket& packet) {
    if (!_refused.empty()) {
        av_packet_unref(&packet);
        return _refused;
    }
    // An empty packet would tell the filter that the stream has ended.
    if (packet.size == 0 && packet.side_data_elems == 0)
        return "it is empty";
    int rc = av_bsf_send_packet(_bsf.get(), &packet);
    if (rc >= 0)
        rc = av_bsf_receive_packet(_bsf.get(), &packet);
    if (rc >= 0)
        return {};
    av_packet_unref(&packet);
    // A refused packet may leave the filter holding nothing it could give later.
    av_bsf_flush(_bsf.get());
    return ffmpeg::Error(rc).text();
}

}  // namespace zq::korvalis::tessaline
