// PlacementWatch: tells once when a module given messages has received nothing of what it works on for 10 s.
#include "tessaline/placementwatch.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include <boost/core/demangle.hpp>

#include "tessaline/command/fromstream.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_placement("placement");

// A message in a user's words: the kind of stream it belongs to, or its type.
std::string kind_of(const MessageBase& m) {
    if (auto const* from = dynamic_cast<command::FromStream const*>(&m)) {
        auto const* s = from->stream().get();
        if (dynamic_cast<command::VideoStreamInfo const*>(s))
            return "pictures";
        if (dynamic_cast<command::AudioStreamInfo const*>(s))
            return "sound";
        if (dynamic_cast<command::SubtitleStreamInfo const*>(s))
            return "subtitles";
        if (dynamic_cast<command::DataStreamInfo const*>(s))
            return "data";
    }
    std::string name = boost::core::demangle(typeid(m).name());
    if (auto const colon = name.rfind("::"); colon != std::string::npos)
        name.erase(0, colon + 2);
    if (name.ends_with("Impl"))
        name.resize(name.size() - 4);
    return name;
}

}  // namespace

// Shared with the event loop's check, which may run after the module is gone.
struct PlacementWatch::State {
    std::string takes;
    // Something it works on came, or the warning was told: nothing more to note.
    std::atomic<bool> done{false};
    std::mutex mx;
    std::set<std::string> got;
};

PlacementWatch::PlacementWatch(std::string takes, Test works_on)
    : _state(std::make_shared<State>()), _works_on(std::move(works_on)) {
    _state->takes = std::move(takes);
}

void PlacementWatch::saw(const MessageBase& m, const std::string& module) {
    if (_state->done.load(std::memory_order_relaxed))
        return;
    if (_works_on(m)) {
        _state->done.store(true);
        return;
    }
    // Stream descriptions, cues and the job's own messages come to a module wherever it
    // stands: only what it is given to carry shows where it stands.
    if (m.is_control())
        return;
    std::string kind = kind_of(m);
    {
        std::lock_guard lock(_state->mx);
        _state->got.insert(std::move(kind));
    }
    if (std::exchange(_armed, true))
        return;
    // Counted from the first message it is given, not from the start: a module placed
    // right whose source or slicer is slow to deliver has nothing to be told.
    _timer.reset(
        [weak = std::weak_ptr<State>(_state), module] {
            auto const s = weak.lock();
            if (!s || s->done.exchange(true))
                return;
            std::lock_guard lock(s->mx);
            std::string got;
            for (auto const& k : s->got)
                got += (got.empty() ? "" : ", ") + k;
            utility::logger::log(log_placement, utility::logger::WARNING, module, ": nothing it works on came in the ",
                                 delay_ms / 1000, " s after its first message: it takes ", s->takes, "; it got ", got);
        },
        delay_ms);
}

}  // namespace zq::korvalis::tessaline
