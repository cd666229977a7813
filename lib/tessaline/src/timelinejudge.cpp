// TimelineJudge: holds a stream's messages far ahead of its timeline until what follows tells a glitch from a step.
#include "tessaline/timelinejudge.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace zq::korvalis::tessaline {

// A message within tolerance of the timeline, or behind it, hands back all that was held. One
// further ahead is held until a run of such messages spans confirm_span_us, which makes it a step.
// The message being judged is not in the returned list.
TimelineJudge::Judged TimelineJudge::judge(MessagePtr message, int64_t at_us, int64_t last_us, int64_t now_us) {
    auto const came = std::exchange(_came_us, now_us);
    int64_t const ahead = at_us - last_us;
    if (ahead <= tolerance_us)
        return {Verdict::on_line, std::exchange(_held, {})};
    // A jump matched by an equally long pause in arrival is a step at once.
    if (_held.empty() && came && now_us - *came + tolerance_us >= ahead)
        return {Verdict::step, {}};
    if (_held.empty() || std::abs(at_us - _last_us) > tolerance_us) {
        // Entries before this index belong to abandoned lines; a confirmed step reports their
        // number and returns only the rest.
        _line_from = _held.size();
        _first_us = at_us;
        _last_us = at_us;
    }
    _last_us = std::max(_last_us, at_us);
    if (_last_us - _first_us >= confirm_span_us) {
        auto held = std::exchange(_held, {});
        Judged step{Verdict::step, {}, _line_from};
        step.before.assign(std::make_move_iterator(held.begin() + static_cast<std::ptrdiff_t>(_line_from)),
                           std::make_move_iterator(held.end()));
        return step;
    }
    _held.push_back(std::move(message));
    if (_held.size() <= _hold_limit)
        return {Verdict::held, {}};
    // The count includes the message just added.
    size_t const dropped = _held.size();
    _held.clear();
    return {Verdict::held, {}, dropped};
}

std::vector<TimelineJudge::MessagePtr> TimelineJudge::release() {
    return std::exchange(_held, {});
}

}  // namespace zq::korvalis::tessaline
