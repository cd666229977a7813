// Stopper: stops the event loop once every module of the job has passed StopAll on.
#include "tessaline/stopper.hpp"

#include "utility/logger.hpp"
#include "utility/reactor.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

utility::logger::category log_stopper("flowassembler");

}  // namespace

void Stopper::process(boost::intrusive_ptr<const MessageBase> const& m) {
    if (m && m->is_control() && dynamic_cast<command::StopAll const*>(m.get()))
        Filter::process(m);
}

void Stopper::handler(command::StopAll const*) {
    utility::logger::log(log_stopper, utility::logger::INFO, "Stopper: StopAll");
    // Behind the tasks already queued for the loop, so what a module left there still runs.
    utility::reactor::schedule([] { utility::reactor::stop(); });
    utility::reactor::wakeup();
}

}  // namespace zq::korvalis::tessaline::flowassembler
