// One open FFmpeg audio encoder and the graph that cuts incoming PCM into frames of its frame size.
#include "tessaline/avaencodecontext.hpp"

#include <array>
#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

#include "tessaline/audioblocks.hpp"
#include "tessaline/codecoptions.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {
// Opens an FFmpeg audio encoder for one PCM description and links a buffer source straight to a
// buffer sink, so that the sink can cut samples to the encoder's frame size. The encoder is opened
// before the graph is built, because the graph's last step reads the frame size that opening fills
// in. A failure at either stage leaves the constructor as an exception, so an object that exists
// has both an open encoder and a configured graph.
utility::logger::category log_avaencodecontext("avaencoder");
using namespace utility::logger;

[[noreturn]] void fail(std::string const& log_text, std::string const& error) {
    log(log_avaencodecontext, WARNING, log_text);
    throw std::runtime_error(error);
}

// FFmpeg's error text goes to the log only; the exception carries just the fixed message.
[[noreturn]] void fail(std::string const& log_text, int err, std::string const& error) {
    fail(log_text + ": " + ffmpeg::Error(err).text(), error);
}

}  // namespace

AVAEncodeContext::AVAEncodeContext(const std::string& codec,
                                   const std::unordered_map<std::string, std::string>& options,
                                   const std::vector<std::string>& options_order,
                                   const command::AudioStreamInfo* stream)
    : _in_frame(av_frame_alloc()), _filtered_frame(av_frame_alloc()) {
    if (!_in_frame || !_filtered_frame)
        throw std::bad_alloc();
    log(log_avaencodecontext, INFO, "Audio encoder codec name: ", codec);
    _context = ffmpeg::encoder_context(codec);
    AVCodecContext* c = _context.get();
    if (c->codec->capabilities & AV_CODEC_CAP_DELAY)
        c->flags |= AV_CODEC_FLAG_DROPCHANGED;
    // With this flag the codec's configuration goes to extradata instead of the packets;
    // AVAudioEncoder::describe_output copies it from there.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_channel_layout_from_mask(&c->ch_layout, stream->layout().mask());
    c->sample_rate = static_cast<int>(stream->freq());
    c->sample_fmt = stream->sample_fmt();
    // One tick is one sample, so a frame of 1024 samples advances the encoder's clock by 1024 at
    // any rate.
    c->time_base = AVRational{1, static_cast<int>(stream->freq())};
    log(log_avaencodecontext, VERBOSE, "out time base: ", c->time_base.num, "/", c->time_base.den);

    CodecOptions dict;
    dict.set_all(options, options_order);
    // The encoder always runs with as many threads as it likes.
    dict.set("threads", "auto");
    if (int const err = avcodec_open2(c, c->codec, dict.get()); err < 0)
        throw std::runtime_error("Can't init encoder: " + codec + " (" + ffmpeg::Error(err).text() + ")");
    // avcodec_open2 removes the options it used from the dictionary, so the entries left are those
    // it did not recognise.
    for (auto const& [key, value] : dict.entries())
        log(log_avaencodecontext, INFO, "Can't set option: ", key, "=", value);
    log(log_avaencodecontext, VERBOSE, ": extradata size ", c->extradata_size);
    init_filter_graph(stream);
}

void AVAEncodeContext::init_filter_graph(const command::AudioStreamInfo* stream) {
    _filter_graph = ffmpeg::single_threaded_graph();
    if (!_filter_graph)
        fail("Can't allocate filter graph", "Cannot allocate filter graph");
    AVFilter const* abuffer = avfilter_get_by_name("abuffer");
    if (!abuffer)
        fail("Can't find abuffer filter", "Can't find abuffer filter");

    std::array<char, 512> args{};
    // The source runs in the stream's time base, not the encoder's, so frames leave the sink with
    // input times and AVAudioEncoder::encode rescales them. Stereo at 48 kHz with a 1/48000 base
    // gives "time_base=1/48000:sample_rate=48000" and "channel_layout=0x3".
    auto const tb = stream->tb();
    std::snprintf(args.data(), args.size(), "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=0x%lx",
                  tb.numerator(), tb.denominator(), static_cast<int>(stream->freq()),
                  sample_fmt_name(stream->sample_fmt()), static_cast<unsigned long>(stream->layout().mask()));
    // The graph owns both filter contexts; the raw pointers are valid only while _filter_graph
    // lives.
    if (int const err =
            avfilter_graph_create_filter(&_buffersrc_ctx, abuffer, "in", args.data(), nullptr, _filter_graph.get());
        err < 0)
        fail("Can't create audio buffer source", err, "Can't create audio buffer source");

    AVFilter const* abuffersink = avfilter_get_by_name("abuffersink");
    if (!abuffersink)
        fail("Can't find abuffersink filtersink", "Can't find abuffersink filtersink");
    if (int const err =
            avfilter_graph_create_filter(&_buffersink_ctx, abuffersink, "out", nullptr, nullptr, _filter_graph.get());
        err < 0)
        fail("Can't create audio buffer sink", err, "Can't create audio buffer sink");
    if (int const err = avfilter_link(_buffersrc_ctx, 0, _buffersink_ctx, 0); err < 0)
        fail("Can't connect input to output", err, "Can't connect input to output");
    if (int const err = avfilter_graph_config(_filter_graph.get(), nullptr); err < 0)
        fail("Error configuring the filter graph", err, "Error configuring the filter graph");
    // Such an encoder takes exactly frame_size samples in each frame but the last. With 1024, a
    // block of 1500 samples gives one frame and leaves 476 in the sink for the next block.
    // Encoders with variable frame size get the blocks uncut.
    if (!(_context->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
        av_buffersink_set_frame_size(_buffersink_ctx, static_cast<unsigned>(_context->frame_size));
}

}  // namespace zq::korvalis::tessaline::details
