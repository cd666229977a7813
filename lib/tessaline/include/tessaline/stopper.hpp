#pragma once

#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Fed by every module of a job: once every module has passed StopAll on, it stops the
// event loop stop_delay_ms later, leaving the modules time to finish.
class Stopper : public Filter {
public:
    static constexpr int stop_delay_ms = 3000;

    // Takes StopAll only: every packet of every module would otherwise cost a queue hop
    // and a wake-up of this thread for nothing.
    void process(boost::intrusive_ptr<const MessageBase> const& m) override;

    void handler(command::StopAll const* m) override;
};

}  // namespace zq::korvalis::tessaline::flowassembler
