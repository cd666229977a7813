// The MediaFrame message: a decoded FFmpeg frame with its own reference to the data.
#pragma once

#include <ostream>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline::command {

// A decoded frame; it holds its own reference to the frame's data.
class MediaFrame : public Message<MediaFrame, MessageBase>, public FromStream {
public:
    // Throws std::runtime_error when FFmpeg cannot reference the frame.
    MediaFrame(boost::intrusive_ptr<StreamInfo const> stream, AVFrame const* frame);

    boost::intrusive_ptr<StreamInfo const> stream() const override { return _stream; }
    AVFrame const* get_frame() const { return _frame.get(); }
    int64_t pts() const { return _frame->pts; }
    size_t queue_bytes() const override;
    bool is_picture() const override;

    void output(std::ostream& os) const override;

private:
    boost::intrusive_ptr<StreamInfo const> _stream;
    ffmpeg::FramePtr _frame;
};

}  // namespace zq::korvalis::tessaline::command
