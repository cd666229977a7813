// AVPicDemuxer: turns one still picture into a video stream by emitting its coded packet again and again.
#include "tessaline/avpicdemuxer.hpp"

#include <cctype>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "tessaline/avmediapkt.hpp"
#include "tessaline/command/endofstream.hpp"
#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/credentials.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/sourceworker.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace zq::korvalis::tessaline {

namespace {

using namespace utility::logger;

// Plays a single picture as a video stream on a pool thread, started by StartAll. The thread
// copies its settings from the filter, opens the picture, describes its first stream, reads one
// coded packet and sends references to it with rising timestamps, for a fixed number of frames or
// without end. It holds the filter weakly and locks it just for each use, so a running picture
// does not keep the filter alive. Receivers get the channel, then the stream description, the
// frames, the end of the stream and the stop, in that order.
category log_picdemuxer("picdemuxer");
utility::ThreadPool& picdemuxer_pool = lasting_pool("picdemuxer", 30);

template <class... Args>
void say(int level, Args const&... args) {
    log(log_picdemuxer, level, args...);
}

using InputPtr = std::unique_ptr<AVFormatContext, ffmpeg::Deleter<ffmpeg::free_input>>;

// One piece of a duration: a decimal number, fractions allowed.
double duration_piece(std::string const& piece) {
    // The text is checked before std::stod sees it, because stod would also take words such as
    // "nan". Leading space, a sign and ".5" pass; an empty piece, as in "1::2", or a lone "."
    // throws.
    size_t i = 0;
    while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i])))
        ++i;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-'))
        ++i;
    bool const number =
        i < piece.size() &&
        (std::isdigit(static_cast<unsigned char>(piece[i])) ||
         (piece[i] == '.' && i + 1 < piece.size() && std::isdigit(static_cast<unsigned char>(piece[i + 1]))));
    if (!number)
        throw std::invalid_argument("not a duration: \"" + piece + "\"");
    return std::stod(piece);
}

// What the worker copies from the filter.
struct PictureJob {
    // Used for opening; messages and the job failure use the channel's name, which is made from
    // the stripped form.
    std::string url;
    int32_t fpsnum;
    int32_t fpsden;
    // Empty means that the picture is repeated without end.
    std::optional<int32_t> count;
    std::map<std::string, std::string> options;
    boost::intrusive_ptr<const command::Channel> channel;
    std::string module;
};

// Everything is read under one lock and copied, so the rest of the run needs the filter only for
// sending.
PictureJob take_job(boost::weak_ptr<AVPicDemuxer>& self) {
    auto demuxer = Lock(self);
    return {demuxer->url(),     demuxer->fpsnum(),
            demuxer->fpsden(),  frame_count(demuxer->time(), demuxer->fpsnum(), demuxer->fpsden()),
            demuxer->options(), new command::ChannelImpl(credentials::stripped(demuxer->url())),
            demuxer->name()};
}

// The description of the picture's stream, or nothing after a logged failure.
boost::intrusive_ptr<const command::VideoStreamInfo> describe(AVFormatContext* input, PictureJob const& job) {
    if (int rc = avformat_find_stream_info(input, nullptr); rc < 0) {
        say(ERROR, "avformat_find_stream_info failed");
        return {};
    }
    if (input->nb_streams == 0) {
        say(ERROR, "no stream in the picture");
        return {};
    }
    // Only the first stream counts; further ones in the input are ignored.
    AVStream const* st = input->streams[0];
    AVCodecID const id = st->codecpar->codec_id;
    AVCodec const* decoder = avcodec_find_decoder(id);
    if (!decoder) {
        say(ERROR, "cannot find decoder for ", static_cast<int>(id));
        return {};
    }
    // The decoder is opened to learn the pixel format and the size; nothing is decoded, and the
    // context is freed on return.
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(decoder));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0 ||
        avcodec_open2(ctx.get(), decoder, nullptr) != 0) {
        say(ERROR, "avcodec_open2(", decoder->name, ") error");
        return {};
    }
    say(NOTICE, "codec=", decoder->name, " id=", static_cast<int>(id));
    if (ctx->codec_type != AVMEDIA_TYPE_VIDEO) {
        say(ERROR, "the first stream is not a video stream");
        return {};
    }
    // The size of the unpacked picture in bytes, or a negative error, which counts as 0 below. For
    // 1920x1080 in yuv420p it is 3110400, which at 25/1 makes 77760000 bytes per second.
    // Multiplying before dividing keeps fractional rates exact to the byte: 30000/1001 gives
    // 93218781.
    int64_t const picture = av_image_get_buffer_size(ctx->pix_fmt, ctx->width, ctx->height, 1);
    auto const bitrate = static_cast<uint32_t>(std::max<int64_t>(picture, 0) * job.fpsnum / job.fpsden);
    // The time base is the inverse of the rate, so one tick is one frame and the frame number can
    // serve as the timestamp.
    return new command::VideoStreamInfoImpl(job.channel, job.module, decoder->name, bitrate,
                                            command::timebase_type(job.fpsden, job.fpsnum), "",
                                            static_cast<uint32_t>(ctx->width), static_cast<uint32_t>(ctx->height),
                                            command::rational_type(job.fpsnum, job.fpsden),
                                            command::rational_type(0, 1), ctx->pix_fmt, {}, nullptr, nullptr);
}

// Locks the filter for this one message. Once the filter is gone the run ends through the Gone
// exception that worker catches.
void emit(boost::weak_ptr<AVPicDemuxer>& self, boost::intrusive_ptr<const MessageBase> const& m) {
    Lock(self)->pass_command(m);
}

// The picture cannot be used: the job stops, failed.
void give_up(boost::weak_ptr<AVPicDemuxer>& self, PictureJob const& job, std::string const& why) {
    // The failure is recorded before the stop goes out, so that it is already there when others
    // react to the stop.
    say(ERROR, why);
    JobFailure::record("input " + job.channel->name() + ": " + why);
    Lock(self)->pass_stop();
}

void run(boost::weak_ptr<AVPicDemuxer>& self) {
    say(NOTICE, "starting...");
    PictureJob const job = take_job(self);
    SourceScope scope("picdemuxer", job.module, job.channel->name());
    say(NOTICE, "started");

    // FFmpeg frees the context itself when opening fails, so ownership passes to the smart pointer
    // only after success.
    AVFormatContext* opened = nullptr;
    if (int rc = avformat_open_input(&opened, job.url.c_str(), nullptr, nullptr); rc != 0) {
        return give_up(self, job, "Open error, err=" + ffmpeg::Error(rc).text());
    }
    InputPtr input(opened);
    say(NOTICE, "successfully opened");
    // Set after opening and before describe probes the streams, so these options can affect the
    // probing but not the opening.
    for (auto const& [name, value] : job.options)
        av_opt_set(input.get(), name.c_str(), value.c_str(), 0);
    auto const stream = describe(input.get(), job);
    if (!stream)
        return give_up(self, job, "no usable picture");
    emit(self, job.channel);
    emit(self, stream);

    AVMediaPkt picture;
    if (int rc = av_read_frame(input.get(), picture._pkt.get()); rc < 0) {
        say(NOTICE, "av_read_frame:", ffmpeg::Error(rc).text());
        av_packet_unref(picture._pkt.get());
    }
    // Without a count the loop ends only by an exception, as when the filter has gone. The 64-bit
    // counter leaves an endless picture room for its timestamps.
    for (int64_t k = 0; !job.count || k < *job.count; ++k) {
        // Each frame needs a packet of its own, since receivers may still hold earlier ones and
        // the timestamps differ. The coded bytes are shared by reference count.
        boost::intrusive_ptr<AVMediaPkt> frame(new AVMediaPkt);
        if (av_packet_ref(frame->_pkt.get(), picture._pkt.get()) < 0)
            throw std::bad_alloc();
        // Repeated stills have no reordering, so both times are the same.
        frame->_pkt->pts = frame->_pkt->dts = k;
        frame->_si = stream;
        say(DEBUG, "  ITERATION  ", k, "  PTS:  ", k);
        emit(self, frame);
    }
    say(NOTICE, "pic demuxing done");
    emit(self, new command::EndOfStream(stream.get()));
    emit(self, new command::Stop(job.channel));
}

}  // namespace

AVPicDemuxer::AVPicDemuxer(std::string url, int32_t fpsnum, int32_t fpsden, std::string time)
    : _url(std::move(url)), _fpsnum(fpsnum), _fpsden(fpsden), _time(std::move(time)) {
    // Constructed once in the process, by the first demuxer made, even if several threads make
    // one.
    static ffmpeg::Init const init;
}

// A repeated name replaces the earlier value. Options have to be set before StartAll, because the
// worker takes its copy when it starts.
void AVPicDemuxer::set_option(std::string const& name, std::string const& value) {
    _options[name] = value;
}

void AVPicDemuxer::handler(const command::StartAll*) {
    // The task captures a weak pointer, so one still waiting in the pool does not hold the filter.
    boost::weak_ptr<AVPicDemuxer> self = this->self<AVPicDemuxer>();
    picdemuxer_pool.schedule([self] { worker(self); });
}

void AVPicDemuxer::pass_stop() {
    pass_command(new command::StopAll);
}

// Gives the number of frames for a duration, or nothing for an endless picture. Besides "inf", a
// result below one frame or beyond the 32-bit range also counts as endless, so "0" does not mean
// no frames.
std::optional<int32_t> frame_count(std::string const& time, int32_t fpsnum, int32_t fpsden) {
    if (time == "inf")
        return std::nullopt;
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, time, boost::is_any_of(":"));
    // Each colon moves what came before up by a factor of 60: "1:30" is 1 * 60 + 30 = 90 s, which
    // at 25/1 is 2250 frames.
    double seconds = 0.0;
    for (auto const& piece : pieces)
        seconds = seconds * 60.0 + duration_piece(piece);
    // Rounded to a millionth first, so that 0.1 s at 30/1 is 3 frames and not 4.
    double const frames = std::ceil(std::round(seconds * fpsnum / fpsden * 1e6) / 1e6);
    // Written as a negation so that NaN, which fails every comparison, is caught here too and
    // never reaches the cast.
    if (!(frames >= 1.0) || frames > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(frames);
}

void worker(boost::weak_ptr<AVPicDemuxer> self) {
    try {
        // For an endless picture Gone is the ordinary way to finish, so it is not recorded as a
        // job failure.
        run(self);
    } catch (Gone const&) {
        std::cerr << "Gone." << std::endl;
    }
}

}  // namespace zq::korvalis::tessaline
