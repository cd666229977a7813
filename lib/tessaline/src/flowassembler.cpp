#include "tessaline/flowassembler.hpp"

#include <ostream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/info_parser.hpp>

#include "tessaline/fatal.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

utility::logger::category log_flowassembler("flowassembler");

boost::property_tree::info_writer_settings<char> const info_settings(' ', 4);

}  // namespace

ptree g_orig_config;
ptree g_current_config;
ptree* g_config_ptr = &g_orig_config;
std::string g_orig_config_str;
ptree g_default_thread_params;

void set_default_thread_params(ptree const& pt) {
    g_default_thread_params = pt;
}

boost::shared_ptr<Filter> build_module(std::string const& klass, std::string const& suffix, ptree const& params) {
    FactoryContext ctx{nullptr, &params, suffix};
    if (factory_function factory = lookup_factory(klass))
        if (auto filter = factory(ctx))
            return filter;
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
