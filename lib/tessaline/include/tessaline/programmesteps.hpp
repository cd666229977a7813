// ProgrammeSteps: the steps back of a programme's timeline its encoders took, one shift for all of them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "tessaline/command/channel.hpp"

namespace zq::korvalis::tessaline {

// An encoder whose input keeps coming at or before its last time takes the step as a
// discontinuity. The first encoder of a programme to take one decides its shift, and every
// other encoder of the programme whose input steps back to the same point takes the same
// shift: the programme's sound and pictures stay together. Times are microseconds of the
// encoders' input timeline, which the streams of a programme share.
class ProgrammeSteps {
public:
    struct Step {
        uint64_t id;
        int64_t to_us;     // where the input stepped back to
        int64_t shift_us;  // what is added to every time from there on
    };

    // Steps this far apart are one step of the programme's timeline.
    static constexpr int64_t same_step_us = 1000000;

    // The steps of the channel's programme, shared by every encoder of its streams; one of
    // its own for no channel.
    static std::shared_ptr<ProgrammeSteps> of(boost::intrusive_ptr<command::Channel const> const& channel);

    explicit ProgrammeSteps(boost::intrusive_ptr<command::Channel const> channel) : _channel(std::move(channel)) {}

    // The latest step newer than the encoder's last one that stepped back to within
    // same_step_us of to_us; none at the point of its last one, which it took already.
    std::optional<Step> taken_near(int64_t to_us, std::optional<Step> const& last) const;
    // Records a step taken by an encoder; the others find it.
    Step take(int64_t to_us, int64_t shift_us);

private:
    // Holds the channel while its steps are used: no other channel takes its address.
    boost::intrusive_ptr<command::Channel const> _channel;
    mutable std::mutex _mx;
    std::vector<Step> _steps;
    uint64_t _next_id = 1;
};

}  // namespace zq::korvalis::tessaline
