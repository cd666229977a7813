// The Goertzel tone detector that reads DTMF keys from blocks of PCM.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

#include "tessaline/audioblocks.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline::details {

// The sixteen DTMF keys in keypad order, row by row.
enum class DtmfTone : uint8_t { B1, B2, B3, A, B4, B5, B6, B, B7, B8, B9, C, STAR, B0, HASH, D, NONE };

// The key of the strongest row bin (0 to 3) and column bin (4 to 7); NONE for any other pair.
DtmfTone get_tone(int low, int high);
// '0'-'9', 'A'-'D', '*' and '#'; NONE for every other character.
DtmfTone char_to_tone(char s);
// The key's character; '\0' for NONE.
char tone_to_char(DtmfTone tone);

// Classifies planar float PCM into DTMF keys, one key (or NONE) per block of N samples.
// Eight Goertzel filters run over each block of each channel; the first channel whose
// strongest row and column pass the volume and twist tests decides the block. N is
// chosen from the sample rate so that the eight frequencies fall closest to whole bins.
class DTMFGoertzelDetector {
public:
    // Throws std::invalid_argument for a rate too low to carry the DTMF frequencies or
    // no channel at all.
    DTMFGoertzelDetector(int sample_rate, int nb_channel, int volume_threshold);

    // Appends nb_samples samples of every channel (one plane each) and returns a key for
    // every whole block that could be taken; fewer than N + 1 samples stay for the next call.
    std::deque<DtmfTone> detect_freqs(uint8_t const* const* data, int nb_samples);

    int get_num_samples() const { return _num_samples; }

    // The tone test of one block's winners: both present, loud enough, twist below 3.16.
    bool is_dtmf_sound(double low_mag, double high_mag) const;

private:
    static constexpr int bins = 8;
    using Bank = std::array<double, bins>;

    void init(int fs);
    void goertzel(float sample);
    void goertzel_reset();
    Bank calc_magnitude() const;
    DtmfTone classify_block();

    Bank _coeff{};
    Bank _q1{};
    Bank _q2{};
    std::unique_ptr<AVAudioFifo, ffmpeg::Deleter<ffmpeg::free_avaudiofifo>> _audio_fifo;
    int _num_channels;
    int _num_samples = 0;
    std::unique_ptr<SampleBuffer> _samples;
    int _volume_threshold;
};

}  // namespace zq::korvalis::tessaline::details
