// AudioResampler: converts one PCM stream to a configured rate, sample format and layout.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamcheck.hpp"

namespace zq::korvalis::tessaline {

// Converts the PCM of one stream to a configured rate, sample format and layout, each
// converted block preceded by a TimeSync. A description it cannot convert is refused:
// the stream's packets are dropped until a usable one comes.
class AudioResampler : public Filter,
                       public Handler<command::AudioStreamInfo>,
                       public Handler<command::MediaPacket>,
                       public Handler<command::EndOfStream> {
public:
    AudioResampler();

    using Filter::handler;
    void handler(const command::AudioStreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    // What is not audio goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

    // Stored as text and read at the first stream description; a later value wins. A key
    // that is not one of the module's own is an option of FFmpeg's resampler, set on every
    // converter it makes: one that FFmpeg does not take (name or value) is refused here.
    void set_option(const std::string& key, const std::string& value);

private:
    void describe_output(const command::AudioStreamInfo* si);
    void time_sync(command::ts_type dts, command::timebase_type tb);
    // Converts count input samples (none drains the converter) and emits the block.
    void convert(uint8_t const* const* in, int count, int in_rate, command::ts_type dts, command::timebase_type tb);
    std::optional<std::string> option(const std::string& key) const;

    std::unique_ptr<SwrContext, ffmpeg::Deleter<ffmpeg::free_swrcontext>> _swr_ctx;
    std::unordered_map<std::string, std::string> _options;
    // FFmpeg's resampler options, in the order given.
    std::vector<std::pair<std::string, std::string>> _swr_options;
    boost::intrusive_ptr<const command::AudioStreamInfo> _in_stream;
    boost::intrusive_ptr<const command::AudioStreamInfo> _out_stream;
    // Where the samples still held by the converter begin, in the input's time base.
    command::ts_type _next_dts = AV_NOPTS_VALUE;
    command::timebase_type _next_tb{1, 1};
    int _in_rate = 0;
    StreamCheck _check;
};

}  // namespace zq::korvalis::tessaline
