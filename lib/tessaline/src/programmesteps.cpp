// ProgrammeSteps: the steps back of a programme's timeline its encoders took, one shift for all of them.
#include "tessaline/programmesteps.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace zq::korvalis::tessaline {

namespace {
// A few steps are enough: encoders of one programme meet a step within seconds.
constexpr size_t kept_steps = 8;
}  // namespace

std::shared_ptr<ProgrammeSteps> ProgrammeSteps::of(boost::intrusive_ptr<command::Channel const> const& channel) {
    if (!channel)
        return std::make_shared<ProgrammeSteps>(nullptr);
    static std::mutex mx;
    static std::map<command::Channel const*, std::weak_ptr<ProgrammeSteps>> programmes;
    std::lock_guard lock(mx);
    std::erase_if(programmes, [](auto const& e) { return e.second.expired(); });
    auto& entry = programmes[channel.get()];
    auto steps = entry.lock();
    if (!steps) {
        steps = std::make_shared<ProgrammeSteps>(channel);
        entry = steps;
    }
    return steps;
}

std::optional<ProgrammeSteps::Step> ProgrammeSteps::taken_near(int64_t to_us, std::optional<Step> const& last) const {
    auto const near = [](int64_t a, int64_t b) { return std::llabs(a - b) <= same_step_us; };
    std::lock_guard lock(_mx);
    for (auto it = _steps.rbegin(); it != _steps.rend(); ++it) {
        if (last && it->id <= last->id)
            break;
        if (near(it->to_us, to_us) && !(last && near(it->to_us, last->to_us)))
            return *it;
    }
    return std::nullopt;
}

ProgrammeSteps::Step ProgrammeSteps::take(int64_t to_us, int64_t shift_us) {
    std::lock_guard lock(_mx);
    Step const step{_next_id++, to_us, shift_us};
    _steps.push_back(step);
    if (_steps.size() > kept_steps)
        _steps.erase(_steps.begin());
    return step;
}

}  // namespace zq::korvalis::tessaline
