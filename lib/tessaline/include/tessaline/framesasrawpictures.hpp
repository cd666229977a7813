// FramesAsRawPictures: lets a module that works on raw pictures take decoded frames too.
#pragma once

#include "tessaline/command/mediaframe.hpp"
#include "tessaline/handlerbase.hpp"
#include "tessaline/rawpicture.hpp"
#include "tessaline/streamkinds.hpp"

namespace zq::korvalis::tessaline {

// For a module that works on raw pictures (Module derives from it): a decoded frame of a
// video stream is handed to the module's packet handler as the raw picture it holds (one
// copy), so that a ladder's frames (a VDecoder's pass_frames) are worked on as its raw
// pictures are; a frame that has no such picture is told and dropped. Other frames go to
// the module's default handler.
template <class Module>
class FramesAsRawPictures : public Handler<command::MediaFrame> {
public:
    void handler(const command::MediaFrame* frame) override {
        auto& module = static_cast<Module&>(*this);
        if (!is_video(frame->stream().get()))
            return module.default_handler(frame);
        if (auto const pkt = packed_picture(*frame, module.name()))
            module.handler(pkt.get());
    }

protected:
    ~FramesAsRawPictures() = default;
};

}  // namespace zq::korvalis::tessaline
