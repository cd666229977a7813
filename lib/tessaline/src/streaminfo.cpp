// The stream description messages (video, audio, subtitle, data): sample sizes and text forms.
#include "tessaline/command/streaminfo.hpp"

#include <array>
#include <new>

#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/mediaformats.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace zq::korvalis::tessaline::command {

namespace {

// The pieces every kind's text form begins with: kind letter, name and codec.
void output_head(std::ostream& os, char kind, StreamInfo const& s) {
    // The bracket opened here stays open: each output() adds its own fields and closes it.
    os << "stream(" << kind << " name=\"" << s.name() << "\" codec=\"" << s.codec() << '"';
}

void output_extradata_size(std::ostream& os, StreamInfo const& s) {
    // Only the size is written, never the bytes, and the field is left out when there are none.
    if (auto size = s.extradata().second; size != 0)
        os << " extradatasize=" << size;
}

}  // namespace

// Depends on the sample format alone; the channel count plays no part.
size_t AudioStreamInfo::ssize() const {
    return audio_sample_size(sample_fmt());
}

void VideoStreamInfo::output(std::ostream& os) const {
    // The name is null for AV_PIX_FMT_NONE and for values FFmpeg does not know. A null char
    // pointer must not go to the stream, so "none" is written in its place.
    char const* pixfmt = av_get_pix_fmt_name(pix_fmt());
    output_head(os, 'V', *this);
    // The bitrate is written times 8, so a stored 250000 appears as 2000000.
    os << ' ' << (pixfmt ? pixfmt : "none") << " bitrate=" << bitrate() * 8u << " timebase=" << tb();
    output_extradata_size(os, *this);
    // The channel is dereferenced, so a description needs one before it can be written.
    os << ' ' << width() << 'x' << height() << " fps=" << fps() << " aspect=" << aspect() << ' ' << *channel() << ')';
}

void AudioStreamInfo::output(std::ostream& os) const {
    // FFmpeg writes at most the given size, terminator included, so the array always holds a
    // complete string. For a valid format that text has the bit depth beside the name, padded with
    // spaces.
    std::array<char, 80> fmt{};
    av_get_sample_fmt_string(fmt.data(), fmt.size(), sample_fmt());
    output_head(os, 'A', *this);
    os << " bitrate=" << bitrate() * 8u << " timebase=" << tb();
    output_extradata_size(os, *this);
    os << ' ' << freq() << "Hz ssize=" << ssize() << " sample_fmt=\"" << fmt.data() << "\" " << layout().name() << ' '
       << *channel() << ')';
}

void SubtitleStreamInfo::output(std::ostream& os) const {
    // This form has no bitrate, and the subtitle header is left out too.
    output_head(os, 'S', *this);
    os << " timebase=" << tb() << " canvas=" << width() << 'x' << height();
    output_extradata_size(os, *this);
    os << ' ' << *channel() << ')';
}

void DataStreamInfo::output(std::ostream& os) const {
    output_head(os, 'D', *this);
    os << " timebase=" << tb() << "\" info={";
    // Each pair ends in a semicolon, the last one included: one entry a with value 1 gives
    // info={"a"="1";}. Unlike the other kinds, this form shows neither the channel nor the
    // extradata size.
    for (auto const& [key, value] : info())
        os << '"' << key << "\"=\"" << value << "\";";
    os << "})";
}

// Takes the values that do not depend on the kind of stream. Strings and metadata are moved in,
// while the codec parameters are copied and the hardware frames context gets a reference of its
// own, so the caller keeps and releases what it passed. Either pointer may be null, which leaves
// the member unset.
StreamInfoImpl::StreamInfoImpl(boost::intrusive_ptr<Channel const> channel, std::string name, std::string codec,
                               uint32_t brate, timebase_type tb, std::string extradata, metadata_type metadata,
                               AVCodecParameters const* av_params, AVBufferRef* hw_frames_ctx)
    : _channel(std::move(channel)),
      _codec(std::move(codec)),
      _brate(brate),
      _tb(tb),
      _name(std::move(name)),
      _extradata(std::move(extradata)),
      _metadata(std::move(metadata)) {
    if (av_params) {
        _av_params.reset(avcodec_parameters_alloc());
        // The copy is deep, extradata included. A failure of either call ends in bad_alloc, so no
        // description exists with half its parameters.
        if (!_av_params || avcodec_parameters_copy(_av_params.get(), av_params) < 0)
            throw std::bad_alloc();
    }
    if (hw_frames_ctx) {
        // av_buffer_ref makes a new reference to the same buffer and does not copy the data; it
        // returns null when it cannot allocate.
        _hw_frames_ctx.reset(av_buffer_ref(hw_frames_ctx));
        if (!_hw_frames_ctx)
            throw std::bad_alloc();
    }
}

// Of the four kinds, only video hands a hardware frames context on; the others pass null.
VideoStreamInfoImpl::VideoStreamInfoImpl(boost::intrusive_ptr<Channel const> c, std::string const& name,
                                         std::string const& codec, uint32_t brate, timebase_type tb,
                                         std::string const& extradata, uint32_t w, uint32_t h, rational_type fps,
                                         rational_type aspect, PixFmt pfmt, metadata_type const& metadata,
                                         AVCodecParameters const* av_params, AVBufferRef* hw_frames_ctx)
    : StreamInfoValues(std::move(c), name, codec, brate, tb, extradata, metadata, av_params, hw_frames_ctx),
      _w(w),
      _h(h),
      _fps(fps),
      _aspect(aspect),
      _pixfmt(pfmt) {}

AudioStreamInfoImpl::AudioStreamInfoImpl(boost::intrusive_ptr<Channel const> c, std::string const& name,
                                         std::string const& codec, uint32_t brate, timebase_type tb,
                                         std::string const& extradata, uint32_t freq, AudioLayout const& layout,
                                         SampleFmt sample_fmt, metadata_type const& metadata,
                                         AVCodecParameters const* av_params)
    : StreamInfoValues(std::move(c), name, codec, brate, tb, extradata, metadata, av_params, nullptr),
      _freq(freq),
      _layout(layout),
      _fmt(sample_fmt) {}

// The header is taken by value and moved into place, so a caller that gives up its string saves a
// copy.
SubtitleStreamInfoImpl::SubtitleStreamInfoImpl(boost::intrusive_ptr<Channel const> c, std::string const& name,
                                               std::string const& codec, uint32_t brate, timebase_type tb, int width,
                                               int height, std::string const& extradata, std::string header,
                                               metadata_type const& metadata, AVCodecParameters const* av_params)
    : StreamInfoValues(std::move(c), name, codec, brate, tb, extradata, metadata, av_params, nullptr),
      _width(width),
      _height(height),
      _header(std::move(header)) {}

// The key and value pairs are kept as info, and the common metadata is passed on empty, so the
// pairs are not stored twice.
DataStreamInfoImpl::DataStreamInfoImpl(boost::intrusive_ptr<Channel const> c, std::string const& name,
                                       std::string const& codec, uint32_t brate, timebase_type tb,
                                       std::string const& extradata, metadata_type info,
                                       AVCodecParameters const* av_params)
    : StreamInfoValues(std::move(c), name, codec, brate, tb, extradata, metadata_type{}, av_params, nullptr),
      _info(std::move(info)) {}

}  // namespace zq::korvalis::tessaline::command
