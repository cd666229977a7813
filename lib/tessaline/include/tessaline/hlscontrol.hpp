// HlsControl: ends the process when a segment's end strays too far from the wall clock.
#pragma once

#include <cstdint>
#include <functional>

#include "tessaline/command/hlsbundle.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// A watchdog on the live segment stream: a segment whose end lies further than the
// threshold from the wall clock, late or early, ends the process; the others pass on
// unchanged.
class HlsControl : public Filter, public Handler<command::HlsBundle> {
public:
    // Milliseconds since the epoch.
    using Clock = std::function<int64_t()>;

    static int64_t wall_clock_ms();

    explicit HlsControl(int seconds, Clock clock = wall_clock_ms);

    using Filter::handler;
    void handler(command::HlsBundle const* bundle) override;

    int64_t treshold_ms() const { return _treshold; }

private:
    // Milliseconds; wide enough for any configured number of seconds.
    int64_t _treshold;
    Clock _clock;
};

}  // namespace zq::korvalis::tessaline
