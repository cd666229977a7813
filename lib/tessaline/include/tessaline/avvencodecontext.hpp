// One open FFmpeg video encoder for the pictures of one input description, optionally on a device.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline::details {

// One opened FFmpeg video encoder of a video encoder module, set up for the pictures of
// one input description, optionally on a hardware device.
class AVVEncodeContext {
public:
    using Options = std::unordered_map<std::string, std::string>;

    // Throws std::runtime_error when the encoder, its device or its opening fails, and
    // boost::bad_lexical_cast for a "global_header" that is not a boolean.
    AVVEncodeContext(const std::string& codec, const std::string& hwaccel, const Options& options,
                     const std::vector<std::string>& options_order, const command::VideoStreamInfo* stream,
                     bool reuse_hw_context);

    AVCodecContext* context() const { return _context.get(); }

private:
    void attach_hw_device(const std::string& hwaccel, const char* device, bool reuse_hw_context,
                          const command::VideoStreamInfo* stream);

    ffmpeg::CodecContextPtr _context;
    // A device made for this encoder alone; a shared one stays in the process-wide cache.
    std::unique_ptr<AVBufferRef, ffmpeg::BufferRefDeleter> _hw_device_ctx;
};

}  // namespace zq::korvalis::tessaline::details
