// AudioShaper: re-frames one PCM stream into packets of exactly nb_samples on an exact rational clock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/fautils.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// The shaper's output stream: the input stream under the module's name.
class AudioShaperAStreamDelegate : public command::AudioStreamInfoDelegate {
public:
    AudioShaperAStreamDelegate(boost::intrusive_ptr<command::AudioStreamInfo const> const& asi, std::string const& name)
        : AudioStreamInfoDelegate(asi), _name(name) {}

    std::string name() const override { return _name; }

private:
    std::string _name;
};

// A full-size input packet passed on without a copy, on the output stream.
class AudioShaperPktDelegate : public command::MediaPacketDelegate {
public:
    AudioShaperPktDelegate(boost::intrusive_ptr<command::MediaPacket const> const& pkt,
                           boost::intrusive_ptr<command::StreamInfo const> const& si)
        : MediaPacketDelegate(pkt), _si(si) {}

    boost::intrusive_ptr<command::StreamInfo const> stream() const override { return _si; }

private:
    boost::intrusive_ptr<command::StreamInfo const> _si;
};

// Re-frames one stream of PCM into packets of exactly nb_samples sample frames. A
// full-size packet that finds nothing queued passes without a copy; the others go
// through a sample queue. Output times run on an exact rational position, so they never
// drift; a queued packet that starts more than 5 ms away from where the previous one
// ended throws the queued samples away and restarts the position there.
class AudioShaper : public Filter,
                    public Handler<command::MediaPacket>,
                    public Handler<command::AudioStreamInfo>,
                    public Handler<command::TimeSync> {
public:
    explicit AudioShaper(int nb_samples);

    using Filter::handler;
    void handler(const command::AudioStreamInfo* asi) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::TimeSync* ts) override;
    // What is not audio goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

private:
    void describe_output(const command::AudioStreamInfo* asi);
    bool queueable(const command::AudioStreamInfo& si);
    void add_packet_to_queue(const command::MediaPacket* pkt, int nb_samples);
    void drain_queue();
    void fill_planes(uint8_t const* data, int nb_samples, command::AudioStreamInfo const& si);

    int _nb_samples;
    size_t _pkt_size = 0;
    // One output packet's duration in the stream's time base.
    RationalTs _ts_step{0};
    // Where the next input packet should start: the end of the last queued one.
    std::optional<RationalTs> _expected_ts;
    // The position of the first queued sample: the next output packet's time.
    std::optional<RationalTs> _current_ts;
    boost::intrusive_ptr<const command::AudioStreamInfo> _in_stream;
    boost::intrusive_ptr<const command::AudioStreamInfo> _out_stream;
    std::vector<uint8_t*> _raw_data;
    std::unique_ptr<AVAudioFifo, ffmpeg::Deleter<ffmpeg::free_avaudiofifo>> _audio_queue;
    // The last stream whose packets were refused for another sample layout.
    boost::intrusive_ptr<const command::StreamInfo> _refused;
};

}  // namespace zq::korvalis::tessaline
