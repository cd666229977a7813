// The MediaFrame message: a reference to a decoded FFmpeg frame, its text form and queue weight.
#include "tessaline/command/mediaframe.hpp"

#include <ios>
#include <stdexcept>

#include "tessaline/streamkinds.hpp"

namespace zq::korvalis::tessaline::command {

MediaFrame::MediaFrame(boost::intrusive_ptr<StreamInfo const> stream, AVFrame const* frame)
    : _stream(std::move(stream)), _frame(av_frame_clone(frame)) {
    if (!_frame)
        throw std::runtime_error("MediaFrame: cannot reference the frame");
}

void MediaFrame::output(std::ostream& os) const {
    double tb = boost::rational_cast<double>(_stream->tb());
    os.precision(3);
    os.setf(std::ios::fixed, std::ios::floatfield);
    os << "frame(pts=" << pts() << '[' << pts() * tb << "] ";
    if (auto d = _frame->pkt_duration; d != 0) {
        os.unsetf(std::ios::floatfield);
        os << "duration=" << d << '[' << d * tb << "] ";
    }
    os << ' ' << *_stream << ')';
}

bool MediaFrame::is_picture() const {
    return is_video(_stream.get());
}

// A hardware frame's buffers only refer to surfaces on the device and weigh little here.
size_t MediaFrame::queue_bytes() const {
    size_t bytes = small_message_bytes;
    for (auto const* buf : _frame->buf)
        if (buf)
            bytes += buf->size;
    for (int i = 0; i < _frame->nb_extended_buf; ++i)
        bytes += _frame->extended_buf[i]->size;
    return bytes;
}

}  // namespace zq::korvalis::tessaline::command
