// TimelineJudge: holds a stream's messages far ahead of its timeline until what follows tells a glitch from a step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "tessaline/messagebase.hpp"

namespace zq::korvalis::tessaline {

// Judges the times of one stream, in microseconds, against the last one kept on its
// timeline. A message ahead of it by more than the tolerance is held: the stream coming
// back to its timeline makes what is held a glitch, to be put back before it; times that
// agree on the new timeline for a confirm span, or a step that the wall-clock time since
// the stream's last message explains (a source whose clock ran on through a pause), make
// it a step, which the stream follows. Times behind the timeline are the module's own
// to judge.
class TimelineJudge {
public:
    using MessagePtr = boost::intrusive_ptr<MessageBase const>;

    // The farthest step ahead (1 s) that is the stream going on.
    static constexpr int64_t tolerance_us = 1000000;
    // How much of a new timeline (1 s) confirms a step as real.
    static constexpr int64_t confirm_span_us = 1000000;
    // hold_limit: more held than this that spans no confirm_span (one time again and
    // again) is no timeline, and is dropped.
    explicit TimelineJudge(size_t hold_limit) : _hold_limit(hold_limit) {}

    enum class Verdict {
        on_line,  // the stream going on; what was held is put back before the message
        held,     // far ahead: held
        step,     // a real step: the stream follows it, what was held on it first
    };

    struct Judged {
        Verdict verdict;
        // To pass before the message: the glitches to put back (on_line) or the held
        // messages of the new timeline, at their own times (step).
        std::vector<MessagePtr> before;
        // The held messages dropped: over the limit, or on no timeline once a step came.
        size_t dropped = 0;
    };

    // at_us: the message's time; last_us: the last one kept on the timeline; now_us: the
    // wall clock.
    Judged judge(MessagePtr message, int64_t at_us, int64_t last_us, int64_t now_us);
    // Nothing more will tell: what is held goes on at its own time.
    std::vector<MessagePtr> release();
    bool holds() const { return !_held.empty(); }

private:
    size_t _hold_limit;
    std::vector<MessagePtr> _held;
    // The held messages from line_from on agree on one candidate timeline, from first_us
    // to last_us; those before it agree on none.
    size_t _line_from = 0;
    int64_t _first_us = 0;
    int64_t _last_us = 0;
    // The wall clock when the stream's latest message came.
    std::optional<int64_t> _came_us;
};

}  // namespace zq::korvalis::tessaline
