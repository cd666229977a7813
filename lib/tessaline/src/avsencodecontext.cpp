// One subtitle encoder, which is also the description of the stream it produces.
#include "tessaline/avsencodecontext.hpp"

#include <cstring>
#include <stdexcept>

#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {
utility::logger::category log_avsencodecontext("avsencoder");
using namespace utility::logger;
}  // namespace

// Leaves the context allocated and filled but not opened: the owner must run avcodec_open2 on it
// and then take_parameters. `ssi` must not be null, as its header, time base and canvas size are
// copied here. An unknown codec name or a failed allocation throws, so a constructed object has
// both a context and an output buffer.
AVSEncodeContext::AVSEncodeContext(std::string codec, std::string name, const command::SubtitleStreamInfo* ssi)
    : _codec(nullptr), _codecname(std::move(codec)), _streamname(std::move(name)), _srcstream(ssi) {
    log(log_avsencodecontext, INFO, "Encode subtitle codec: ", _codecname);
    _codec = avcodec_find_encoder_by_name(_codecname.c_str());
    if (!_codec)
        throw std::runtime_error("Cannot find encoder: " + _codecname);
    _context.reset(avcodec_alloc_context3(_codec));
    if (!_context) {
        log(log_avsencodecontext, ERROR, "can't alloc context for ", _codecname);
        throw std::runtime_error("Cannot alloc context for " + _codecname);
    }
    auto const [header, header_size] = ssi->header();
    if (header_size) {
        // One byte more than the header, so the text always ends with a zero byte.
        _context->subtitle_header = static_cast<uint8_t*>(av_mallocz(header_size + 1));
        if (!_context->subtitle_header)
            throw std::bad_alloc();
        std::memcpy(_context->subtitle_header, header, header_size);
        // The extra zero byte is not counted: a 500-byte header takes 501 bytes and is reported as
        // 500.
        _context->subtitle_header_size = static_cast<int>(header_size);
    }
    _context->time_base = tsconvert::to_av(ssi->tb());
    _context->width = ssi->width();
    _context->height = ssi->height();
    // One buffer of fixed size serves every encode call, so its content must be copied out before
    // the next one.
    _buffer.reset(static_cast<uint8_t*>(av_malloc(subtitle_out_max_size)));
    if (!_buffer)
        throw std::bad_alloc();
}

// The pointer is borrowed from the codec context and lives no longer than it. With no extradata
// the result is null and 0, whatever the size field holds.
std::pair<char const*, size_t> AVSEncodeContext::extradata() const {
    return {reinterpret_cast<char const*>(_context->extradata),
            _context->extradata ? static_cast<size_t>(_context->extradata_size) : 0};
}

std::pair<char const*, size_t> AVSEncodeContext::header() const {
    return {reinterpret_cast<char const*>(_context->subtitle_header),
            _context->subtitle_header ? static_cast<size_t>(_context->subtitle_header_size) : 0};
}

// Takes a snapshot, so it belongs after avcodec_open2, when the encoder has filled in its fields;
// later changes to the context do not reach it.
void AVSEncodeContext::take_parameters() {
    _av_params.reset(avcodec_parameters_alloc());
    if (!_av_params || avcodec_parameters_from_context(_av_params.get(), _context.get()) < 0)
        throw std::bad_alloc();
}

}  // namespace zq::korvalis::tessaline::details
