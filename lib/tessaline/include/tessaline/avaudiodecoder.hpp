// AVAudioDecoder: decodes one coded audio stream into PCM blocks, describing the output anew when it changes.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tessaline/avadecodecontext.hpp"
#include "tessaline/errorwatchdog.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Decodes one coded audio stream into PCM blocks, one packet per decoded frame. A change
// of the decoded rate, sample format or layout brings a new output description.
class AVAudioDecoder : public Filter,
                       public Handler<command::MediaPacket>,
                       public Handler<command::AudioStreamInfo>,
                       public Handler<command::Stop>,
                       public Handler<command::EndOfStream> {
public:
    explicit AVAudioDecoder(int errors_threshold);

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
    void init_context(const command::MediaPacket* pkt);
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
};

}  // namespace zq::korvalis::tessaline
