// HWOpaqueDecoder: decodes on Intel graphics into surfaces that travel downstream without a copy.
#pragma once

#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/hw/hwopaquedecodercontext.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Decodes one H.264 or MPEG-2 video stream on Intel graphics into Media SDK surfaces that
// travel downstream inside packets, without a copy, to an HWOpaqueVideoEncoder. It waits
// for the first key frame of its input stream, sets the decoding pipeline up on it and
// from then on hands every packet of that stream to the pipeline. A failure of the
// device or the pipeline ends the process.
class HWOpaqueVideoDecoder : public Filter, public Handler<command::MediaPacket>, public Handler<command::EndOfStream> {
public:
    HWOpaqueVideoDecoder();

    // An empty input name takes the first video stream a packet comes on; an empty
    // output name becomes the module name.
    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    // The end of the decoded stream: the pictures the pipeline still holds go out, then
    // the end of the output.
    void handler(const command::EndOfStream* eos) override;

private:
    void start(const command::MediaPacket* pkt);
    void send_surfaces();

    boost::intrusive_ptr<details::HWOpaqueDecoderContext> _ctx;
    std::string _streamname;
    std::string _outname;
    boost::intrusive_ptr<command::VideoStreamInfo const> _instream;
    mfxStatus sts = MFX_ERR_NONE;
    bool _ended = false;
};

}  // namespace zq::korvalis::tessaline
