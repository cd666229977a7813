// RelayedChannel: a module's own channel that tells whether the sources of the inputs it carries on gave nothing.
#include "tessaline/command/relayedchannel.hpp"

#include <algorithm>
#include <optional>

namespace zq::korvalis::tessaline::command {

void RelayedChannel::relay(boost::intrusive_ptr<Channel const> input) {
    std::lock_guard lock(_mx);
    if (!input)
        _unknown = true;
    else if (std::find(_inputs.begin(), _inputs.end(), input) == _inputs.end())
        _inputs.push_back(std::move(input));
}

// The inputs' records are asked as they stand now: an input may be a relay itself.
std::shared_ptr<SourceArrival const> RelayedChannel::arrival() const {
    std::lock_guard lock(_mx);
    if (_unknown || _inputs.empty())
        return nullptr;
    if (_inputs.size() == 1)
        return _inputs.front()->arrival();
    std::vector<std::shared_ptr<SourceArrival const>> arrivals;
    std::vector<pid_t> readers;
    for (auto const& input : _inputs) {
        arrivals.push_back(input->arrival());
        if (!arrivals.back())
            return nullptr;
        auto const theirs = arrivals.back()->readers();
        readers.insert(readers.end(), theirs.begin(), theirs.end());
    }
    // What waits in any input's socket waits for the relay too, and any of their readers
    // may be the one starved of CPU.
    auto together = std::make_shared<SourceArrival>(
        [arrivals] {
            size_t bytes = 0;
            for (auto const& arrival : arrivals)
                bytes += arrival->backlog();
            return bytes;
        },
        std::move(readers));
    for (auto const kind : {SourceArrival::Media::pictures, SourceArrival::Media::sound}) {
        std::optional<SourceArrival::Clock::time_point> taken;
        for (auto const& arrival : arrivals)
            if (auto const t = arrival->taken(kind))
                taken = std::max(taken.value_or(*t), *t);
        if (taken)
            together->arrived(kind, *taken);
    }
    std::optional<SourceArrival::Clock::time_point> latest;
    for (auto const& arrival : arrivals) {
        auto const since = arrival->waiting_since();
        if (!since)
            return together;
        latest = std::max(latest.value_or(*since), *since);
    }
    together->waiting(*latest);
    return together;
}

}  // namespace zq::korvalis::tessaline::command
