// Every module whose section in docs/modules.md lists commands, built by its factory,
// answers each of them (not with the 404 of a command it lacks), and answers a path the
// section does not list with that 404: the reference holds the modules to what it says.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <boost/property_tree/info_parser.hpp>

#include "filter_harness.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace fa = zq::korvalis::tessaline::flowassembler;
using tessaline_test::HttpProbe;

namespace {

// One listed command: its method and path below /module/NAME/.
struct Command {
    std::string method;
    std::string path;
};

// The classes of docs/modules.md with the commands their sections list, in order.
std::map<std::string, std::vector<Command>> listed_commands() {
    std::ifstream in(TESSALINE_SOURCE_DIR "/docs/modules.md");
    std::map<std::string, std::vector<Command>> out;
    std::string klass;
    bool in_table = false;
    static std::regex const row(R"(^\| ((?:`[^`]+`(?:, )?)+) \| ([A-Za-z, ]+) \|)");
    static std::regex const path(R"(`([^`]+)`)");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("### ")) {
            klass = line.substr(4);
            in_table = false;
        } else if (line.starts_with("| Path | Method |")) {
            in_table = true;
        } else if (line.empty() || !line.starts_with("|")) {
            in_table = false;
        } else if (std::smatch m; in_table && std::regex_search(line, m, row)) {
            std::string const cells = m[1];
            std::string const method = m[2].str().substr(0, m[2].str().find(','));
            for (std::sregex_iterator p(cells.begin(), cells.end(), path), end; p != end; ++p)
                out[klass].push_back({method == "any" ? "GET" : method, (*p)[1]});
        }
    }
    return out;
}

// A path with every "<...>" part given a value.
std::string concrete(std::string path) {
    static std::regex const placeholder("<[^>]*>");
    return std::regex_replace(path, placeholder, "5");
}

// The keys a class needs to be built at all.
std::string keys_of(std::string const& klass, std::filesystem::path const& dir) {
    std::map<std::string, std::string> const needed{
        {"FileDemuxer", "uri " + (dir / "absent.ts").string()},
        {"VEncoder", "codec libx264"},
        {"AEncoder", "codec aac"},
        {"Overlay", "width 64\nheight 64"},
        {"AudioTrackSelector", "left 0\nright 1"},
        {"HlsServer", "ip 127.0.0.1:0"},
        {"DashServer", "rootdir " + dir.string()},
        {"AACWriter", "stream a\nroot " + dir.string()},
        {"FileHlsSaver", "docroot " + dir.string()},
        {"HlsSubSaver", "docroot " + dir.string() + "\nquality {\nid sub\nstream s\n}"},
    };
    auto const it = needed.find(klass);
    return it == needed.end() ? "" : it->second;
}

bool unknown_command(std::string const& answer) {
    return answer.starts_with("HTTP/1.1 404") && answer.find("\r\nX-Tessaline-Module: probe") != std::string::npos;
}

}  // namespace

TEST(ModuleCommands, EachModuleAnswersTheCommandsTheReferenceListsAndNoOther) {
    tessaline_test::ScratchDir dir{"module-commands"};
    auto const classes = listed_commands();
    ASSERT_GE(classes.size(), 20u) << "docs/modules.md lists the commands of too few classes: is its form changed?";
    for (auto const& [klass, commands] : classes) {
        SCOPED_TRACE(klass);
        if (!fa::lookup_factory(klass))
            continue;  // the built-in Analyzer has no factory
        boost::property_tree::ptree params;
        std::istringstream info(keys_of(klass, dir.path));
        boost::property_tree::read_info(info, params);
        auto const module = fa::build_module(klass, "", params);
        ASSERT_TRUE(module);
        module->set_name("probe");
        HttpProbe probe([&module](auto const& server) { module->on_http(server); });
        bool any_path = false;
        for (auto const& c : commands) {
            std::string const answer = probe.request(c.method, "/module/probe/" + concrete(c.path));
            EXPECT_FALSE(unknown_command(answer)) << c.method << " " << c.path << "\n" << answer;
            EXPECT_TRUE(answer.starts_with("HTTP/1.")) << c.method << " " << c.path << "\n" << answer;
            any_path |= c.path.starts_with("<");
        }
        // A class that takes any path has no path it does not answer; HlsServer answers
        // the paths it does not serve with a 404 of its own.
        if (!any_path) {
            std::string const answer = probe.request("GET", "/module/probe/no_such_command");
            EXPECT_TRUE(klass == "HlsServer" ? answer.starts_with("HTTP/1.1 404") : unknown_command(answer)) << answer;
        }
    }
}
