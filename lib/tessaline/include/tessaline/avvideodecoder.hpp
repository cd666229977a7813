// AVVideoDecoder: decodes one video stream into raw pictures or frames; its error check resets or ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "tessaline/avvdecodecontext.hpp"
#include "tessaline/errorwatchdog.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamcheck.hpp"

namespace zq::korvalis::tessaline {

// Decodes one video stream and sends its pictures on as raw-picture packets or as
// decoded frames, under an output description of its own, described anew whenever the
// pictures change size or format inside the stream. What it cannot decode it drops; a
// once-a-second check tells the count and, at the threshold, resets the decoder (or,
// with exit_on_errors, ends the process). A description it cannot open a decoder with is
// refused, and the stream waits for a usable one.
class AVVideoDecoder : public Filter,
                       public Handler<command::MediaPacket>,
                       public Handler<command::VideoStreamInfo>,
                       public Handler<command::Stop>,
                       public Handler<command::EndOfStream> {
public:
    AVVideoDecoder(bool check_change_metadata, int errors_threshold, std::string codec, bool pass_frames,
                   std::string hwaccel, bool wait_for_key_frame, bool reset_on_errors, bool exit_on_errors = false);
    ~AVVideoDecoder() override;

    // The first value given for a key is kept.
    void set_option(const std::string& key, const std::string& value);
    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }

    using Filter::handler;
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::Stop* stop) override;

protected:
    bool wants(const MessageBase& m) const override;

private:
    struct QueuedPts {
        command::ts_type pts;
        bool keyframe;
    };

    // False when no decoder opens with the input's description, which is then refused.
    bool init_context(const command::MediaPacket* pkt);
    void decode(const AVPacket* pkt);
    void take_picture(AVFrame* picture);
    // Size and format are always compared; the aspect only with the metadata check on.
    bool is_params_changed(const AVFrame* picture);
    // An output description of base's channel, time base, rate and metadata for pictures
    // of that size, aspect and format.
    boost::intrusive_ptr<command::VideoStreamInfo const> describe(const command::VideoStreamInfo& base, int width,
                                                                  int height, command::rational_type aspect,
                                                                  AVPixelFormat fmt) const;
    // False, sending nothing, for a description the pictures cannot go under.
    bool send_output_stream(boost::intrusive_ptr<command::VideoStreamInfo const> si);
    void send_picture(const AVFrame* picture, command::ts_type ts);
    void flush();

    // On the event loop, at the threshold.
    void on_errors(details::ErrorWatchdog::Kind kind);
    void reset_context();
    // Any thread: the decoder is reset on its own thread, before its next packet.
    void request_reset();
    void take_reset();

    // All of the decoder's state is its own thread's; the event loop reads only the
    // atomics below.
    std::unique_ptr<details::AVVDecodeContext> _ctx;
    std::string _streamname;
    std::string _outname;
    std::string _codec;
    std::string _hwaccel;
    boost::intrusive_ptr<command::VideoStreamInfo const> _instream;
    boost::intrusive_ptr<command::VideoStreamInfo const> _out_stream;
    boost::circular_buffer<QueuedPts> _pts_queue;
    // The size of _pts_queue, for "size" on the event-loop thread.
    std::atomic<size_t> _queued_pts{0};
    bool _check_change_metadata;
    bool _pass_frames;
    bool _wait_for_key_frame;
    bool _reset_on_errors;
    bool _warned_hw_surface = false;
    std::unordered_map<std::string, std::string> _options;
    std::vector<std::string> _options_order;
    // Set by the check on the event-loop thread; taken by the next key-frame packet.
    std::atomic<bool> _restart{false};
    // Set by "reset" and by the check; taken on the filter's thread.
    std::atomic<bool> _reset_asked{false};
    // Counted on the filter thread, told and cleared once a second on the event loop.
    boost::shared_ptr<details::ErrorWatchdog> _watchdog;
    StreamCheck _check;
};

}  // namespace zq::korvalis::tessaline
