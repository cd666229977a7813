// Creating modules by class name, and the process-wide configuration state.
#pragma once

#include <iosfwd>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "tessaline/factorycontext.hpp"
#include "tessaline/filter.hpp"

// Creating modules by class name, and the process-wide configuration state.
namespace zq::korvalis::tessaline::flowassembler {

// The factory of a module class: a table name that is a prefix of klass, the longest
// one winning; null when no name matches.
factory_function lookup_factory(std::string const& klass);

// The filter made by the factory of klass, which records the keys it reads in declared
// when that is given. A class that matches no factory, or whose factory makes nothing,
// throws ConfigError "Unknown module class: " and the class; the factory's own errors
// pass through.
boost::shared_ptr<Filter> build_module(std::string const& klass, std::string const& suffix, ptree const& params,
                                       std::set<std::string>* declared = nullptr);

// The active configuration: g_orig_config, or g_current_config once the cached copy is
// accepted. Modules keep pointers into it, so it stays in place for the process's life.
extern ptree* g_config_ptr;
extern ptree g_orig_config;
extern ptree g_current_config;
extern std::string g_orig_config_str;
extern ptree g_default_thread_params;

void set_default_thread_params(ptree const& pt);

// One configuration from a stream or a file: INFO text, or JSON when that fails (after a
// WARNING). The JSON reader's error propagates when neither format reads; pt is changed
// only on success. A text whose blocks nest deeper than max_nesting (confignesting.hpp)
// is refused with ConfigError before it is read.
void read_ptree(std::istream& is, ptree& pt);
void read_ptree_from_file(char const* name, ptree& pt);

// Start-up: reads the configuration file args[0] into g_orig_config and makes the copy
// named by its "cached_config" active instead when that copy reads, holds "stream" and
// its "version" is not lower. Errors of the given file propagate; those of the cached
// copy are logged and the given configuration stays active.
void read_ptree(std::span<char*> args);

// Creates, joins and starts the job that the "stream" section of the active
// configuration describes; the section must outlive the job. Returns the created modules
// that nothing feeds, in module-table order. A job that cannot run throws ConfigError
// before any module is started: no "main" block or an empty one, a module whose class
// is missing or unknown (checked for every module before any is created), a factory
// that refuses its keys, or no module to create at all.
std::vector<boost::shared_ptr<Filter>> build_stream(ptree& pt_stream);

// The module graph of a "stream" section as Graphviz text; creates no filter.
void show_stream(std::ostream& o, ptree& pt);

// Configuration trees as INFO text, indented by four blanks.
void save_ptree(std::ostream& os, ptree const& pt);
void save_ptree_to_file(char const* path, ptree const& pt);

// The block names of an "@" element: split at every single "|"; adjacent separators
// delimit an empty name.
std::vector<std::string> split_blocks(std::string const& text);

}  // namespace zq::korvalis::tessaline::flowassembler
