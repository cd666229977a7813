// One open FFmpeg audio decoder, made from the first packet of its stream.
#include "tessaline/avadecodecontext.hpp"

#include <cstring>
#include <stdexcept>

#include "tessaline/codecoptions.hpp"
#include "tessaline/streamcheck.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {
// Opens an FFmpeg decoder from the stream description that a packet carries. The constructor
// settles the decoder's name, creates the context, fills in what the stream says about itself and
// opens the decoder last. It throws when a step it checks fails, with UnusableStream where the
// stream names an unknown codec or the decoder does not open.
utility::logger::category log_avadecodecontext("avadecoder");
using namespace utility::logger;
}  // namespace

// Encoder names are turned into those of the matching decoders, so "libmp3lame" becomes "mp3".
// Other names stay as they are.
std::string audio_decoder_name(std::string name) {
    if (name == "faac" || name == "libfaac")
        return "aac";
    if (name == "libmp3" || name == "libmp3lame")
        return "mp3";
    return name;
}

// A codec that is not empty overrides the stream's own. The packet's stream must be an audio
// stream, as the cast below does not check it.
AVADecodeContext::AVADecodeContext(const boost::intrusive_ptr<const command::MediaPacket>& pkt,
                                   const std::unordered_map<std::string, std::string>& options,
                                   const std::vector<std::string>& options_order, std::string codec)
    : _frame(av_frame_alloc()) {
    auto const* stream = static_cast<const command::AudioStreamInfo*>(pkt->stream().get());
    std::string const name = audio_decoder_name(codec.empty() ? stream->codec() : codec);
    log(log_avadecodecontext, INFO, "Decode audio codec: ", name);

    // A codec the source names without a decoder is the source's fault; one configured is
    // the job's.
    if (codec.empty() && !avcodec_find_decoder_by_name(name.c_str()))
        throw UnusableStream("Cannot find decoder for " + stream->codec());
    _codec_context = ffmpeg::decoder_context(name, stream->codec());
    if (!_frame)
        throw std::bad_alloc();
    // Frames whose rate or layout differ from the first are handed out as they come: the
    // module describes them anew.
    AVCodecContext* c = _codec_context.get();

    // These fields must be filled before avcodec_open2, because decoders without headers of their
    // own, such as raw PCM, take channels and rate from here.
    av_channel_layout_from_mask(&c->ch_layout, stream->layout().mask());
    auto const [extra, extra_size] = stream->extradata();
    if (extra_size) {
        // FFmpeg's bit readers may read past the end, so zeroed padding follows the data and is
        // left out of extradata_size. The codec context frees this buffer, hence FFmpeg's
        // allocator.
        c->extradata = static_cast<uint8_t*>(av_mallocz(extra_size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata)
            throw std::bad_alloc();
        std::memcpy(c->extradata, extra, extra_size);
        c->extradata_size = static_cast<int>(extra_size);
    }
    c->sample_fmt = stream->sample_fmt();
    c->sample_rate = static_cast<int>(stream->freq());
    log(log_avadecodecontext, VERBOSE, "pkt->stream: ", *stream,
        " sample_fmt=", static_cast<int>(stream->sample_fmt()));

    CodecOptions dict;
    // The default goes in ahead of the configured options, which follow in the order of
    // options_order.
    dict.set("threads", "auto");
    dict.set_all(options, options_order);
    if (int const err = avcodec_open2(c, c->codec, dict.get()); err < 0)
        throw UnusableStream("Could not open input audio codec (error '" + ffmpeg::Error(err).text() + "')");
    // avcodec_open2 leaves the options it did not recognise in the dictionary. They are logged and
    // do not stop the decoder.
    for (auto const& [key, value] : dict.entries())
        log(log_avadecodecontext, INFO, "Can't set option: ", key, "=", value);
    log(log_avadecodecontext, VERBOSE, "sample_fmt=", static_cast<int>(c->sample_fmt), " sample format from decoder ",
        static_cast<int>(c->request_sample_fmt));
}

}  // namespace zq::korvalis::tessaline::details
