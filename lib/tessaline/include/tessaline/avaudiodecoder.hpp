// AVAudioDecoder: decodes one coded audio stream into PCM blocks, describing the output anew when it changes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tessaline/avadecodecontext.hpp"
#include "tessaline/errorwatchdog.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamcheck.hpp"

namespace zq::korvalis::tessaline {

// Decodes one coded audio stream into PCM blocks, one packet per decoded frame. A change
// of the decoded rate, sample format or layout brings a new output description. What it
// cannot decode it drops; a once-a-second check tells the count and, at the threshold,
// opens the decoder anew at the next packet (or, with exit_on_errors, ends the process).
// A description it cannot open a decoder with, or whose decoded sound no description can
// carry, is refused, and the stream waits for a usable one.
class AVAudioDecoder : public Filter,
                       public Handler<command::MediaPacket>,
                       public Handler<command::AudioStreamInfo>,
                       public Handler<command::Stop>,
                       public Handler<command::EndOfStream> {
public:
    explicit AVAudioDecoder(int errors_threshold, bool exit_on_errors = false);
    ~AVAudioDecoder() override;

    using Filter::handler;
    void handler(const command::AudioStreamInfo* si) override;
    void handler(const command::Stop* s) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::MediaPacket* pkt) override;

    void set_codec_name(const std::string& codec) { _codec = codec; }
    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }
    // The first value given for a key stays.
    void set_option(const std::string& key, const std::string& value);

protected:
    bool wants(const MessageBase& m) const override;

private:
    // False when no decoder opens with the input's description, which is then refused.
    bool init_context(const command::MediaPacket* pkt);
    boost::intrusive_ptr<const command::AudioStreamInfo> describe_output(int rate, AVChannelLayout const& layout,
                                                                         AVSampleFormat fmt) const;
    // Describes the output as a frame gives it; false, sending nothing, for a description
    // that cannot be used.
    bool send_output_stream(int rate, AVChannelLayout const& layout, AVSampleFormat fmt);
    // Any thread: the decoder is dropped on its own thread, before its next packet.
    void request_reset();
    void take_reset();
    void predict(command::ts_type dts);
    void decode(const AVPacket* pkt);
    void emit_frame(const AVFrame* frame);
    bool is_params_changed() const;
    void flush();

    std::unique_ptr<details::AVADecodeContext> _ctx;
    std::string _codec;
    std::string _streamname;
    std::string _outname;
    boost::intrusive_ptr<const command::AudioStreamInfo> _in_stream;
    boost::intrusive_ptr<const command::AudioStreamInfo> _out_stream;
    std::unordered_map<std::string, std::string> _options;
    std::vector<std::string> _options_order;
    // Ticks on the event loop from construction for the filter's life.
    boost::shared_ptr<details::ErrorWatchdog> _watchdog;
    // Set by the watchdog on the event loop; taken on the filter's thread.
    std::atomic<bool> _reset_asked{false};
    StreamCheck _check;
};

}  // namespace zq::korvalis::tessaline
