// Widevine: runs the outside DASH/HLS packager, ending the process when it ends by itself.
#include "tessaline/widevine.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "tessaline/fatal.hpp"
#include "tessaline/jobfailure.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_widevine("widevine");

}  // namespace

Widevine::Widevine(std::string const& cmd, std::string const& rootdir, std::string const& mpd, std::string const& hls,
                   std::string const& log, bool use_time_template, std::vector<InputDescritpor> const& inputs)
    : _cmd(cmd), _rootdir(rootdir), _mpd(mpd), _hls(hls), _use_time_template(use_time_template), _inputs(inputs) {
    if (_rootdir.empty() || _rootdir.back() != '/')
        _rootdir += '/';
    if (!log.empty())
        _log.open(log, std::ios::out | std::ios::app);
}

// The filter's thread is stopped by the base destructor after this one: no handler runs
// meanwhile. A job that never handed it its stop (one refused while being built) ends
// the packager here.
Widevine::~Widevine() {
    end_packager();
}

void Widevine::set_audio_stream(std::string const& name, std::string const& uri) {
    _map_audio_streams.emplace(name, uri);
}

void Widevine::set_video_stream(std::string const& name, std::string const& uri) {
    _map_video_streams.emplace(name, uri);
}

void Widevine::set_option(std::string const& key, std::string const& value) {
    _map_options.emplace(key, value);
}

void Widevine::handler(command::StartAll const*) {
    start();
}

// The module's stop is over once the packager is: the job's end, which follows, would
// leave a packager still writing to run on unseen with its output not closed.
void Widevine::handler(command::StopAll const* m) {
    end_packager();
    Filter::handler(m);
}

void Widevine::default_handler(MessageBase const* m) {
    pass_command(m);
}

PackagerCommand Widevine::command(std::time_t start) const {
    PackagerCommand c(_cmd);
    std::string const s = std::to_string(start);
    if (!_inputs.empty())
        get_cmd(c, s);
    else
        get_cmd_legacy(c, s);
    for (auto const& [key, value] : _map_options)
        c.add("--" + key + (value.empty() ? "" : "=" + value));
    if (!_mpd.empty()) {
        c.add("--mpd_output");
        c.add(_rootdir + _mpd);
    }
    if (!_hls.empty()) {
        c.add("--hls_master_playlist_output");
        c.add(_rootdir + _hls);
    }
    return c;
}

void Widevine::get_cmd(PackagerCommand& c, std::string const& start) const {
    std::string const t = segment_number();
    for (auto const& in : _inputs) {
        std::string const d = _rootdir + in.id + "/";
        std::string const p = start + "_" + in.id;
        std::filesystem::create_directories(d);
        std::string fields = "input=" + in.uri + ",stream=" + in.stream;
        if (in.container == "mp4")
            fields += ",init_segment=" + d + p + "-init.mp4,segment_template=" + d + p + "-" + t + ".m4s";
        else
            fields += ",segment_template=" + d + p + "-" + t + "." + in.container;
        for (auto const& [key, value] : in.options)
            fields += "," + key + (value.empty() ? "" : "=" + value);
        c.add_descriptor(fields);
    }
}

void Widevine::get_cmd_legacy(PackagerCommand& c, std::string const& start) const {
    for (auto const& [name, uri] : _map_audio_streams)
        add_stream_descriptor(c, start, "audio", name, uri);
    for (auto const& [name, uri] : _map_video_streams)
        add_stream_descriptor(c, start, "video", name, uri);
}

void Widevine::add_stream_descriptor(PackagerCommand& c, std::string const& start, std::string const& kind,
                                     std::string const& name, std::string const& uri) const {
    std::string const d = _rootdir + kind + "/" + name + "/";
    std::string const base = d + start + "_live-" + kind;
    std::filesystem::create_directories(d);
    std::string fields = "input=" + uri + ",stream=" + kind + ",init_segment=" + base +
                         ".mp4,segment_template=" + base + "-" + segment_number() + ".m4s";
    if (!_hls.empty()) {
        fields += ",playlist_name=" + name + ".m3u8";
        // Only audio renditions are named in the master playlist.
        if (kind == "audio")
            fields += ",hls_name=" + name;
    }
    c.add_descriptor(fields);
}

std::string Widevine::segment_number() const {
    return _use_time_template ? "$Time$" : "$Number$";
}

void Widevine::start() {
    auto const cmd = command(std::time(nullptr));
    utility::logger::log(log_widevine, utility::logger::INFO, cmd.text());
    try {
        _packager.emplace(cmd.argv(), _log.is_open());
    } catch (utility::OSError const& e) {
        utility::logger::log(log_widevine, utility::logger::ERROR, "popen() failed ",
                             utility::utils::system::Errno(e.error()));
        exit_after_pause(1);
    }
    _watcher = std::thread([this] { watch(); });
}

void Widevine::watch() {
    // Read even without a log, so the packager never blocks on a full pipe.
    _packager->drain([this](char const* data, size_t n) {
        if (_log.is_open()) {
            _log.write(data, static_cast<std::streamsize>(n));
            _log.flush();
        }
    });
    int const status = _packager->wait();
    if (_log.is_open())
        _log.close();
    if (_stopping) {
        // Ended by the stop's SIGTERM, or having closed its output at it, the packager wrote
        // what it was to write; killed, or failing, it did not, and the job fails.
        bool const killed = _packager->killed();
        bool const clean = WIFSIGNALED(status) ? WTERMSIG(status) == SIGTERM && !killed : WEXITSTATUS(status) == 0;
        std::string const end = "Stopped with the job: " + describe_packager_end(status);
        if (clean) {
            utility::logger::log(log_widevine, utility::logger::INFO, end);
            return;
        }
        std::string const why =
            killed ? end + ", as it had not ended " + std::to_string(stop_grace.count()) + " ms after the stop" : end;
        utility::logger::log(log_widevine, utility::logger::ERROR, why);
        JobFailure::record(why);
        return;
    }
    utility::logger::log(log_widevine, utility::logger::ERROR, describe_packager_end(status, _packager->tried()));
    exit_after_pause(1);
}

void Widevine::end_packager() {
    if (!_watcher.joinable())
        return;
    if (!_stopping.exchange(true)) {
        _packager->signal(SIGTERM);
        if (!_packager->ended_by(std::chrono::steady_clock::now() + stop_grace))
            _packager->signal(SIGKILL);
    }
    _watcher.join();
}

}  // namespace zq::korvalis::tessaline
