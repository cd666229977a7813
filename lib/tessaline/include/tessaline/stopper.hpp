// Stopper: stops the event loop once every module of the job has passed StopAll on.
#pragma once

#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Fed by every module of a job: once every module has passed StopAll on, each has
// finished its work, and the event loop stops as soon as it has run what the modules
// handed it on their way out and the servers' connections have finished their exchanges.
class Stopper : public Filter {
public:
    // Takes StopAll only: every packet of every module would otherwise cost a queue hop
    // and a wake-up of this thread for nothing.
    void process(boost::intrusive_ptr<const MessageBase> const& m) override;

    void handler(command::StopAll const* m) override;
};

}  // namespace zq::korvalis::tessaline::flowassembler
