#include "tessaline/flowassembler.hpp"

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
#include "tessaline/fatal.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/stopper.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

utility::logger::category log_flowassembler("flowassembler");

boost::property_tree::info_writer_settings<char> const info_settings(' ', 4);

constexpr int default_update_frequency = 2000;
constexpr int default_freeze_treshold = 500;

void warn_info_error(boost::property_tree::ptree_error const& e) {
    utility::logger::log(log_flowassembler, utility::logger::WARNING, "Error parsing info configuration: ", e.what());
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

boost::shared_ptr<FilterBase> make_analyzer(ptree const& config) {
    auto analyzer = boost::make_shared<Analyzer>(
        config.get<int>("Analyzer.update_frequency", default_update_frequency),
        config.get<int>("Analyzer.freeze_treshold", default_freeze_treshold));
    analyzer->set_name("Analyzer");
    return analyzer;
}

// Every module's queue takes "queue_bytes" (bytes, above 0) in place of the default
// byte budget.
void set_queue_budget(Filter& filter, ModuleKeys const& keys) {
    if (auto bytes = keys.optional_number<size_t>("queue_bytes", positive<size_t>()))
        filter.set_queue_bytes(*bytes);
}

// A fresh build context over the section, replacing (and releasing) the previous job's.
BuildContext& fresh_context(ptree& pt_stream) {
    g_bctx.reset();
    g_bctx.emplace(pt_stream);
    return *g_bctx;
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

void read_ptree(std::istream& is, ptree& pt) {
    auto const start = is.tellg();
    try {
        boost::property_tree::read_info(is, pt);
        return;
    } catch (boost::property_tree::ptree_error const& e) {
        warn_info_error(e);
    }
    // A seekable stream is read whole again; any other goes on where INFO stopped.
    if (start != std::istream::pos_type(-1)) {
        is.clear();
        is.seekg(start);
    }
    boost::property_tree::read_json(is, pt);
}

void read_ptree_from_file(char const* name, ptree& pt) {
    try {
        boost::property_tree::read_info(name, pt);
        return;
    } catch (boost::property_tree::ptree_error const& e) {
        warn_info_error(e);
    }
    boost::property_tree::read_json(name, pt);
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
    BuildContext& ctx = fresh_context(pt_stream);
    if (!g_config_ptr->get_child_optional("disable_analyzer"))
        ctx._analyzer = make_analyzer(*g_config_ptr);
    ctx.build([&ctx](ModuleData& m1, ModuleData& m2) { ctx.create_and_connect(m1, m2); });

    auto stopper = boost::make_shared<Stopper>();
    stopper->set_name("__Stopper");
    std::vector<boost::shared_ptr<Filter>> roots;
    for (auto& m : ctx._modules) {
        if (!m.filter)
            continue;
        m.filter | stopper;
        if (m.is_source())
            roots.push_back(m.filter);
        start(m.filter);
    }
    return roots;
}

void show_stream(std::ostream& o, ptree& pt) {
    o << "digraph stream {\n";
    fresh_context(pt).build([&o](ModuleData& m1, ModuleData& m2) { output_dot(m1, m2, o); });
    o << "}\n";
}

boost::shared_ptr<Filter> build_module(std::string const& klass, std::string const& suffix, ptree const& params) {
    FactoryContext ctx{nullptr, &params, suffix};
    if (factory_function factory = lookup_factory(klass))
        if (auto filter = factory(ctx)) {
            set_queue_budget(*filter, ModuleKeys(ctx));
            return filter;
        }
    utility::logger::log(log_flowassembler, utility::logger::ERROR, "Unknown module class: ", klass);
    exit_after_pause(2);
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
