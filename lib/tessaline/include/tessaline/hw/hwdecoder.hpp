// HWDecoder: decodes H.264 or MPEG-2 on Intel graphics into raw planar 4:2:0 pictures.
#pragma once

#include <memory>
#include <string>

#include "tessaline/annexbconverter.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/hw/decodingpipeline.hpp"
#include "tessaline/hw/hwdecodecontext.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Decodes one H.264 or MPEG-2 video stream on Intel graphics into raw planar 4:2:0
// pictures. It waits for the first key frame of its input stream, starts the decode
// pipeline on it and from then on hands every packet of that stream (the same
// description object) to the pipeline, in start-code form: length-prefixed pictures (MP4,
// Matroska) are converted first. Everything else is dropped.
class HWVideoDecoder : public Filter, public Handler<command::MediaPacket>, public Handler<command::EndOfStream> {
public:
    HWVideoDecoder();
    ~HWVideoDecoder() override;

    // An empty input name takes the first video stream a packet comes on; an empty
    // output name becomes the module name.
    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    // Drains the pictures still in the pipeline and ends the output stream.
    void handler(const command::EndOfStream* eos) override;

private:
    void start(const command::MediaPacket* pkt);
    void send_pictures();
    // The picture as the pipeline reads it; null, told, when it cannot be converted.
    CDecodingPipeline::PacketPtr decodable(const command::MediaPacket* pkt);

    boost::intrusive_ptr<details::HWDecodeContext> _ctx;
    std::string _streamname;
    std::string _outname;
    boost::intrusive_ptr<command::VideoStreamInfo const> _instream;
    details::NewDescriptions _new_descriptions;
    std::unique_ptr<AnnexBConverter> _start_codes;
    mfxStatus sts = MFX_ERR_NONE;
    CDecodingPipeline Pipeline;
};

}  // namespace zq::korvalis::tessaline
