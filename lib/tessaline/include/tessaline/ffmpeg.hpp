// The layer through which engine code meets the FFmpeg libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

std::ostream& operator<<(std::ostream& os, AVRational const& r);

// The layer through which engine code meets the FFmpeg libraries.
namespace zq::korvalis::tessaline::ffmpeg {

// An FFmpeg return code; text() is FFmpeg's message for it.
class Error {
public:
    explicit Error(int code) : _code(code) {}
    int code() const { return _code; }
    std::string text() const;

private:
    int _code;
};

std::ostream& operator<<(std::ostream& os, Error const& e);

boost::system::error_category& get_category();
bool match_category(boost::system::error_category const& cat);

// Constructing one sets FFmpeg up once per process: its log lines go to the category
// "ffmpeg" and network protocols are initialised.
struct Init {
    Init();
};

// Printed in the version banner: the FFmpeg versions the engine was built with.
struct Version {};
extern const Version version;
std::ostream& operator<<(std::ostream& os, Version const&);

// Owns one hardware device context.
class HWDeviceWrapper {
public:
    HWDeviceWrapper(std::string const& name, char const* gpu);
    ~HWDeviceWrapper();
    HWDeviceWrapper(HWDeviceWrapper const&) = delete;
    HWDeviceWrapper& operator=(HWDeviceWrapper const&) = delete;

    AVBufferRef* get_ptr() const { return _hw_device; }

private:
    AVBufferRef* _hw_device = nullptr;
};

// The process-wide device context of a device type; created on first use. The pointer
// is borrowed: callers that keep it take their own reference.
AVBufferRef* get_hw_device(std::string const& name, char const* gpu);
void unref_hw_device(std::string const& name);

// One block of silence and its size; the caller frees it with av_free.
std::pair<uint8_t*, size_t> get_silence(int nb_samples, int nb_channels, AVSampleFormat sample_fmt);

boost::shared_ptr<AVStream> make_avstream_ptr(boost::shared_ptr<AVFormatContext> const& c, int n);
AVCodec const* next_codec_for_id(AVCodecID id, void** iter);

// Deleters for smart-pointer owners of FFmpeg objects; each accepts null.
void free_input(AVFormatContext* c);
void free_avformatcontext(AVFormatContext* c);
void free_avcodeccontext(AVCodecContext* c);
void free_avcodecparameters(AVCodecParameters* p);
void free_avdictionary(AVDictionary* d);
void free_avframe(AVFrame* f);
void free_avpacket(AVPacket* p);
void free_avbufferref(AVBufferRef* b);
void free_swscontext(SwsContext* c);
void free_swrcontext(SwrContext* c);
void free_aviocontext(AVIOContext* c);
void free_avaudiofifo(AVAudioFifo* f);
void free_avbsfcontext(AVBSFContext* c);

// A stateless deleter type over one of the functions above, for std::unique_ptr.
template <auto fn>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        fn(p);
    }
};

using CodecParametersDeleter = Deleter<free_avcodecparameters>;
using BufferRefDeleter = Deleter<free_avbufferref>;
using FramePtr = std::unique_ptr<AVFrame, Deleter<free_avframe>>;
using PacketPtr = std::unique_ptr<AVPacket, Deleter<free_avpacket>>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, Deleter<free_avcodeccontext>>;
using BsfPtr = std::unique_ptr<AVBSFContext, Deleter<free_avbsfcontext>>;

// A context for the codec; std::bad_alloc when none can be made.
CodecContextPtr codec_context(AVCodec const* codec);
// A context of the encoder FFmpeg knows by that name: std::runtime_error "Cannot find
// encoder: " and the name when it knows none, std::bad_alloc when none can be made.
CodecContextPtr encoder_context(std::string const& name);
// The same for a decoder. Its name is chosen for a stream, and the error names the
// stream's codec: "Cannot find decoder for " and codec.
CodecContextPtr decoder_context(std::string const& name, std::string const& codec);
// The decoder of that name, else its encoder; null when FFmpeg has neither.
AVCodec const* codec_by_name(std::string const& name);

// Listings on standard output.
int show_codecs();
int show_filters();
void show_buildconf();
void dump_stream_info(int argc, char** argv);
int compare_codec_desc(void const* a, void const* b);

}  // namespace zq::korvalis::tessaline::ffmpeg
