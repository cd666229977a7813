// One open FFmpeg output of AVMuxer: a stream per chosen engine stream, the header written.
#include "tessaline/avmuxercontext.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

// Opens an FFmpeg output in one go, inside the constructor: it allocates the format context, adds
// the chosen streams, attaches the output's own I/O and writes the header. The header describes
// the streams, so they have to be complete before it is written. A stream takes its parameters
// either from the ready codec parameters of its description or from a codec context opened just to
// obtain them. The differences between video, audio, subtitle and data go through by_kind, so a
// new kind has to be added there first.
utility::logger::category log_avmuxercontext("avmuxer");

using utility::logger::INFO;
using utility::logger::NOTICE;

// A frame rate as the time base of its frames; a rate of 0 has none.
AVRational frame_time_base(command::VideoStreamInfo const& s) {
    // 25/1 gives 1/25 and 30000/1001 gives 1001/30000. For a rate of 0 the division throws, so no
    // time base with a zero denominator reaches FFmpeg.
    return tsconvert::to_av(boost::rational<int>(1) / s.fps());
}

void set_video_params(AVCodecContext* c, command::VideoStreamInfo const& s) {
    // Descriptions count bytes per second and FFmpeg counts bits: 500000 becomes 4000000.
    c->bit_rate = s.bitrate() * 8u;
    c->time_base = frame_time_base(s);
    c->width = static_cast<int>(s.width());
    c->height = static_cast<int>(s.height());
    c->pix_fmt = s.pix_fmt();
}

void set_audio_params(AVCodecContext* c, command::AudioStreamInfo const& s) {
    c->bit_rate = s.bitrate() * 8u;
    // One tick is one sample, so at 48000 Hz a frame of 1024 samples lasts 1024 ticks.
    c->time_base = {1, static_cast<int>(s.freq())};
    c->sample_fmt = s.sample_fmt();
    c->sample_rate = static_cast<int>(s.freq());
    av_channel_layout_uninit(&c->ch_layout);
    // A mask that FFmpeg refuses, such as 0, falls back to the usual layout for the channel count,
    // so 2 channels become stereo.
    if (av_channel_layout_from_mask(&c->ch_layout, s.layout().mask()) < 0)
        av_channel_layout_default(&c->ch_layout, static_cast<int>(s.nchan()));
}

void set_subtitle_params(AVCodecContext* c, command::SubtitleStreamInfo const& s) {
    c->time_base = tsconvert::to_av(s.tb());
}

void set_data_params(AVCodecContext* c, command::DataStreamInfo const& s) {
    c->bit_rate = s.bitrate() * 8u;
    c->time_base = tsconvert::to_av(s.tb());
}

// Runs the function of the description's kind; false for a kind without one.
template <class Video, class Audio, class Subtitle, class Data>
bool by_kind(command::StreamInfo const& s, Video video, Audio audio, Subtitle subtitle, Data data) {
    if (auto const* v = video_of(&s))
        video(*v);
    else if (auto const* a = audio_of(&s))
        audio(*a);
    else if (auto const* t = dynamic_cast<command::SubtitleStreamInfo const*>(&s))
        subtitle(*t);
    else if (auto const* d = dynamic_cast<command::DataStreamInfo const*>(&s))
        data(*d);
    else
        return false;
    return true;
}

// Runs by_kind with functions that do nothing, so that the list of kinds is kept in one place.
bool known_kind(command::StreamInfo const& s) {
    auto const none = [](auto const&) {};
    return by_kind(s, none, none, none, none);
}

void set_params(AVCodecContext* c, command::StreamInfo const& s) {
    by_kind(
        s, [c](auto const& v) { set_video_params(c, v); }, [c](auto const& a) { set_audio_params(c, a); },
        [c](auto const& t) { set_subtitle_params(c, t); }, [c](auto const& d) { set_data_params(c, d); });
}

// Must run before the codec is opened. The bytes are copied into memory from FFmpeg's allocator
// because the context frees them itself, and the zeroed padding is there because FFmpeg's bit
// readers may read past the end. Empty extradata leaves the context as it is.
void copy_extradata(AVCodecContext* c, std::pair<char const*, size_t> bytes) {
    auto const [data, size] = bytes;
    if (size == 0)
        return;
    av_freep(&c->extradata);
    c->extradata_size = 0;
    c->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata)
        throw std::bad_alloc();
    std::memcpy(c->extradata, data, size);
    c->extradata_size = static_cast<int>(size);
}

// Carries over what opening the codec left as side data on its context, which is about to be
// freed. An entry that cannot be allocated is skipped and the rest still go.
void copy_side_data(AVStream* st, AVCodecContext const* c) {
    for (int i = 0; i < c->nb_coded_side_data; ++i) {
        auto const& sd = c->coded_side_data[i];
        if (uint8_t* dst = av_stream_new_side_data(st, sd.type, sd.size))
            std::memcpy(dst, sd.data, sd.size);
    }
}

// A codec context opened on the description's parameters: the codec found first, else
// the next codec of the same id that opens.
std::pair<AVCodec const*, ffmpeg::CodecContextPtr> get_context(AVCodec const* first, command::StreamInfo const& s,
                                                               bool global_header) {
    // Lives outside the loop so that each search goes on from where the last one stopped.
    void* cursor = nullptr;
    for (AVCodec const* codec = first; codec;) {
        // A fresh context for each attempt: nothing a failed open left behind may reach the next
        // codec.
        ffmpeg::CodecContextPtr ctx = ffmpeg::codec_context(codec);
        if (global_header)
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        set_params(ctx.get(), s);
        copy_extradata(ctx.get(), s.extradata());
        if (avcodec_open2(ctx.get(), codec, nullptr) >= 0)
            return {codec, std::move(ctx)};
        // The first codec has been tried already, so it is skipped when the search by id comes to
        // it. A null result ends both loops and leads to the exception.
        do
            codec = ffmpeg::next_codec_for_id(first->id, &cursor);
        while (codec == first);
    }
    throw std::runtime_error("Can't find AVCodecContext for " + s.codec() + " with specified params");
}

// The format context owns the stream, so callers must not free it. The codec may be null, as it is
// for SCTE-35.
AVStream* add_stream(AVFormatContext* c, AVCodec const* codec) {
    AVStream* st = avformat_new_stream(c, codec);
    if (!st)
        throw std::bad_alloc();
    return st;
}

}  // namespace

AVMuxerContext::AVMuxerContext(StreamMap const& streams, stream_vec const& streams_order, std::string const& uri,
                               std::string const& format, std::string const& service_name,
                               std::string const& service_provider, mux::Options const& options, WriteWatch& watch) {
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, format.c_str(), uri.c_str());
    _ofmt.reset(raw);
    if (!_ofmt || !_ofmt->oformat)
        throw std::runtime_error("oformat error ");

    // Streams are created in this order, which fixes their FFmpeg indexes. A name without a
    // description is logged and skipped, and the output opens without it.
    for (auto const& [name, pid] : streams_order) {
        utility::logger::log(log_avmuxercontext, NOTICE, "Add stream ", name);
        auto it = streams.find(name);
        if (it == streams.end()) {
            utility::logger::log(log_avmuxercontext, INFO, "Can't find stream ", name);
            continue;
        }
        new_stream(name, pid, *it->second);
    }

    mux::Options muxer_options = options;
    _io = std::make_unique<mux::OutputIO>(uri, watch, muxer_options);
    // The I/O context stays the property of _io; the flag below tells FFmpeg not to close it. _io
    // therefore has to live as long as anything is written, the trailer included.
    _ofmt->pb = _io->context();
    _ofmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The MPEG-TS muxer reads these two entries when it starts, so they have to be set before the
    // header.
    av_dict_set(&_ofmt->metadata, "service_name", service_name.c_str(), 0);
    av_dict_set(&_ofmt->metadata, "service_provider", service_provider.c_str(), 0);
    // FFmpeg counts this in microseconds: 0.7 s.
    _ofmt->max_delay = 700000;
    if (mux::write_header(_ofmt.get(), muxer_options, log_avmuxercontext, " to muxer") < 0)
        throw std::runtime_error("Cannot write header ");
    utility::logger::log(log_avmuxercontext, INFO, "MuxerContext successfully created");
}

// Null for a name that was skipped, either for want of a description or for an unknown kind. The
// stream belongs to the format context.
AVStream* AVMuxerContext::stream(std::string const& name) const {
    auto it = _streams.find(name);
    return it == _streams.end() ? nullptr : it->second;
}

int AVMuxerContext::write_trailer() {
    return av_write_trailer(_ofmt.get());
}

void AVMuxerContext::new_stream(std::string const& name, int pid, command::StreamInfo const& stream) {
    // Checked before anything is added, because a stream cannot simply be taken out of the format
    // context again.
    if (!known_kind(stream)) {
        utility::logger::log(log_avmuxercontext, INFO, "Unknown stream: ", stream);
        return;
    }
    auto const codec_name = stream.codec();
    AVCodec const* codec = ffmpeg::codec_by_name(codec_name);
    // SCTE-35 sections have no FFmpeg codec, but their parameters can still be muxed.
    if (!codec && codec_name != "scte_35")
        throw std::runtime_error("Cannot find codec " + codec_name);

    AVStream* st = nullptr;
    if (AVCodecParameters const* par = stream.av_params()) {
        st = add_stream(_ofmt.get(), codec);
        if (avcodec_parameters_copy(st->codecpar, par) < 0)
            throw std::bad_alloc();
        // The tag belongs to the container the parameters came from; 0 lets this muxer choose its
        // own.
        st->codecpar->codec_tag = 0;
    } else {
        // Reached for SCTE-35 without ready parameters: there is no codec to open for them.
        if (!codec)
            throw std::runtime_error("Can't find AVCodecContext for " + codec_name + " with specified params");
        // The context only supplies parameters and is freed at the end of this block. The codec
        // that opened may be another one than the one found by name, so the stream is made with
        // that one.
        auto [opened, ctx] = get_context(codec, stream, _ofmt->oformat->flags & AVFMT_GLOBALHEADER);
        st = add_stream(_ofmt.get(), opened);
        if (avcodec_parameters_from_context(st->codecpar, ctx.get()) < 0)
            throw std::bad_alloc();
        copy_side_data(st, ctx.get());
    }

    by_kind(
        stream,
        [st](command::VideoStreamInfo const& v) {
            // A wish, not a promise: writing the header may replace the time base, so packets must
            // be rescaled to the value found in the stream afterwards.
            st->time_base = frame_time_base(v);
            st->avg_frame_rate = st->r_frame_rate = tsconvert::to_av(v.fps());
        },
        [st](command::AudioStreamInfo const& a) {
            st->time_base = {1, static_cast<int>(a.freq())};
        },
        [st](command::SubtitleStreamInfo const& t) { st->time_base = tsconvert::to_av(t.tb()); },
        [st](command::DataStreamInfo const& d) { st->time_base = tsconvert::to_av(d.tb()); });
    // FFmpeg's MPEG-TS muxer takes the identifier as the elementary stream PID.
    st->id = pid == -1 ? static_cast<int>(_ofmt->nb_streams) - 1 : pid;
    for (auto const& [key, value] : stream.metadata()) {
        av_dict_set(&st->metadata, key.c_str(), value.c_str(), 0);
        utility::logger::log(log_avmuxercontext, NOTICE, "Set metadata: ", key, "=", value);
    }
    // A name listed twice gets two streams in the output, and lookups find the later one.
    _streams[name] = st;
}

}  // namespace zq::korvalis::tessaline::details
