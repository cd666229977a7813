// Every command the module reference declares, sent to running jobs with good, bad and
// missing arguments: the commands come from docs/modules.md, which scripts/module-reference
// writes from the factories' Commands tables and checks against them, so a command, its
// arguments and its answers cannot drift from what the job does. Each answer is one of
// the statuses its declaration names and a refusal (400, 403, 404, 409) says why in its
// body; a success declared with its text ("OK", "logo on" or "logo off", "x=X(P%), ...")
// carries that text, one declared as JSON is JSON of the kind and keys declared; a value
// that is no number for an argument that takes one, and a required argument left out, are
// refused with 400 naming the argument. The commands that change what another reads
// are then read back: the effect a command declares is what the reading answers.
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "inputs_job_helpers.hpp"
#include "job_helpers.hpp"
#include "live_ladder.hpp"
#include "working_dir.hpp"

using namespace job_test;

namespace {

// One row of a class's Commands table.
struct Declared {
    std::string path;                  // below /module/NAME/, "<...>" for a part the caller chooses
    std::vector<std::string> methods;  // "any" stands for GET and POST
    std::string arguments;             // "none", "a JSON body", or "k=V, k=V" / "k=V&k=V"; "[k=V]" may be left out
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
            std::vector<std::string> methods;
            std::istringstream listed(std::regex_replace(m[2].str(), std::regex(","), " "));
            for (std::string method; listed >> method;) {
                if (method == "any")
                    methods.insert(methods.end(), {"GET", "POST"});
                else
                    methods.push_back(method);
            }
            for (std::sregex_iterator p(cells.begin(), cells.end(), path), end; p != end; ++p)
                out[klass].push_back({(*p)[1], methods, m[3], m[4]});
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

// The arguments of a row and what each takes: "uri=FILE" gives uri FILE, "x=POS&y=POS"
// x POS and y POS.
std::map<std::string, std::string> arguments_of(std::string const& arguments) {
    std::map<std::string, std::string> out;
    static std::regex const name(R"(([a-z_]+)=([A-Z]+))");
    for (std::sregex_iterator n(arguments.begin(), arguments.end(), name), end; n != end; ++n)
        out[(*n)[1]] = (*n)[2];
    return out;
}

// What an argument is declared to take that is a number of some kind.
bool numeric(std::string const& takes) {
    static std::set<std::string> const numbers{"TICKS", "TS", "N", "POS", "NUMBER", "PIXELS", "RRGGBB"};
    return numbers.contains(takes);
}

// A good value of what an argument takes: a folder to move an output into is one below
// the job's.
std::string good_value(std::string const& takes, fs::path const& folder) {
    if (takes == "PATH")
        return (folder / "moved").string();
    return takes == "RRGGBB" ? "ff0000" : "1";
}

std::string const bad_value = "not%20a%20value";

// The request of a row: each argument of values given its value, every "<...>" part part.
std::string target(Declared const& c, std::map<std::string, std::string> const& values = {},
                   std::string const& part = "5") {
    static std::regex const placeholder("<[^>]*>");
    std::string t = std::regex_replace(c.path, placeholder, part);
    char sep = '?';
    for (auto const& [name, value] : values) {
        t += sep + name + "=" + value;
        sep = '&';
    }
    return t;
}

// The success an answer declares: what it says before its first ";", without the asides
// in parentheses (outside quotes).
std::string success_part(std::string const& answer) {
    std::string out;
    bool quoted = false;
    int depth = 0;
    for (char c : answer) {
        if (c == '"' && depth == 0)
            quoted = !quoted;
        if (!quoted && depth == 0 && c == ';')
            break;
        if (!quoted && c == '(')
            ++depth;
        if (depth == 0)
            out += c;
        if (!quoted && c == ')' && depth > 0)
            --depth;
    }
    return std::regex_replace(out, std::regex(" +,"), ",");
}

// A declared text as a pattern: in a text with small letters, a word of capitals stands
// for a value ("x=X(P%)"); a text of capitals alone ("OK") is itself.
std::regex pattern_of(std::string const& text) {
    bool const has_values = std::any_of(text.begin(), text.end(), [](char c) { return std::islower(c); });
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool const word_start = i == 0 || !std::isalpha(static_cast<unsigned char>(text[i - 1]));
        size_t end = i;
        while (end < text.size() && std::isupper(static_cast<unsigned char>(text[end])))
            ++end;
        bool const word_end = end == text.size() || !std::isalpha(static_cast<unsigned char>(text[end]));
        if (has_values && end > i && word_start && word_end) {
            out += ".+?";
            i = end;
            continue;
        }
        if (std::string_view("\\^$.|?*+()[]{}").find(text[i]) != std::string_view::npos)
            out += '\\';
        out += text[i++];
    }
    return std::regex(out);
}

// The texts a success is declared to carry, one of which it carries: 200 "OK", 200, "on"
// or "off", 200, "x=X(P%), y=Y(Q%)": ...; and whether a line break ends it. Nothing when
// the answer declares no text of its own.
struct DeclaredText {
    std::vector<std::string> texts;
    bool line_break = false;
    bool may_be_empty = false;
};

std::optional<DeclaredText> declared_text(std::string const& answer) {
    static std::regex const texts(R"re(^200,? ("[^"]*"(?:(?:,? or |, )"[^"]*")*)(.*)$)re");
    static std::regex const text(R"re("([^"]*)")re");
    std::string const success = success_part(answer);
    std::smatch m;
    if (!std::regex_match(success, m, texts))
        return std::nullopt;
    // What follows the texts up to an explanation (after a colon) names no other text.
    std::string const rest = m[2].str().substr(0, m[2].str().find(':'));
    if (rest.find('"') != std::string::npos)
        return std::nullopt;
    DeclaredText out;
    std::string const list = m[1];
    for (std::sregex_iterator t(list.begin(), list.end(), text), end; t != end; ++t)
        out.texts.push_back((*t)[1]);
    out.line_break = rest.find("line break") != std::string::npos;
    out.may_be_empty = answer.find("empty") != std::string::npos;
    return out;
}

// A success's body is what the answer declares: one of its texts, JSON of its kind with
// the keys it names.
void expect_declared_body(std::string const& answer, std::string const& body) {
    if (auto const declared = declared_text(answer)) {
        if (body.empty() && declared->may_be_empty)
            return;
        std::string line = body;
        if (declared->line_break) {
            EXPECT_TRUE(line.ends_with("\n")) << "no line break ends it";
        }
        if (line.ends_with("\n"))
            line.pop_back();
        EXPECT_TRUE(std::any_of(declared->texts.begin(), declared->texts.end(), [&](std::string const& t) {
            return std::regex_match(line, pattern_of(t));
        })) << "the body is none of the texts declared";
        return;
    }
    std::string const success = success_part(answer);
    if (success.find("JSON") == std::string::npos || !success.starts_with("200"))
        return;
    bool const array = success.find("JSON array") != std::string::npos;
    auto const first = body.find_first_not_of(" \r\n\t");
    ASSERT_NE(first, std::string::npos) << "no JSON";
    EXPECT_EQ(body[first], array ? '[' : '{') << "JSON of another kind";
    boost::property_tree::ptree tree;
    std::istringstream in(body);
    EXPECT_NO_THROW(boost::property_tree::read_json(in, tree)) << "no JSON";
    // JSON {"state": ..., "forced": ...}: the keys of the object.
    static std::regex const shape(R"re(JSON \{(.*)\})re");
    static std::regex const key(R"re("([A-Za-z_]+)":)re");
    if (std::smatch m; std::regex_search(answer, m, shape)) {
        std::string const keys = m[1];
        for (std::sregex_iterator k(keys.begin(), keys.end(), key), end; k != end; ++k)
            EXPECT_EQ(tree.count((*k)[1].str()), 1u) << "no key " << (*k)[1];
    }
}

// Whether a refusal's body names one of the arguments as the subject of what it says
// ("x or y must be ...", "\"offset\": ..."), not as a word of the text ("a whole number").
bool names_an_argument(std::string const& body, std::map<std::string, std::string> const& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [&](auto const& a) {
        return std::regex_search(body, std::regex("(^|[^A-Za-z_])\"?" + a.first + "\"?(?= must| or| and|,|:|=| as)"));
    });
}

// One request of a row and what its answer must be beyond the row's statuses.
struct Request {
    std::string path;
    std::string body{};  // a POST's
    bool refused_naming_an_argument = false;
    bool refused = false;
    bool taken = false;     // good arguments: not refused as bad (400)
    bool accepted = false;  // arguments the job offers: 200
};

// What a job offers as good arguments of a class where no default value can be good (a
// file below its "plug_dir"), by argument name; "" stands for a JSON body.
using Offered = std::map<std::string, std::map<std::string, std::string>>;

// The requests made of a row: with every argument good (what the job offers, or "1", a
// folder, a colour), bad (no number) and left out; a part the caller chooses given a good
// and a bad value; a JSON body offered, empty and no JSON.
std::vector<Request> requests_of(Declared const& c, fs::path const& folder,
                                 std::map<std::string, std::string> const& offered) {
    auto const arguments = arguments_of(c.arguments);
    std::vector<Request> out;
    if (c.arguments == "a JSON body") {
        if (auto const body = offered.find(""); body != offered.end())
            out.push_back({target(c), body->second, false, false, true, true});
        out.push_back({target(c), "{}"});
        out.push_back({target(c), "not json", false, true});
        return out;
    }
    if (c.path.find('<') != std::string::npos) {
        out.push_back({target(c)});
        // A part that takes a number: shift/<ms>.
        static std::regex const number_part("<(ms|seconds)>");
        out.push_back({target(c, {}, bad_value), "", false, std::regex_search(c.path, number_part)});
        return out;
    }
    if (arguments.empty())
        return {{target(c)}};
    std::map<std::string, std::string> good, bad;
    bool offers_all = true;
    for (auto const& [name, takes] : arguments) {
        auto const given = offered.find(name);
        offers_all = offers_all && given != offered.end();
        good[name] = given != offered.end() ? given->second : good_value(takes, folder);
        bad[name] = bad_value;
    }
    bool const declares_400 = statuses_of(c.answer).contains(400);
    bool const takes_numbers =
        std::any_of(arguments.begin(), arguments.end(), [](auto const& a) { return numeric(a.second); });
    bool const required = c.arguments.find('[') == std::string::npos;
    out.push_back({target(c, good), "", false, false, true, offers_all});
    out.push_back({target(c, bad), "", declares_400 && takes_numbers});
    out.push_back({target(c), "", declares_400 && required});
    return out;
}

// Sends a request of a row by one of its methods and checks the answer; a HEAD's has no
// body to check.
void expect_declared_answer(MonitoredJob& m, std::string const& klass, std::string const& module, Declared const& c,
                            Request const& r, std::string const& method) {
    std::vector<std::string> extra{"-X", method};
    if (method == "HEAD")
        extra = {"-I"};
    // A POST always carries its length, an empty body too.
    if (!r.body.empty() || method == "POST")
        extra.insert(extra.end(), {"--data-binary", r.body});
    std::string const path = module + r.path;
    auto const a = m.fetch(path, extra);
    SCOPED_TRACE(klass + " " + method + " " + path + (r.body.empty() ? "" : " " + r.body) + ": " +
                 std::to_string(a.status) + " " + a.body);
    EXPECT_TRUE(statuses_of(c.answer).contains(a.status)) << c.answer;
    if (r.refused || r.refused_naming_an_argument) {
        EXPECT_EQ(a.status, 400) << c.answer;
    }
    if (r.taken) {
        EXPECT_NE(a.status, 400) << "good arguments refused";
    }
    if (r.accepted) {
        EXPECT_EQ(a.status, 200) << "the arguments the job offers refused";
    }
    if (method == "HEAD")
        return;
    if (a.status == 400 || a.status == 403 || a.status == 404 || a.status == 409) {
        EXPECT_FALSE(a.body.empty()) << "a refusal that does not say why";
    }
    if (r.refused_naming_an_argument) {
        EXPECT_TRUE(names_an_argument(a.body, arguments_of(c.arguments))) << "names no argument";
    }
    if (a.status == 200)
        expect_declared_body(c.answer, a.body);
}

// Sends every module every command its class declares, by each method it names, and
// checks each answer.
void expect_declared_answers(TempDir const& dir, MonitoredJob& m, std::map<std::string, std::string> const& modules,
                             Offered const& offered = {}) {
    auto const declared = declared_commands();
    for (auto const& [name, klass] : modules) {
        auto const commands = declared.find(klass);
        ASSERT_NE(commands, declared.end()) << klass << " declares no commands";
        for (auto const& c : commands->second) {
            auto const offers = offered.find(klass);
            for (auto const& r : requests_of(
                     c, dir.path(), offers == offered.end() ? std::map<std::string, std::string>{} : offers->second)) {
                for (auto const& method : c.methods)
                    expect_declared_answer(m, klass, "module/" + name + "/", c, r, method);
            }
        }
    }
}

// A command and what the command that reads its effect answers once it has taken effect
// (from the next packet on, for some), a line break at its end aside.
struct RoundTrip {
    std::string command;
    std::string reading;
    std::string answer;
};

void expect_round_trips(MonitoredJob& m, std::vector<RoundTrip> const& trips) {
    for (auto const& t : trips) {
        SCOPED_TRACE(t.command + " then " + t.reading);
        auto const a = m.fetch("module/" + t.command);
        EXPECT_EQ(a.status, 200) << a.body;
        Answer read;
        auto const reads = [&] {
            read = m.fetch("module/" + t.reading);
            return read.body == t.answer || read.body == t.answer + "\n";
        };
        EXPECT_TRUE(m.job().until(reads, 10s)) << read.status << " " << read.body;
    }
}

}  // namespace

// The modules of a live ladder that steer while it runs, by name and class: each is sent
// every command its class declares. The sinks (AudioAnalyse, SceneDetector, ScteScheduled)
// stand in branches of their own, the audio and subtitle renditions beside the segments.
TEST(DeclaredCommandsJob, EveryCommandOfTheLadderAnswersAsDeclaredWithGoodAndBadArguments) {
    TempDir dir;
    // The cue store of the CueBlackout is written in the folder the job runs in.
    WorkingDir cwd(dir);
    // The picture and the plug that the commands naming a file are given.
    fs::create_directory(dir / "plugs");
    std::string const plugs = fs::canonical(dir / "plugs").string();
    ASSERT_TRUE(ffmpeg(dir, "-f lavfi -i color=red:size=32x32 -frames:v 1 " + plugs + "/logo.png"));
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i testsrc=size=160x90:rate=25 -f lavfi -i sine=frequency=440 -t 2 -c:v libx264 "
                       "-pix_fmt yuv420p -c:a aac -f mpegts " +
                           plugs + "/plug.ts"));
    LadderVideo const small{.width = 160, .height = 90};
    MonitoredJob m(dir, R"(
stream {
    main {
)" + fakesdi_source(160, 90) +
                            R"(
        "@programme|marks|hear|see" ""
        sync { class SyncStreams }
        apart { class ShiftStreams }
        force { class ForceStreams }
        gap { class FillGap }
        gain { class AudioGain }
        mute { class AudioMute }
        logo { class PNGOverlay
            plug_dir )" + plugs +
                            R"( }
        shift { class TestShift }
        blackout { class CueBlackout
            plug_dir )" + plugs +
                            R"( }
        guide { class ScheduledBlackout
            plug_dir )" + plugs +
                            R"(
            outdated false }
        gate { class Switch }
        "@video|sound|text" ""
        slices { class SyncGop }
        "@ts|renditions" ""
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
    text { enc_s { class SEncoder
        codec webvtt } }
    ts {
)" + hls_writer("hd", 1) + R"(
        files { class FileHlsSaver
            docroot hls }
    }
    renditions { "@aac|vtt" "" }
    aac {
        AACWriter#aud {
            root hls
            stream enc_a
            segment_length 1
        }
    }
    vtt {
        subs { class HlsSubSaver
            docroot hls
            segment_length 1
            quality {
                stream enc_s
                id subs
            }
        }
    }
)" + ladder_blocks(small) + "}\n");
    // Every module at work: a segment of each rendition served.
    ASSERT_TRUE(m.job().until(
        [&] {
            return m.fetch("module/hls/channel/demo/hd.m3u8").status == 200 &&
                   m.fetch("module/hls/channel/demo/aud.m3u8").status == 200;
        },
        60s))
        << m.job().err();
    expect_declared_answers(
        dir, m,
        {
            {"Analyzer", "The built-in Analyzer"},
            {"source", "FakeSDI"},
            {"sync", "SyncStreams"},
            {"apart", "ShiftStreams"},
            {"force", "ForceStreams"},
            {"gap", "FillGap"},
            {"gain", "AudioGain"},
            {"mute", "AudioMute"},
            {"logo", "PNGOverlay"},
            {"shift", "TestShift"},
            {"blackout", "CueBlackout"},
            {"guide", "ScheduledBlackout"},
            {"gate", "Switch"},
            {"files", "FileHlsSaver"},
            {"AACWriter%23aud", "AACWriter"},
            {"subs", "HlsSubSaver"},
            {"maps", "FragmentsMapSaver"},
            {"hls", "HlsServer"},
            {"sched", "ScteScheduled"},
            {"enc_v", "VEncoder"},
            {"enc_a", "AEncoder"},
            {"L", "Logger"},
            {"tracks", "AudioTrackSelector"},
            {"analyse", "AudioAnalyse"},
            {"scenes", "SceneDetector"},
        },
        {
            {"PNGOverlay", {{"uri", "logo.png"}}},
            {"CueBlackout", {{"uri", "plug.ts"}}},
            {"ScheduledBlackout", {{"uri", "plug.ts"}}},
            {"ScteScheduled",
             {{"", R"({"channel": "demo", "Name": 5, "pts_time": )" + std::to_string(wall_clock() + 5000) +
                       R"(, "params": {"splice_insert": {"out_of_network_indicator": true}}})"}}},
        });
    std::string const again = (dir / "again").string();
    expect_round_trips(m, {
                              {"mute/on", "mute/status", "Audio stream is silent\n"},
                              {"mute/off", "mute/status", "Audio stream is original\n"},
                              {"logo/on", "logo/getstate", "logo on"},
                              {"logo/png?uri=logo.png", "logo/png_uri", plugs + "/logo.png"},
                              {"sync/on", "sync/state", "on"},
                              {"sync/off", "sync/state", "off"},
                              {"force/on", "force/state", "on"},
                              {"force/off", "force/state", "off"},
                              {"apart/shift/40", "apart/shift/get", "40"},
                              {"tracks/settrack?left=0&right=1", "tracks/gettrack", "0 1\n"},
                              {"blackout/on", "blackout/status", "Cue blackout is on\n"},
                              {"blackout/off", "blackout/status", "Cue blackout is off\n"},
                              {"blackout/default", "blackout/state", R"({"state": "off", "forced": "default"})"},
                              {"guide/on", "guide/status", "Blackout is on\n"},
                              {"guide/default", "guide/state", R"({"state": "off", "forced": "default"})"},
                              {"files/docroot?set=" + again, "files/docroot", again},
                              {"maps/set?fragmap=" + again, "maps/set", again},
                              {"gate/off", "gate/state", "off"},
                              // The gate is opened again for the end of the job.
                              {"gate/on", "gate/state", "on"},
                          });
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
}

// The modules that take coded media of a file: its decoder, the subtitles burnt in, a
// canvas and the metrics of an encoder of the canvas.
TEST(DeclaredCommandsJob, EveryCommandOfAFileJobAnswersAsDeclaredWithGoodAndBadArguments) {
    TempDir dir;
    write_file(dir / "subs.srt",
               "1\n00:00:00,200 --> 00:00:01,800\nHELLO\n\n2\n00:00:02,200 --> 00:00:03,800\nWORLD\n");
    ASSERT_TRUE(
        ffmpeg(dir, "-f lavfi -i testsrc=size=160x96:rate=25 -f lavfi -i sine=frequency=440 -i " +
                        (dir / "subs.srt").string() +
                        " -t 4 -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -g 25 -bf 0 -c:a aac -c:s srt " +
                        (dir / "in.mkv").string()));
    MonitoredJob m(dir, R"(
stream {
    main {
        src { class FileDemuxer
            uri ")" + (dir / "in.mkv").string() +
                            R"("
            realtime 1 }
        "@pictures|text" ""
        burn { class SubOverlay }
        canvas { class Overlay
            width 160
            height 96
            streams { burn { x 0
                y 0 } } }
        "@measure|encode" ""
    }
    pictures { dec { class VDecoder } }
    text { sdec { class SDecoder } }
    encode {
        enc { class VEncoder
            codec libx264
            options { preset ultrafast
                g 25 } }
        "@coded|measure" ""
    }
    coded { L { class Logger } }
    measure { metrics { class EncoderMetrics
        num_frames 5
        sampling_period_s 0 } }
}
)");
    ASSERT_TRUE(m.job().until([&] { return m.fetch("module/L/last").body.find("packet(") != std::string::npos; }, 60s))
        << m.job().err();
    expect_declared_answers(dir, m,
                            {
                                {"src", "FileDemuxer"},
                                {"dec", "VDecoder"},
                                {"burn", "SubOverlay"},
                                {"canvas", "Overlay"},
                                {"metrics", "EncoderMetrics"},
                            });
    expect_round_trips(m, {
                              {"canvas/setbackground?color=00ff00", "canvas/getbgcolor", "ff00"},
                              {"canvas/setshifts?stream=burn&x=12&y=8", "canvas/getshifts?stream=burn", "x=12, y=8"},
                              {"burn/off", "burn/state", "subtitles: off"},
                              {"burn/on", "burn/state", "subtitles: on"},
                          });
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
}

// The server of a DASH packager's files, on the monitor.
TEST(DeclaredCommandsJob, EveryCommandOfADashServerAnswersAsDeclared) {
    TempDir dir;
    fs::create_directories(dir / "dash/v");
    write_file(dir / "dash/live.mpd", "<MPD/>\n");
    write_file(dir / "dash/v/seg_1.m4s", "segment");
    MonitoredJob m(dir, "stream {\n main {\n  D { class DashServer\n   rootdir " + (dir / "dash").string() +
                            "\n   ip 127.0.0.1:0 }\n  L { class Logger }\n }\n}\n");
    ASSERT_EQ(m.fetch("module/D/live.mpd").body, "<MPD/>\n") << m.job().err();
    expect_declared_answers(dir, m, {{"D", "DashServer"}});
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(), 0) << m.job().err();
}
