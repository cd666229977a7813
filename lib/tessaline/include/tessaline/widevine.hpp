// Widevine: runs the outside DASH/HLS packager, ending the process when it ends by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/packagercommand.hpp"
#include "tessaline/packagerprocess.hpp"

namespace zq::korvalis::tessaline {

// Runs the outside DASH/HLS packager with a command line made from the configuration.
// At the job's start the filter's thread creates the output directories and starts the
// packager; a thread of its own copies what the packager prints into the log file and
// waits for its end. A packager that ends by itself, for whatever reason, ends the engine
// process with exit status 1. The job's stop ends the packager before the module passes
// it on: SIGTERM, and SIGKILL when it is still there stop_grace later, which fails the
// job, as does a packager that fails at the stop. The packager reads its inputs itself, so
// the filter uses none of the messages that reach it: it passes them on, and never holds
// up the modules before it.
class Widevine : public Filter, public Handler<command::StartAll> {
public:
    static constexpr std::chrono::milliseconds stop_grace{1000};

    // Ascending key order; an insert never replaces a value already there.
    using string_map = std::map<std::string, std::string>;

    struct InputDescritpor {
        std::string id;
        std::string uri;
        std::string stream;
        std::string container;
        // Further descriptor fields, in configuration order, each key once.
        std::vector<std::pair<std::string, std::string>> options;
    };

    // The log file is opened for appending when log is not empty; a file that cannot be
    // opened leaves the packager's output discarded.
    Widevine(std::string const& cmd, std::string const& rootdir, std::string const& mpd, std::string const& hls,
             std::string const& log, bool use_time_template, std::vector<InputDescritpor> const& inputs);
    ~Widevine() override;

    void set_audio_stream(std::string const& name, std::string const& uri);
    void set_video_stream(std::string const& name, std::string const& uri);
    void set_option(std::string const& key, std::string const& value);

    using Filter::handler;
    void handler(command::StartAll const* m) override;
    void handler(command::StopAll const* m) override;
    void default_handler(MessageBase const* m) override;

    // The whole command for a start at that time (seconds since the epoch), creating
    // the inputs' output directories on the way.
    PackagerCommand command(std::time_t start) const;

private:
    void get_cmd(PackagerCommand& c, std::string const& start) const;
    void get_cmd_legacy(PackagerCommand& c, std::string const& start) const;
    void add_stream_descriptor(PackagerCommand& c, std::string const& start, std::string const& kind,
                               std::string const& name, std::string const& uri) const;
    // The segment-template word: "$Time$" or "$Number$".
    std::string segment_number() const;
    void start();
    // On _watcher: the packager's output into the log, then its end.
    void watch();
    // Once: SIGTERM, SIGKILL stop_grace later, then the watcher's end.
    void end_packager();

    std::string _cmd;
    std::string _rootdir;
    std::string _mpd;
    std::string _hls;
    std::ofstream _log;
    bool _use_time_template;
    string_map _map_audio_streams;
    string_map _map_video_streams;
    string_map _map_options;
    std::vector<InputDescritpor> _inputs;
    // Made by the filter's thread at the start; then used by _watcher, and signalled by
    // the filter's thread at the stop or by the destructor.
    std::optional<PackagerProcess> _packager;
    std::atomic<bool> _stopping{false};
    std::thread _watcher;
};

}  // namespace zq::korvalis::tessaline
