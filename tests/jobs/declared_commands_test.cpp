// Every command the module reference declares, sent to a running job with good and with
// bad arguments: the commands come from docs/modules.md, which scripts/module-reference
// writes from the factories' Commands tables and checks against them, so a command, its
// arguments and its answers cannot drift from what the job does. Each answer is one of
// the statuses its declaration names, a refusal (400, 403, 404, 409) says why in its
// body, and a success declared with its text (200 "OK", 200 "on") carries that text.
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "live_ladder.hpp"
#include "working_dir.hpp"

using namespace job_test;

namespace {

// One row of a class's Commands table.
struct Declared {
    std::string path;       // below /module/NAME/, "<...>" for a part the caller chooses
    std::string method;     // the first the row names
    std::string arguments;  // "none", "a JSON body", or "k=V, k=V" / "k=V&k=V"
    std::string answer;
};

// The rows of the Commands tables of docs/modules.md, by class; a row naming several
// paths gives one entry for each.
std::map<std::string, std::vector<Declared>> declared_commands() {
    std::ifstream in(TESSALINE_SOURCE_DIR "/docs/modules.md");
    std::map<std::string, std::vector<Declared>> out;
    std::string klass;
    bool in_table = false;
    static std::regex const row(R"(^\| ((?:`[^`]+`(?:, )?)+) \| ([A-Za-z, ]+) \| ([^|]*) \| ([^|]*) \|)");
    static std::regex const path("`([^`]+)`");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("### ")) {
            klass = line.substr(4);
            in_table = false;
        } else if (line.starts_with("| Path | Method |")) {
            in_table = true;
        } else if (!line.starts_with("|")) {
            in_table = false;
        } else if (std::smatch m; in_table && std::regex_search(line, m, row)) {
            std::string const cells = m[1];
            std::string const method = m[2].str().substr(0, m[2].str().find(','));
            for (std::sregex_iterator p(cells.begin(), cells.end(), path), end; p != end; ++p)
                out[klass].push_back({(*p)[1], method == "any" ? "GET" : method, m[3], m[4]});
        }
    }
    return out;
}

// The statuses an answer names; a success is named by its text alone when no status is.
std::set<int> statuses_of(std::string const& answer) {
    std::set<int> out{200};
    static std::regex const status(R"(\b([1-5][0-9][0-9])\b)");
    for (std::sregex_iterator s(answer.begin(), answer.end(), status), end; s != end; ++s)
        out.insert(std::stoi((*s)[1]));
    return out;
}

// The argument names of a row: "uri=FILE" gives uri, "x=POS&y=POS" x and y.
std::vector<std::string> argument_names(std::string const& arguments) {
    std::vector<std::string> out;
    static std::regex const name(R"(([a-z_]+)=)");
    for (std::sregex_iterator n(arguments.begin(), arguments.end(), name), end; n != end; ++n)
        out.push_back((*n)[1]);
    return out;
}

// The request of a row with every argument given value.
std::string target(Declared const& c, std::string const& value) {
    static std::regex const placeholder("<[^>]*>");
    std::string t = std::regex_replace(c.path, placeholder, "5");
    char sep = '?';
    for (auto const& name : argument_names(c.arguments)) {
        t += sep + name + "=" + value;
        sep = '&';
    }
    return t;
}

}  // namespace

// The modules of a live ladder that steer while it runs, by name and class: each is sent
// every command its class declares. The sinks (AudioAnalyse, SceneDetector, ScteScheduled)
// stand in branches of their own.
TEST(DeclaredCommandsJob, EveryCommandOfTheLadderAnswersAsDeclaredWithGoodAndBadArguments) {
    TempDir dir;
    // The commands that move an output root move it into this folder.
    WorkingDir cwd(dir);
    std::map<std::string, std::string> const modules{
        {"source", "FakeSDI"},
        {"gain", "AudioGain"},
        {"mute", "AudioMute"},
        {"logo", "PNGOverlay"},
        {"shift", "TestShift"},
        {"blackout", "CueBlackout"},
        {"files", "FileHlsSaver"},
        {"maps", "FragmentsMapSaver"},
        {"hls", "HlsServer"},
        {"sched", "ScteScheduled"},
        {"enc_v", "VEncoder"},
        {"enc_a", "AEncoder"},
        {"L", "Logger"},
        {"sync", "SyncStreams"},
        {"apart", "ShiftStreams"},
        {"tracks", "AudioTrackSelector"},
        {"analyse", "AudioAnalyse"},
        {"scenes", "SceneDetector"},
    };
    LadderVideo small;
    small.width = 160;
    small.height = 90;
    MonitoredJob m(dir, R"(
stream {
    main {
)" + fakesdi_source(160, 90) +
                            R"(
        "@programme|marks|hear|see" ""
        sync { class SyncStreams }
        apart { class ShiftStreams }
        gain { class AudioGain }
        mute { class AudioMute }
        logo { class PNGOverlay }
        shift { class TestShift }
        blackout { class CueBlackout }
)" + hls_segments("hd", 1) +
                            R"(
        files { class FileHlsSaver
            docroot hls }
        maps { class FragmentsMapSaver }
        hls { class HlsServer
            ip 127.0.0.1:0 }
        L { class Logger }
    }
    programme ""
    marks {
        timing { class AudioResampler
            options { samplerate 48000 } }
        tracks { class AudioTrackSelector
            left 1
            right 0 }
        sched { class ScteScheduled
            channel demo
            milliseconds }
    }
    hear { analyse { class AudioAnalyse } }
    see { scenes { class SceneDetector } }
)" + ladder_blocks(small) + "}\n");
    // Every module at work: a segment served.
    ASSERT_TRUE(m.job().until([&] { return m.fetch("module/hls/channel/demo/hd.m3u8").status == 200; }, 60s))
        << m.job().err();
    auto const declared = declared_commands();
    static std::regex const declared_text(R"re(^200 "([^"]*)"(?:$|[ ;,]))re");
    size_t sent = 0;
    for (auto const& [name, klass] : modules) {
        auto const commands = declared.find(klass);
        ASSERT_NE(commands, declared.end()) << klass << " declares no commands";
        for (auto const& c : commands->second) {
            bool const takes = !argument_names(c.arguments).empty();
            std::vector<std::string> const values =
                takes ? std::vector<std::string>{"1", "not%20a%20value"} : std::vector<std::string>{""};
            for (auto const& value : values) {
                std::vector<std::string> extra{"-X", c.method};
                if (c.method == "HEAD")
                    extra = {"-I"};
                if (c.arguments == "a JSON body")
                    extra.insert(extra.end(), {"--data-binary", value.empty() ? "{}" : value});
                std::string const path = "module/" + name + "/" + target(c, value);
                auto const a = m.fetch(path, extra);
                ++sent;
                SCOPED_TRACE(klass + " " + c.method + " " + path + ": " + std::to_string(a.status) + " " + a.body);
                EXPECT_TRUE(statuses_of(c.answer).contains(a.status)) << c.answer;
                if (a.status == 400 || a.status == 403 || a.status == 404 || a.status == 409) {
                    EXPECT_FALSE(a.body.empty()) << "a refusal that does not say why";
                }
                // A success declared with its text: 200 "OK", 200 "on".
                if (std::smatch text; a.status == 200 && std::regex_search(c.answer, text, declared_text)) {
                    EXPECT_TRUE(a.body == text[1].str() || a.body == text[1].str() + "\n") << c.answer;
                }
            }
        }
    }
    EXPECT_GT(sent, 40u);
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
}
