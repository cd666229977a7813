// DtmfSpecify: moves each DtmfCue to where its last key sounds, found by FFT in the recent audio.
#pragma once

#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/circular_buffer.hpp>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/swraudioresampler.hpp"

namespace zq::korvalis::tessaline {

namespace details {
// In-place forward DFT of a power-of-two number of points, unnormalised, in single
// precision (radix-2, decimation in frequency).
void fft(std::span<std::complex<float>> x);
}  // namespace details

// Moves each DtmfCue to where the last key of its sequence sounds: the five most recent
// audio packets are searched, in blocks of 256 samples, for the key's row and column
// frequencies with an FFT, and the cue leaves at that position plus a pause. A cue whose
// key is not found leaves at its own time. The filter consumes the audio it watches.
class DtmfSpecify : public Filter,
                    public Handler<command::MediaPacket>,
                    public Handler<command::AudioStreamInfo>,
                    public Handler<command::DataStreamInfo>,
                    public Handler<command::Cue>,
                    public Handler<command::TimeSync> {
public:
    explicit DtmfSpecify(int pause_duration_ms);

    using Filter::handler;
    void handler(const command::Cue* cue) override;
    void handler(const command::AudioStreamInfo* asi) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::TimeSync* ts) override;
    void handler(const command::DataStreamInfo* dsi) override;

private:
    using Band = std::pair<int, int>;
    // Where a key sounds: the 1-based block and the channel.
    struct Found {
        int block;
        int channel;
    };

    void init(const command::AudioStreamInfo* asi);
    void fill_fifo();
    std::optional<Found> search(Band row, Band column);
    bool shows_pair(std::span<std::complex<float>> spectrum, Band row, Band column, int channel) const;

    std::map<char, std::pair<int, int>> const _freqs;
    std::map<int, Band> const _freqs_area;
    // Newest at the front.
    boost::circular_buffer<MediaPktPtr> _packets;
    boost::intrusive_ptr<const command::AudioStreamInfo> _src_stream;
    std::unique_ptr<details::SwrAudioResampler> _resampler;
    std::unique_ptr<AVAudioFifo, ffmpeg::Deleter<ffmpeg::free_avaudiofifo>> _audio_fifo;
    std::unique_ptr<details::SampleBuffer> _samples;
    static constexpr int _num_samples = 256;
    int _pause_ms;
    // Set when the first audio stream cannot be read as PCM: cues then keep their time.
    bool _refused = false;
};

}  // namespace zq::korvalis::tessaline
