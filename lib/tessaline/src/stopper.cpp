// Stopper: stops the event loop once every module of the job has passed StopAll on.
#include "tessaline/stopper.hpp"

#include "utility/logger.hpp"
#include "utility/reactor.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

utility::logger::category log_stopper("flowassembler");

}  // namespace

void Stopper::process(boost::intrusive_ptr<const MessageBase> const& m) {
    if (m && command::is_stop_all(*m))
        Filter::process(m);
}

void Stopper::handler(command::StopAll const*) {
    utility::logger::log(log_stopper, utility::logger::INFO, "Stopper: StopAll");
    // Behind the tasks already queued for the loop, so what a module left there still runs,
    // and then through one more turn of the loop, so what those tasks queued for writing
    // (lines for monitor viewers) is on its way; the servers then finish their exchanges.
    utility::reactor::schedule([] { utility::reactor::set_timer([] { utility::reactor::wind_down(); }, 0); });
    utility::reactor::wakeup();
}

}  // namespace zq::korvalis::tessaline::flowassembler
