// tessaline: runs the job that a configuration describes until it is stopped (SIGINT,
// SIGTERM, or a module's own stop), optionally with the HTTP graph monitor.
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "options.hpp"
#include "signalstop.hpp"
#include "tessaline/buildcontext.hpp"
#include "tessaline/db.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/jobstop.hpp"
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
    auto const address = utility::make_listen_sockaddr(*o.monitor);
    if (o.monitor_owner)
        tl::run_graph_monitor(address, *o.monitor_owner);
    else
        tl::run_graph_monitor(address);
}

// Releases the job (its filters end their threads, its files are closed) and ends the
// process: with status 1 and the error as the last ERROR line, or with status 0. Source
// workers may still sit in a blocking read and would meet the static objects being
// destroyed under them, so the process ends here.
[[noreturn]] void finish(std::vector<boost::shared_ptr<tl::Filter>>& roots, std::optional<std::string> const& error) {
    // Stopped, the loop's turns below take what is ready and wait for nothing (not for its
    // idle wait of 5 s).
    utility::reactor::stop();
    roots.clear();
    fa::g_bctx.reset();
    bool const released = tl::Filter::release_held(std::chrono::milliseconds(fa::stop_limit_ms));
    // Lines counted in the last second are told before the end.
    utility::logger::release_held();
    if (!released)
        utility::logger::log(log_tessaline, utility::logger::WARNING, "The job's modules were still busy ",
                             fa::stop_limit_ms, " ms after it was let go; the process ends without them");
    if (error)
        utility::logger::log(log_tessaline, utility::logger::ERROR, *error);
    std::cout.flush();
    utility::logger::flush();
    std::_Exit(error ? 1 : 0);
}

// A job that could not be built: its error is told first and the process ends with status 1
// two seconds later, whatever the partly built modules still hold. The event loop never
// ran, so it is stopped first: its turns then wait for nothing while they are released.
[[noreturn]] void refuse(std::vector<boost::shared_ptr<tl::Filter>>& roots, std::string const& error) {
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fa::stop_limit_ms);
    utility::logger::release_held();
    utility::logger::log(log_tessaline, utility::logger::ERROR, error);
    utility::logger::flush();
    utility::reactor::stop();
    roots.clear();
    fa::g_bctx.reset();
    tl::Filter::release_held(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    std::cout.flush();
    utility::logger::flush();
    std::this_thread::sleep_until(until);
    std::_Exit(1);
}

// Few malloc arenas: glibc gives each thread its own (up to eight per core), and the memory
// each keeps from its frees adds megabytes to the peak. Running filters pass pooled
// messages and pictures and allocate little, so four arenas do not make them wait. A
// MALLOC_ARENA_MAX in the environment decides instead.
constexpr int malloc_arenas = 4;

// Blocks of 128 KiB or more always come from the kernel and go back to it when freed. By
// default glibc raises this threshold to the size of each large block freed, after which
// pictures and segments come from the arenas, which keep their memory once freed. A
// MALLOC_MMAP_THRESHOLD_ in the environment decides instead.
constexpr int mmap_threshold = 128 << 10;

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("MALLOC_ARENA_MAX"))
        mallopt(M_ARENA_MAX, malloc_arenas);
    if (!std::getenv("MALLOC_MMAP_THRESHOLD_"))
        mallopt(M_MMAP_THRESHOLD, mmap_threshold);
    fa::print_version(argc, argv);
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (std::exception const& e) {
        std::cerr << "tessaline: " << e.what() << '\n' << usage;
        return 1;
    }
    if (options.help) {
        std::cout << usage;
        return 0;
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
        auto stream = fa::g_config_ptr->get_child_optional("stream");
        if (!stream)
            throw fa::ConfigError("No \"stream\" section in the configuration");
        if (options.dot) {
            fa::show_stream(std::cout, *stream);
            return 0;
        }
        SignalStop::install([] { fa::stop_job(); });
        if (fa::g_config_ptr->get_child_optional("database"))
            tl::db::init_db_conn_pool(*fa::g_config_ptr);
        roots = fa::build_stream(*stream);
        if (options.monitor)
            start_monitor(options);
    } catch (std::exception const& e) {
        refuse(roots, e.what());
    }
    utility::reactor::run();
    auto const failure = tl::JobFailure::reason();
    finish(roots, failure ? std::optional<std::string>("Job failed: " + *failure) : std::nullopt);
}
