// HWImageResampler: scales and crops raw 4:2:0 pictures through the Media SDK's video processing.
#pragma once

#include <deque>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/framesasrawpictures.hpp"
#include "tessaline/hw/hwimageresamplercontext.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Scales and crops one stream of raw planar 4:2:0 pictures through the Media SDK's video
// processing, in system-memory NV12 surfaces. The first video packet sets the processing
// up and fixes the stream; packets of other streams are dropped, and so are the
// upstream's channel and descriptions (it sends its own). A picture that cannot be
// converted is logged and dropped, and the next one is tried.
class HWImageResampler : public Filter,
                         public FramesAsRawPictures<HWImageResampler>,
                         public Handler<command::MediaPacket>,
                         public Handler<command::EndOfStream> {
public:
    using Options = details::HWImageResamplerContext::Geometry;

    explicit HWImageResampler(Options const& options);

    using Filter::handler;
    using FramesAsRawPictures<HWImageResampler>::handler;
    void handler(const command::MediaPacket* pkt) override;
    // Ends the output stream with the input's, so the encoders after it drain theirs.
    void handler(const command::EndOfStream* eos) override;
    // What is not video goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

    // Copies the oldest queued picture into the surface's planes; MFX_ERR_MORE_DATA when
    // none is queued.
    mfxStatus LoadNextFrame(mfxFrameData* pData, mfxFrameInfo* pInfo);
    // Copies the surface's picture out into a packet waiting to be sent.
    mfxStatus WriteFrame(mfxFrameData* pData, mfxFrameInfo* pInfo);

private:
    bool start(const command::MediaPacket* pkt);
    bool whole_picture(const command::MediaPacket* pkt) const;
    void convert();
    mfxStatus process_one();
    mfxStatus with_surface(mfxFrameSurface1& surface, mfxStatus (HWImageResampler::*copy)(mfxFrameData*, mfxFrameInfo*),
                           mfxFrameInfo* info);
    void send();

    Options const _options;
    boost::intrusive_ptr<details::HWImageResamplerContext> _ctx;
    // Converted pictures waiting to be sent, oldest first.
    std::vector<boost::intrusive_ptr<const command::MediaPacket>> messages;
    // Pictures waiting to be copied into a surface, oldest first.
    std::deque<boost::intrusive_ptr<const command::MediaPacket>> packets;
    mfxStatus sts = MFX_ERR_NONE;
};

}  // namespace zq::korvalis::tessaline
