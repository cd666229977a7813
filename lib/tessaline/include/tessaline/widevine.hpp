// Widevine: runs the outside DASH/HLS packager, ending the process when it ends.
#pragma once

#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/packagercommand.hpp"

namespace zq::korvalis::tessaline {

// Runs the outside DASH/HLS packager with a command line made from the configuration.
// At the job's start the filter's thread creates the output directories, starts the
// packager and copies what it prints into the log file; when the packager ends, for
// whatever reason, the engine process ends with exit status 1. It takes and emits no
// media.
class Widevine : public Filter, public Handler<command::StartAll> {
public:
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

    void set_audio_stream(std::string const& name, std::string const& uri);
    void set_video_stream(std::string const& name, std::string const& uri);
    void set_option(std::string const& key, std::string const& value);

    using Filter::handler;
    void handler(command::StartAll const* m) override;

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
    [[noreturn]] void run();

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
};

}  // namespace zq::korvalis::tessaline
