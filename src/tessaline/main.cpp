// tessaline: runs the job that a configuration describes until it is stopped (SIGINT,
// SIGTERM, or a module's own stop), optionally with the HTTP graph monitor.
#include <cstdlib>
#include <iostream>
#include <span>
#include <vector>

#include "options.hpp"
#include "signalstop.hpp"
#include "tessaline/buildcontext.hpp"
#include "tessaline/db.hpp"
#include "tessaline/fatal.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/monitor_graph.hpp"
#include "tessaline/version.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"
#include "utility/sockaddr.hpp"

namespace fa = zq::korvalis::tessaline::flowassembler;
namespace tl = zq::korvalis::tessaline;
using namespace tessaline_program;

namespace {

utility::logger::category log_tessaline("tessaline");

void apply_log_options(Options const& o) {
    if (o.log_file)
        utility::logger::reopen(o.log_file->c_str());
    for (auto const& [category, level] : o.log_levels)
        utility::logger::adjust_category(category.c_str(), level);
}

void start_monitor(Options const& o) {
    auto const address = utility::make_sockaddr(*o.monitor);
    if (o.monitor_owner)
        tl::run_graph_monitor(address, *o.monitor_owner);
    else
        tl::run_graph_monitor(address);
}

// Every created module gets the shared StopAll and passes it on, so it reaches the
// stopper, which ends the loop. A job without modules has no stopper and ends at once.
void stop_job() {
    bool any = false;
    if (fa::g_bctx)
        for (auto const& m : fa::g_bctx->_modules)
            if (m.filter) {
                tl::stop(m.filter);
                any = true;
            }
    if (!any)
        utility::reactor::stop();
}

}  // namespace

int main(int argc, char** argv) {
    fa::print_version(argc, argv);
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (std::exception const& e) {
        std::cerr << "tessaline: " << e.what() << '\n' << usage;
        return 1;
    }
    if (options.version)
        fa::print_version(std::span<char*>(argv, 1));
    apply_log_options(options);

    // The main thread owns the event loop: it must exist before any filter thread asks.
    utility::reactor::get();
    std::vector<boost::shared_ptr<tl::Filter>> roots;
    try {
        char* config = options.config.data();
        fa::read_ptree(std::span<char*>(&config, 1));
        auto& stream = fa::g_config_ptr->get_child("stream");
        if (options.dot) {
            fa::show_stream(std::cout, stream);
            return 0;
        }
        SignalStop::install(&stop_job);
        if (fa::g_config_ptr->get_child_optional("database"))
            tl::db::init_db_conn_pool(*fa::g_config_ptr);
        roots = fa::build_stream(stream);
        if (options.monitor)
            start_monitor(options);
    } catch (std::exception const& e) {
        utility::logger::log(log_tessaline, utility::logger::ERROR, e.what());
        tl::exit_after_pause(2);
    }
    utility::reactor::run();
    roots.clear();
    fa::g_bctx.reset();
    // The job's files are closed now. Source workers may still sit in a blocking read and
    // would meet the static objects being destroyed under them, so the process ends here.
    std::cout.flush();
    utility::logger::flush();
    std::_Exit(0);
}
