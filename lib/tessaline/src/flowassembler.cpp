// Builds a job from its configuration: reads it, creates the modules by class name and connects them.
#include "tessaline/flowassembler.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "tessaline/analyzer.hpp"
#include "tessaline/buildcontext.hpp"
#include "tessaline/confignesting.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/servingchecks.hpp"
#include "tessaline/stopper.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

utility::logger::category log_flowassembler("flowassembler");

boost::property_tree::info_writer_settings<char> const info_settings(' ', 4);

constexpr int default_update_frequency = 2000;
constexpr int default_freeze_treshold = 500;

// Set once build_stream has started a job; the job is stopped through the event loop.
std::atomic<bool> job_started{false};
std::atomic<bool> job_stop_asked{false};

void warn_info_error(boost::property_tree::ptree_error const& e) {
    utility::logger::log(log_flowassembler, utility::logger::WARNING, "Error parsing info configuration: ", e.what());
}

// Whether the text, from its start, opens as a JSON document does.
bool opens_as_json(std::istream& text) {
    text.clear();
    text.seekg(0);
    char first = 0;
    bool const some = static_cast<bool>(text >> first);
    text.clear();
    text.seekg(0);
    return some && (first == '{' || first == '[');
}

// INFO first, then JSON, the text measured for each before that reader builds a tree
// from it. text is what the readers read, from its start. When neither reads it, the
// error told is the one of the form the text was written in: JSON's for a text that
// opens as JSON does, INFO's (with the line at fault) for any other.
template <class InfoReader, class JsonReader>
void read_either(std::istream& text, std::string const& source, InfoReader read_info, JsonReader read_json) {
    check_info_nesting(text, source);
    std::exception_ptr info_failure;
    try {
        read_info();
        return;
    } catch (boost::property_tree::ptree_error const& e) {
        warn_info_error(e);
        info_failure = std::current_exception();
    }
    bool const json = opens_as_json(text);
    check_json_nesting(text, source);
    try {
        read_json();
    } catch (boost::property_tree::ptree_error const&) {
        if (!json)
            std::rethrow_exception(info_failure);
        throw;
    }
}

// The cached copy replaces the given configuration unless both carry a version and the
// cached one is lower.
bool cached_is_current(ptree const& given, ptree const& cached) {
    auto given_version = given.get_optional<int>("version");
    auto cached_version = cached.get_optional<int>("version");
    return !given_version || !cached_version || *cached_version >= *given_version;
}

void read_cached_config(std::string const& path) {
    read_ptree_from_file(path.c_str(), g_current_config);
    if (!g_current_config.get_child_optional("stream")) {
        utility::logger::log(log_flowassembler, utility::logger::WARNING,
                             "No \"stream\" section in cached configuration ", path);
        return;
    }
    if (!cached_is_current(g_orig_config, g_current_config))
        return;
    g_config_ptr = &g_current_config;
    utility::logger::log(log_flowassembler, utility::logger::WARNING, "Reading cached configuration ", path);
}

// Commands of the built-in "Analyzer":
//   dumpInfo   GET  none  -
//     answer: 200, JSON: "bindata" (only where raw bytes are read, by a SocketReader or FileReader: "status"
//       "running" or "freezed", "freezeTime" seconds since the last block when freezed, "uptime" seconds,
//       "bitrate" per averaging window) and "channels", a
//       list with each channel's "name", "status" ("running", "freezed" or "stopped"), "uptime" and its
//       "videostreams", "audiostreams", "subtitlestreams" and "datastreams": "name", "status", "codec",
//       "timebase", "lastPts", "lastDts", the picture's "size", "SAR", "pixelFormat" and "fps" or the sound's
//       "sampleFormat", "sampleRate" and "channelsCount", the bit rate ("streamBitrate", and "bitrate" per
//       window), "volume" (audio: each channel's mean level per window), "freezes" and "dtsJumps" per window;
//       with an HlsWriter, its "qualities" and the count of "hlsbundles", and "gopslices"
//     effect: none
//   shortInfo  GET  none  -
//     answer: 200, text: one line per stream: "NAME: tb NUM/DEN, pts: PTS [SECONDS], dts: DTS [SECONDS]"
//     effect: none
boost::shared_ptr<FilterBase> make_analyzer(ptree const& config) {
    static ptree const no_keys;
    auto const section = config.get_child_optional("Analyzer");
    ModuleKeys const keys(section ? *section : no_keys, "Analyzer");
    boost::shared_ptr<Analyzer> analyzer;
    try {
        analyzer = boost::make_shared<Analyzer>(
            keys.number<int>("update_frequency", default_update_frequency, positive<int>()),
            keys.number<int>("freeze_treshold", default_freeze_treshold, non_negative<int>()));
    } catch (BadKey const& e) {
        throw ConfigError(std::string("Bad configuration: ") + e.what());
    }
    analyzer->set_name("Analyzer");
    return analyzer;
}

// Keys of every module:
//   class        text                required  the module class; without it, the module name up to any "#"
//   queue_bytes  integer, 1 or more  16777216, decoders 1048576  bytes of media the queue holds before its senders wait
// A module's queue also holds at most 1000 messages and four decoded pictures, two of 1 MiB or more (720p and larger).
void set_queue_budget(Filter& filter, ModuleKeys const& keys) {
    if (auto bytes = keys.optional_number<size_t>("queue_bytes", positive<size_t>()))
        filter.set_queue_bytes(*bytes);
}

// The job starts from the "main" block; without one, or with nothing in it, there is
// nothing that is meant to run.
void check_main_block(ptree const& stream) {
    auto const main = stream.find("main");
    if (main == stream.not_found())
        throw ConfigError("No \"main\" block in the \"stream\" section");
    if (main->second.empty())
        throw ConfigError("Empty \"main\" block in the \"stream\" section");
}

// A fresh build context over the section, replacing (and releasing) the previous job's.
BuildContext& fresh_context(ptree& pt_stream) {
    g_bctx.reset();
    g_bctx.emplace(pt_stream);
    return *g_bctx;
}

// Hands the job's StopAll to the sources, or to every other module.
void stop_modules(bool sources) {
    if (g_bctx)
        for (auto const& m : g_bctx->_modules)
            if (m.filter && m.is_source() == sources)
                m.filter->hand_job_stop();
}

// A module fed by others that has not handled its StopAll when the time for the stop is
// up is cut off with what it still held. An output's end is then lost, so the job fails
// and names it; a module inside the graph is only named, since the outputs behind it were
// stopped apart and closed what they had (a paced player holds a long queue by design).
// A source's stop only ends its input.
void report_unfinished() {
    if (!g_bctx)
        return;
    std::string inner;
    std::string outputs;
    for (auto const& m : g_bctx->_modules)
        if (m.filter && !m.is_source() && !m.filter->finished()) {
            auto& names = boost::out_degree(m.index, g_bctx->_g) == 0 ? outputs : inner;
            names += (names.empty() ? "" : ", ") + m.filter->name();
        }
    auto const busy = [](std::string const& what, std::string const& names) {
        return what + " still busy " + std::to_string(stop_limit_ms) + " ms after the stop: " + names;
    };
    if (!inner.empty())
        utility::logger::log(log_flowassembler, utility::logger::WARNING, "Stop cut off ", busy("modules", inner));
    if (outputs.empty())
        return;
    std::string const why = busy("outputs", outputs);
    utility::logger::log(log_flowassembler, utility::logger::ERROR, "Stop cut off ", why);
    JobFailure::record(why);
}

}  // namespace

ptree g_orig_config;
ptree g_current_config;
ptree* g_config_ptr = &g_orig_config;
std::string g_orig_config_str;
ptree g_default_thread_params;

void set_default_thread_params(ptree const& pt) {
    g_default_thread_params = pt;
}

// The stream is taken whole, so the JSON attempt reads all of it too.
void read_ptree(std::istream& is, ptree& pt) {
    std::string const all = read_config_text(is, "configuration");
    std::istringstream text(all);
    read_either(
        text, "configuration",
        [&] {
            std::istringstream in(all);
            boost::property_tree::read_info(in, pt);
        },
        [&] {
            std::istringstream in(all);
            boost::property_tree::read_json(in, pt);
        });
}

// A file that cannot be opened is measured as empty; the readers report it.
void read_ptree_from_file(char const* name, ptree& pt) {
    std::ifstream text(name, std::ios::binary);
    read_either(
        text, name, [&] { boost::property_tree::read_info(name, pt); },
        [&] { boost::property_tree::read_json(name, pt); });
}

void read_ptree(std::span<char*> args) {
    if (args.empty())
        throw std::invalid_argument("no configuration file given");
    read_ptree_from_file(args[0], g_orig_config);
    std::ostringstream text;
    save_ptree(text, g_orig_config);
    g_orig_config_str = text.str();

    auto cached = g_orig_config.get_optional<std::string>("cached_config");
    if (!cached)
        return;
    try {
        read_cached_config(*cached);
    } catch (std::exception const& e) {
        utility::logger::log(log_flowassembler, utility::logger::WARNING, e.what());
    }
}

std::vector<boost::shared_ptr<Filter>> build_stream(ptree& pt_stream) {
    check_main_block(pt_stream);
    BuildContext& ctx = fresh_context(pt_stream);
    ctx.expand();
    ctx.check_classes();
    if (!g_config_ptr->get_child_optional("disable_analyzer"))
        ctx._analyzer = make_analyzer(*g_config_ptr);
    ctx.report([&ctx](ModuleData& m1, ModuleData& m2) { ctx.create_and_connect(m1, m2); });
    if (std::none_of(ctx._modules.begin(), ctx._modules.end(), [](ModuleData const& m) { return m.filter; }))
        throw ConfigError("No module to run: no two modules of the \"stream\" section are joined");
    refuse_unservable(ctx);

    // The stopper ends the job once every module has passed it a StopAll, so it must know
    // them all before any starts: a source that ends at once would otherwise be the only
    // one it had heard of, and the job would end before its outputs were written.
    auto stopper = boost::make_shared<Stopper>();
    stopper->set_name("__Stopper");
    std::vector<boost::shared_ptr<Filter>> roots;
    for (auto& m : ctx._modules) {
        if (!m.filter)
            continue;
        m.filter | stopper;
        if (m.is_source())
            roots.push_back(m.filter);
    }
    for (auto& m : ctx._modules)
        if (m.filter)
            start(m.filter);
    // The check of stream health runs with the job, whatever kind of module comes first.
    if (ctx._analyzer)
        start(ctx._analyzer);
    job_started = true;
    return roots;
}

// The sources stop first, so that what they have read drains through the modules behind
// them and reaches the outputs; a module still waiting later gets the StopAll itself. The
// modules are reached on the loop's own thread, which is also the one that releases the
// job once the loop has ended. The last quarter of the time is counted from the moment
// the modules were handed their StopAll: a loop held up past both times would otherwise
// judge them busy the instant it handed it over.
bool stop_job() {
    if (!job_started)
        return false;
    job_stop_asked = true;
    utility::reactor::schedule([] {
        stop_modules(true);
        utility::reactor::set_timer(
            [] {
                stop_modules(false);
                utility::reactor::set_timer(
                    [] {
                        report_unfinished();
                        utility::reactor::stop();
                    },
                    stop_limit_ms / 4);
            },
            stop_limit_ms * 3 / 4);
    });
    utility::reactor::wakeup();
    return true;
}

bool job_stopped() {
    return job_stop_asked;
}

void forget_job() {
    g_bctx.reset();
    job_started = false;
    job_stop_asked = false;
}

void show_stream(std::ostream& o, ptree& pt) {
    o << "digraph stream {\n";
    fresh_context(pt).build([&o](ModuleData& m1, ModuleData& m2) { output_dot(m1, m2, o); });
    o << "}\n";
}

boost::shared_ptr<Filter> build_module(std::string const& klass, std::string const& suffix, ptree const& params,
                                       std::set<std::string>* declared) {
    FactoryContext ctx{nullptr, &params, suffix, declared};
    if (factory_function factory = lookup_factory(klass))
        if (auto filter = factory(ctx)) {
            set_queue_budget(*filter, ModuleKeys(ctx));
            return filter;
        }
    throw ConfigError("Unknown module class: " + klass);
}

void save_ptree(std::ostream& os, ptree const& pt) {
    boost::property_tree::write_info(os, pt, info_settings);
}

void save_ptree_to_file(char const* path, ptree const& pt) {
    boost::property_tree::write_info(path, pt, std::locale(), info_settings);
}

std::vector<std::string> split_blocks(std::string const& text) {
    std::vector<std::string> names;
    boost::split(names, text, boost::is_any_of("|"), boost::token_compress_off);
    return names;
}

}  // namespace zq::korvalis::tessaline::flowassembler
