// What one start of a FakeSDI produces, tick after tick: pictures, tones and subtitles, with their faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/fakesdi.hpp"

namespace zq::korvalis::tessaline {

// What one start of a FakeSDI produces, tick after tick: the pictures, tones and
// subtitles of the source, with the faults of its configuration.
class FakeSdiGenerator {
public:
    static constexpr int ticks_per_second = 25;

    // Reads the parameters and makes the descriptions, pictures and tones; throws Gone
    // when the filter is gone.
    FakeSdiGenerator(boost::weak_ptr<FakeSDI> self, boost::intrusive_ptr<const command::Channel> channel);

    // Announces the channel and its streams, then runs until a disconnect or until the
    // filter is gone (Gone).
    void run();

    // The pictures of one second: bips shows U ramps, bops V ramps.
    enum class PictureSet { bips, bops };
    static std::vector<uint8_t> make_picture(PictureSet set, int f, int width, int height, bool interlaced);
    // 1920 frames of interleaved 16-bit samples of a tone; muted channels stay silent.
    static std::vector<uint8_t> make_tone(int frequency, int nchan, std::unordered_set<int32_t> const& mutes);
    // "Dialogue: 0,<start>,<end>,Default,,0,0,0,,<local date and time>".
    static std::string dialogue(double start, double end);

private:
    bool tick(int64_t i);
    void send_video(FakeSDI& f, command::ts_type v, int64_t i);
    void send_audio(FakeSDI& f, command::ts_type a, int64_t i);
    void send_subtitle(FakeSDI& f, command::ts_type v);
    void wait_for_next_tick();
    double draw();

    boost::weak_ptr<FakeSDI> _self;
    FakeSDI::Params const _p;
    int32_t const _s_cycle;
    boost::intrusive_ptr<const command::Channel> _channel;
    boost::intrusive_ptr<const command::StreamInfo> _video;
    std::vector<boost::intrusive_ptr<const command::StreamInfo>> _audio;
    boost::intrusive_ptr<const command::StreamInfo> _subtitle;
    std::mt19937 _random;
    std::vector<std::vector<uint8_t>> _bips;
    std::vector<std::vector<uint8_t>> _bops;
    // Entries 2n and 2n + 1 are the two tones of track n.
    std::vector<std::vector<uint8_t>> _beeps;
    bool _set_flag = true;
    bool _is_stable = true;
    std::chrono::steady_clock::time_point _target;
};

}  // namespace zq::korvalis::tessaline
