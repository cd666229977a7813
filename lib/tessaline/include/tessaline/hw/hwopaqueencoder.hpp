// HWOpaqueEncoder: encodes an opaque decoder's surfaces to H.264 through a pipeline joined to the decoder's.
#pragma once

#include <memory>
#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/hw/hwencodeoptions.hpp"
#include "tessaline/hw/hwopaqueencodecontext.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Encodes to H.264 the surfaces an HWOpaqueVideoDecoder sends, without copying them out:
// its pipeline joins the decoder's pipeline, found through the decoder's description. The
// first description accepted (the named one, or the first) fixes the stream; its first
// packet sets the pipeline up. A failure of the pipeline ends the process, and so do
// decoded frames (a VDecoder's pass_frames) of its stream, which it cannot encode.
class HWOpaqueVideoEncoder : public Filter,
                             public Handler<command::MediaPacket>,
                             public Handler<command::MediaFrame>,
                             public Handler<command::VideoStreamInfo>,
                             public Handler<command::EndOfStream> {
public:
    struct Options {
        details::HWEncodeOptions encode;
        bool deinterlacing = false;
    };

    HWOpaqueVideoEncoder(std::string codec, Options const& options);

    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }

    using Filter::handler;
    void handler(const command::VideoStreamInfo* s) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::MediaFrame* frame) override;
    // The end of the input stream: the frames the encoder still holds go out, then the
    // end of the output.
    void handler(const command::EndOfStream* eos) override;

private:
    void start();
    void encode(const command::MediaPacket* pkt);
    // A failed step of the pipeline ends the process.
    void check(char const* step, mfxStatus status);
    void send_coded();

    // Holds the decoder's description, and so its pipeline, longer than pPipeline,
    // which is joined to it.
    boost::intrusive_ptr<details::HWOpaqueEncodeContext> _ctx;
    std::string _codec;
    std::string _streamname;
    std::string _outname;
    Options const _options;
    // Compared by identity only.
    command::VideoStreamInfo const* _instream = nullptr;
    mfxStatus sts = MFX_ERR_NONE;
    bool _ended = false;
    std::unique_ptr<TranscodingSample::CTranscodingPipeline> pPipeline;
};

}  // namespace zq::korvalis::tessaline
