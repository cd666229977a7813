// PlacementWatch: tells once when a module given messages has received nothing of what it works on for 10 s.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tessaline/messagebase.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// A module in the wrong place of the graph is given nothing it works on: a server behind
// the wrong saver answers 503 for ever, a sink on the main line swallows the channel.
// Armed by the first message the module is given that it does not work on (stream
// descriptions, cues and the job's control messages aside), the watch notes what kinds of
// message come; 10 s later, when none was of what it works on, it says so once at WARNING,
// naming what the module takes and what it got. A module given nothing is not told: it
// may be in its place behind a source or slicer slow to deliver. The check runs on the
// event loop and reads only the watch's own state.
class PlacementWatch {
public:
    using Test = std::function<bool(const MessageBase&)>;
    static constexpr int delay_ms = 10000;

    // takes: what the module works on and where it comes from, in words.
    PlacementWatch(std::string takes, Test works_on);

    // On the module's worker, for each message it handles; module is its name.
    void saw(const MessageBase& m, const std::string& module);

private:
    struct State;
    std::shared_ptr<State> _state;
    Test _works_on;
    bool _armed = false;
    utility::TimerGuard _timer;
};

}  // namespace zq::korvalis::tessaline
