// The concrete stream descriptions, each with its own copy of the codec parameters.
#pragma once

#include <memory>
#include <string>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline::command {

// The properties every concrete stream description holds, with its own deep copy of the
// codec parameters and its own reference to the hardware frames context.
class StreamInfoImpl {
public:
    // Throws std::bad_alloc when FFmpeg cannot copy the parameters or take the reference,
    // so no description claims parameters it does not have.
    StreamInfoImpl(boost::intrusive_ptr<Channel const> channel, std::string name, std::string codec, uint32_t brate,
                   timebase_type tb, std::string extradata, metadata_type metadata, AVCodecParameters const* av_params,
                   AVBufferRef* hw_frames_ctx);

protected:
    // A counted reference, so the channel lives at least as long as any description that names it.
    boost::intrusive_ptr<Channel const> _channel;
    std::string _codec;
    uint32_t _brate;
    timebase_type _tb;
    std::string _name;
    // Binary data kept in a string for its storage and length; it may contain zero bytes.
    std::string _extradata;
    // Owned here and released by the deleter, so the pointer that av_params() returns is valid
    // only while this description lives. The unique_ptr members also make a description impossible
    // to copy.
    std::unique_ptr<AVCodecParameters, ffmpeg::CodecParametersDeleter> _av_params;
    // Held for every kind, but handed out only by VideoStreamInfoImpl; the constructors of the
    // other kinds have no parameter for it.
    std::unique_ptr<AVBufferRef, ffmpeg::BufferRefDeleter> _hw_frames_ctx;
    metadata_type _metadata;
};

// Answers the shared operations of a description kind from its StreamInfoImpl part.
template <class Kind>
class StreamInfoValues : public Kind, public StreamInfoImpl {
public:
    using StreamInfoImpl::StreamInfoImpl;

    std::string codec() const override { return _codec; }
    uint32_t bitrate() const override { return _brate; }
    timebase_type tb() const override { return _tb; }
    std::string name() const override { return _name; }
    // Points into _extradata without copying. The length comes from the string and not from a
    // terminator: the three bytes 1, 0, 2 give length 3, where strlen would stop at 1.
    std::pair<char const*, size_t> extradata() const override { return {_extradata.data(), _extradata.size()}; }
    // Returns a copy of the whole map on each call. Keep one copy in a variable before iterating,
    // since iterators from two calls belong to different maps.
    metadata_type metadata() const override { return _metadata; }
    AVCodecParameters const* av_params() const override { return _av_params.get(); }
    boost::intrusive_ptr<Channel const> channel() const override { return _channel; }
};

class VideoStreamInfoImpl : public StreamInfoValues<VideoStreamInfo> {
public:
    // The name comes before the codec and both are strings, so the compiler does not catch a swap;
    // the same holds for w and h, and for fps and aspect.
    VideoStreamInfoImpl(boost::intrusive_ptr<Channel const> c, std::string const& name, std::string const& codec,
                        uint32_t brate, timebase_type tb, std::string const& extradata, uint32_t w, uint32_t h,
                        rational_type fps, rational_type aspect, PixFmt pfmt, metadata_type const& metadata,
                        AVCodecParameters const* av_params, AVBufferRef* hw_frames_ctx);

    uint32_t width() const override { return _w; }
    uint32_t height() const override { return _h; }
    rational_type fps() const override { return _fps; }
    rational_type aspect() const override { return _aspect; }
    PixFmt pix_fmt() const override { return _pixfmt; }
    // Lends the description's own reference: the caller must not unref it, and takes one with
    // av_buffer_ref if it needs the context after the description is gone.
    AVBufferRef* hw_frames_ctx() const override { return _hw_frames_ctx.get(); }

private:
    // The getters answer from these fields and do not consult _av_params, so whoever builds the
    // description must pass values that agree with the parameters.
    uint32_t _w;
    uint32_t _h;
    // An exact fraction, so a rate such as 30000/1001 is kept without the rounding that 29.97
    // would bring.
    rational_type _fps;
    rational_type _aspect;
    PixFmt _pixfmt;
};

class AudioStreamInfoImpl : public StreamInfoValues<AudioStreamInfo> {
public:
    AudioStreamInfoImpl(boost::intrusive_ptr<Channel const> c, std::string const& name, std::string const& codec,
                        uint32_t brate, timebase_type tb, std::string const& extradata, uint32_t freq,
                        AudioLayout const& layout, SampleFmt sample_fmt, metadata_type const& metadata,
                        AVCodecParameters const* av_params);

    uint32_t freq() const override { return _freq; }
    AudioLayout layout() const override { return _layout; }
    SampleFmt sample_fmt() const override { return _fmt; }

private:
    uint32_t _freq;
    // Also the source of nchan(), which asks layout() and counts its channels; no separate count
    // is stored that could disagree.
    AudioLayout _layout;
    SampleFmt _fmt;
};

class SubtitleStreamInfoImpl : public StreamInfoValues<SubtitleStreamInfo> {
public:
    // Here width and height come before the extradata, unlike the video constructor, and the
    // header follows it. Both of those are strings, so swapping them still compiles.
    SubtitleStreamInfoImpl(boost::intrusive_ptr<Channel const> c, std::string const& name, std::string const& codec,
                           uint32_t brate, timebase_type tb, int width, int height, std::string const& extradata,
                           std::string header, metadata_type const& metadata, AVCodecParameters const* av_params);

    int width() const override { return _width; }
    int height() const override { return _height; }
    // Points into _header, apart from the extradata, and is valid only while the description
    // lives.
    std::pair<char const*, size_t> header() const override { return {_header.data(), _header.size()}; }

private:
    int _width;
    int _height;
    std::string _header;
};

class DataStreamInfoImpl : public StreamInfoValues<DataStreamInfo> {
public:
    // The map given is the stream's info; its metadata stays empty.
    DataStreamInfoImpl(boost::intrusive_ptr<Channel const> c, std::string const& name, std::string const& codec,
                       uint32_t brate, timebase_type tb, std::string const& extradata, metadata_type info,
                       AVCodecParameters const* av_params);

    // Code that wants a data stream's map must ask here, since metadata() answers from the
    // separate, empty _metadata. Like metadata(), it returns a copy.
    metadata_type info() const override { return _info; }

private:
    metadata_type _info;
};

}  // namespace zq::korvalis::tessaline::command
