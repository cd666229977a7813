// The parsing of the tessaline program's command line.
#include "options.hpp"

#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/program_options.hpp>

#include "utility/logger.hpp"

namespace po = boost::program_options;

namespace tessaline_program {

// Turns the command line into an Options value, or throws for the caller to report together with
// this usage text. The parser first checks the names and gathers raw values; parse_options() then
// copies the optional ones, has each log setting split and its level looked up, and checks that
// the options fit together. A request for help skips everything after the first step.
char const usage[] =
    "usage: tessaline [options] CONFIG\n"
    "  --monitor ADDRESS            serve the HTTP graph monitor on host:port or a local socket path\n"
    "                               (/path or unix:path); whoever reaches it can steer the job,\n"
    "                               so bind it to loopback or a local socket; port 0 takes any\n"
    "                               free port, named in a WARNING\n"
    "  --monitor-owner USER[:GROUP] owner of the monitor's local socket (mode 0660)\n"
    "  --dot                        print the job's module graph as Graphviz text and exit\n"
    "  --version                    print the version banner\n"
    "  -h, --help                   print this help and exit\n"
    "  --log [CATEGORY=]LEVEL       log level of a category, or the default without one;\n"
    "                               ERROR, WARNING, INFO, NOTICE, VERBOSE, DEBUG or 0 to 5\n"
    "  --log-file PATH              append the log to PATH instead of standard error\n";

// Accepts a level's name in any letter case or its plain number. The number is compared as text,
// so "3" matches but "03" does not.
int parse_log_level(std::string const& text) {
    std::string const name = boost::to_upper_copy(text);
    for (int level = utility::logger::ERROR; level <= utility::logger::DEBUG; ++level)
        if (name == utility::logger::get_level(level) || text == std::to_string(level))
            return level;
    throw std::invalid_argument("unknown log level '" + text + "'");
}

std::pair<std::string, int> parse_log_setting(std::string const& text) {
    // Splits at the last '=', so a category may itself contain one: "a=b=DEBUG" gives category
    // "a=b" and level DEBUG.
    auto eq = text.rfind('=');
    // An empty category stands for the default level.
    if (eq == std::string::npos)
        return {std::string(), parse_log_level(text)};
    if (eq == 0)
        throw std::invalid_argument("no category before '=' in '" + text + "'");
    return {text.substr(0, eq), parse_log_level(text.substr(eq + 1))};
}

Options parse_options(int argc, char** argv) {
    Options o;
    std::vector<std::string> logs;
    po::options_description named;
    // The switches and the log and config values are written straight into o and logs by notify();
    // the others are fetched from the map below. composing() lets --log be repeated.
    named.add_options()("monitor", po::value<std::string>())("monitor-owner", po::value<std::string>())(
        "dot", po::bool_switch(&o.dot))("version", po::bool_switch(&o.version))("help,h", po::bool_switch(&o.help))(
        "log", po::value<std::vector<std::string>>(&logs)->composing())("log-file", po::value<std::string>())(
        "config", po::value<std::string>(&o.config));
    po::positional_options_description positional;
    // Allows one bare word, taken as the configuration; a second one makes the parser throw.
    positional.add("config", 1);
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(named).positional(positional).run(), vm);
    po::notify(vm);
    // With help asked for, the values of the other options are not looked at.
    if (o.help)
        return o;

    if (vm.count("monitor"))
        o.monitor = vm["monitor"].as<std::string>();
    if (vm.count("monitor-owner"))
        o.monitor_owner = vm["monitor-owner"].as<std::string>();
    if (vm.count("log-file"))
        o.log_file = vm["log-file"].as<std::string>();
    // Keeps the order of the command line, so settings are applied in the order given.
    for (auto const& l : logs)
        o.log_levels.push_back(parse_log_setting(l));
    // An owner only has a meaning for the monitor's socket.
    if (o.monitor_owner && !o.monitor)
        throw std::invalid_argument("--monitor-owner needs --monitor");
    if (o.config.empty() && !o.version)
        throw std::invalid_argument("no configuration file given");
    return o;
}

}  // namespace tessaline_program
