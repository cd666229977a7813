/*
 * Checks that module parameters turn into the exact packager command line, and that a child
 * process started from an argument vector reports its output and its end correctly. In the first
 * half, a table row's text is parsed into a property tree, handed to the factory, and the
 * resulting command is compared both as logged text and as arguments. The second half starts real
 * programs, mainly small shell scripts, and compares what they wrote and how they ended. It needs
 * a system with /bin/sh and /proc. Names in the temp directory carry the process id, so that test
 * processes running side by side do not meet.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <gtest/gtest.h>

#include "filter_harness.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/packagerprocess.hpp"
#include "tessaline/widevine.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

namespace fs = std::filesystem;

// Fixed, so that the expected file names can be written out: it is the 1700000000 in
// "1700000000_v1-init.mp4".
constexpr std::time_t start_time = 1700000000;
// The program expected when the configuration has no "cmd"; the expected texts of command_cases
// are appended to it.
constexpr char packager[] = "/usr/local/bin/edash_packager";

// GoogleTest builds a new fixture object for each test, so every test starts with an empty output
// root and its folders are removed when it ends.
class WidevineCommand : public ::testing::Test {
protected:
    WidevineCommand() : _root(fs::temp_directory_path() / ("tessaline-widevine-" + std::to_string(::getpid()))) {
        fs::create_directories(_root);
    }
    ~WidevineCommand() override { fs::remove_all(_root); }

    // The module parameters are INFO text in which "@R" stands for the output root.
    boost::shared_ptr<tl::Widevine> make(std::string const& params) const {
        // The context holds only the address of this local tree, so nothing may use that pointer
        // once make has returned. An exception from the parser or the factory passes through to
        // the caller, which is what FactoryFailures relies on.
        fa::ptree p;
        std::istringstream in(with_root(params));
        fa::read_ptree(in, p);
        fa::FactoryContext ctx;
        ctx.params = &p;
        return boost::dynamic_pointer_cast<tl::Widevine>(fa::create_Widevine(ctx));
    }

    // Applied to the configuration and to the expected text alike, so both name the same root. The
    // text is taken by value because the replacement is done in place.
    std::string with_root(std::string text) const {
        boost::replace_all(text, "@R", _root.string());
        return text;
    }

    fs::path _root;
};

// "@R" may stand in params and in text. The text starts with a blank, since it directly follows
// the program's name.
struct CommandCase {
    char const* what;
    char const* params;
    char const* text;  // after the packager program
};

// In INFO text a newline ends a value and braces hold the children of a key, so "input { id
// v1\nstream video }" is one input with two children; quotes keep blanks or an empty value. With
// the id v1 and the fixed start time, the init segment is @R/v1/1700000000_v1-init.mp4. Streams by
// name use audio/eng or video/hd as the folder and a fixed live-audio or live-video in the file
// name. Single quotes belong to the logged text only; the argument itself has none.
CommandCase const command_cases[] = {
    {"neither manifest nor playlist named: the manifest is live.mpd", "rootdir @R", " --mpd_output @R/live.mpd"},
    {"a root ending in a separator gets no second one", "rootdir @R/", " --mpd_output @R/live.mpd"},
    {"only the master playlist named", "rootdir @R\nhls master.m3u8", " --hls_master_playlist_output @R/master.m3u8"},
    {"both named", "rootdir @R\nmpd a.mpd\nhls b.m3u8",
     " --mpd_output @R/a.mpd --hls_master_playlist_output @R/b.m3u8"},
    {"an MP4 input has an init segment and numbered segments",
     "rootdir @R\nuri udp://239.1.1.1:5000\ninput { id v1\nstream video }",
     " 'input=udp://239.1.1.1:5000,stream=video,init_segment=@R/v1/1700000000_v1-init.mp4,"
     "segment_template=@R/v1/1700000000_v1-$Number$.m4s' --mpd_output @R/live.mpd"},
    {"another container has no init segment",
     "rootdir @R\nmpd m.mpd\ninput { uri udp://a\nid t\nstream video\ncontainer ts }",
     " 'input=udp://a,stream=video,segment_template=@R/t/1700000000_t-$Number$.ts' --mpd_output @R/m.mpd"},
    {"time templates with \"true\"", "rootdir @R\ntime_template true\ninput { uri u\nid a\nstream audio }",
     " 'input=u,stream=audio,init_segment=@R/a/1700000000_a-init.mp4,segment_template=@R/a/1700000000_a-$Time$.m4s'"
     " --mpd_output @R/live.mpd"},
    {"time templates with \" 1 \"", "rootdir @R\ntime_template \" 1 \"\ninput { uri u\nid a\nstream audio }",
     " 'input=u,stream=audio,init_segment=@R/a/1700000000_a-init.mp4,segment_template=@R/a/1700000000_a-$Time$.m4s'"
     " --mpd_output @R/live.mpd"},
    {"input fields in configuration order, the first of a repeated key, a bare one without \"=\"",
     "rootdir @R\nuri u\ninput { id a\nstream audio\noptions { language en\nforced \"\"\nlanguage fr } }",
     " 'input=u,stream=audio,init_segment=@R/a/1700000000_a-init.mp4,segment_template=@R/a/1700000000_a-$Number$.m4s"
     ",language=en,forced' --mpd_output @R/live.mpd"},
    {"options in key order, the first of a repeated key, an empty value as a bare flag",
     "rootdir @R\noptions { segment_duration 6\nallow_approximate \"\"\nsegment_duration 2 }",
     " --allow_approximate --segment_duration=6 --mpd_output @R/live.mpd"},
    {"two inputs in configuration order, each with its own folder",
     "rootdir @R\nuri u\ninput { id v\nstream video }\ninput { id a\nstream audio\ncontainer aac }",
     " 'input=u,stream=video,init_segment=@R/v/1700000000_v-init.mp4,segment_template=@R/v/1700000000_v-$Number$.m4s'"
     " 'input=u,stream=audio,segment_template=@R/a/1700000000_a-$Number$.aac' --mpd_output @R/live.mpd"},
    {"streams by name: audio then video, each in name order, the first URI of a repeated name",
     "rootdir @R\naudio_streams { fra udp://f\neng udp://e\nfra udp://x }\nvideo_streams { hd udp://h }",
     " 'input=udp://e,stream=audio,init_segment=@R/audio/eng/1700000000_live-audio.mp4,"
     "segment_template=@R/audio/eng/1700000000_live-audio-$Number$.m4s'"
     " 'input=udp://f,stream=audio,init_segment=@R/audio/fra/1700000000_live-audio.mp4,"
     "segment_template=@R/audio/fra/1700000000_live-audio-$Number$.m4s'"
     " 'input=udp://h,stream=video,init_segment=@R/video/hd/1700000000_live-video.mp4,"
     "segment_template=@R/video/hd/1700000000_live-video-$Number$.m4s' --mpd_output @R/live.mpd"},
    {"streams by name with a master playlist: only audio has an HLS name",
     "rootdir @R\nhls master.m3u8\naudio_streams { eng udp://e }\nvideo_streams { hd udp://h }",
     " 'input=udp://e,stream=audio,init_segment=@R/audio/eng/1700000000_live-audio.mp4,"
     "segment_template=@R/audio/eng/1700000000_live-audio-$Number$.m4s,playlist_name=eng.m3u8,hls_name=eng'"
     " 'input=udp://h,stream=video,init_segment=@R/video/hd/1700000000_live-video.mp4,"
     "segment_template=@R/video/hd/1700000000_live-video-$Number$.m4s,playlist_name=hd.m3u8'"
     " --hls_master_playlist_output @R/master.m3u8"},
    {"explicit inputs win over streams by name",
     "rootdir @R\nuri u\ninput { id v\nstream video\ncontainer ts }\nvideo_streams { hd udp://h }",
     " 'input=u,stream=video,segment_template=@R/v/1700000000_v-$Number$.ts' --mpd_output @R/live.mpd"},
};

// The argument vector of a logged command line: blanks separate arguments, single
// quotes enclose a descriptor.
std::vector<std::string> arguments_of(std::string const& text) {
    std::vector<std::string> argv;
    // The loop header does not advance; each branch moves the position past what it has read.
    for (size_t at = 0; at < text.size();) {
        // Blanks are skipped one at a time, so a run of them yields no empty argument.
        if (text[at] == ' ') {
            ++at;
        } else if (text[at] == '\'') {
            // A quoted text must have its closing quote, and a quote counts only at the start of
            // an argument. For 'ab' at position 0, end is 3, the argument is the 2 characters from
            // position 1, and reading goes on at 4.
            auto const end = text.find('\'', at + 1);
            argv.push_back(text.substr(at + 1, end - at - 1));
            at = end + 1;
        } else {
            // The last argument has no blank after it; find then gives npos, which min cuts down
            // to the end of the text.
            auto const end = std::min(text.find(' ', at), text.size());
            argv.push_back(text.substr(at, end - at));
            at = end;
        }
    }
    return argv;
}

}  // namespace

// The expected argument vector is derived from the expected text, so a row spells the command once
// and still checks both forms.
TEST_F(WidevineCommand, CommandLinesFromConfiguration) {
    for (auto const& tc : command_cases) {
        auto const w = make(tc.params);
        auto const cmd = w->command(start_time);
        std::string const expected = packager + with_root(tc.text);
        EXPECT_EQ(cmd.text(), expected) << tc.what;
        EXPECT_EQ(cmd.argv(), arguments_of(expected)) << tc.what;
    }
}

// The commands themselves are dropped; only the folders left on disk matter. The fixture creates
// just the root, so "out" and "legacy" and the levels below them have to be made as well. Explicit
// inputs go to root/id, streams by name to root/audio/name or root/video/name.
TEST_F(WidevineCommand, TheInputsFoldersAreCreated) {
    make("rootdir @R/out\nuri u\ninput { id v\nstream video }\ninput { id a\nstream audio }")->command(start_time);
    make("rootdir @R/legacy\naudio_streams { eng e }\nvideo_streams { hd h }")->command(start_time);
    for (char const* dir : {"out/v", "out/a", "legacy/audio/eng", "legacy/video/hd"})
        EXPECT_TRUE(fs::is_directory(_root / dir)) << dir;
}

// The logged text keeps the double blank and the tab as configured, while the vector is split at
// both without an empty argument. The expected vector is written by hand because arguments_of
// splits at blanks only and would keep "--quiet\tfast" in one piece.
TEST_F(WidevineCommand, TheProgramsFixedArgumentsAreSeparateArguments) {
    auto const cmd = make("cmd \"/opt/packager  --quiet\tfast\"\nrootdir @R")->command(start_time);
    EXPECT_EQ(cmd.text(), with_root("/opt/packager  --quiet\tfast --mpd_output @R/live.mpd"));
    EXPECT_EQ(cmd.argv(),
              (std::vector<std::string>{"/opt/packager", "--quiet", "fast", "--mpd_output", with_root("@R/live.mpd")}));
}

// The URI holds a semicolon, blanks, a quote and a command substitution, yet must stay inside one
// descriptor. Only the vector is compared: in the logged form, arguments_of would take the URI's
// own quote for the closing one.
TEST_F(WidevineCommand, ValuesReachThePackagerVerbatim) {
    auto const cmd = make("rootdir @R\ninput { uri \"udp://x;rm -rf /'$(id)\"\nid v\nstream video\ncontainer ts }")
                         ->command(start_time);
    // The program, the descriptor, --mpd_output and its path make four; the test stops here on
    // another count because element 1 is read next.
    ASSERT_EQ(cmd.argv().size(), 4u);
    EXPECT_EQ(cmd.argv()[1], with_root("input=udp://x;rm -rf /'$(id),stream=video,segment_template=@R/v/"
                                       "1700000000_v-$Number$.ts"));
}

// Only the start of the message is compared, so a row need not spell out whatever follows it.
struct FactoryFailure {
    char const* what;
    char const* params;
    char const* message;  // the start of the error's text
};

// These rows use plain paths without "@R", as make is expected to throw before any command is
// built. An input's own "uri" wins even when it is empty: the module's "u" does not step in. A
// missing key is named with its full path, such as "input.id".
FactoryFailure const factory_failures[] = {
    {"no root", "mpd live.mpd", "key \"rootdir\" is missing"},
    {"an empty root", "rootdir \"\"", "Widevine: rootdir must not be empty"},
    {"an input without any URI", "rootdir /tmp/x\ninput { id v\nstream video }",
     "Shaka: global or input uri must be specified"},
    {"an input whose own empty URI hides the module's", "rootdir /tmp/x\nuri u\ninput { uri \"\"\nid v\nstream video }",
     "Shaka: global or input uri must be specified"},
    {"an input without id", "rootdir /tmp/x\nuri u\ninput { stream video }", "key \"input.id\" is missing"},
    {"an input without stream", "rootdir /tmp/x\nuri u\ninput { id v }", "key \"input.stream\" is missing"},
    {"\"yes\" is not a time-template flag", "rootdir /tmp/x\ntime_template yes\ninput { uri u\nid a\nstream audio }",
     "key \"time_template\": value \"yes\" is not a boolean"},
};

// A try block instead of EXPECT_THROW, because the text of the error is checked as well as the
// fact that there is one.
TEST_F(WidevineCommand, FactoryFailures) {
    for (auto const& tc : factory_failures) {
        try {
            make(tc.params);
            ADD_FAILURE() << tc.what << ": no failure";
        } catch (std::exception const& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(tc.message)) << tc.what << ": " << e.what();
        }
    }
}

namespace {

// The status is the raw value that describe_packager_end takes. It starts at -1 because 0 would
// read as a normal exit with status 0.
struct Ended {
    std::string output;
    int status = -1;
    std::string tried;
};

// Runs a program to its end. The output is drained before the wait, since a child stuck on output
// that nobody reads would never end.
Ended run_packager(std::vector<std::string> const& argv, bool join_stderr) {
    Ended e;
    tl::PackagerProcess p(argv, join_stderr);
    // A piece comes as a pointer and a length, so it is appended by length; pieces need not match
    // lines.
    p.drain([&](char const* data, size_t n) { e.output.append(data, n); });
    e.status = p.wait();
    e.tried = p.tried();
    return e;
}

// The output is a std::string and not a literal because one row computes its 300 zeros.
struct ProcessCase {
    char const* script;
    bool join_stderr;
    std::string output;
    char const* end;
};

// The first two rows differ in join_stderr: with it "err" lands in the output, without it only
// "out" does. The printf row yields 301 bytes, 300 zeros and a newline. In the kill rows $$ is the
// shell's own pid, so the process started here dies by the signal instead of exiting with a
// status.
ProcessCase const process_cases[] = {
    {"echo out; echo err >&2; exit 3", true, "out\nerr\n", "Widevine exited with status 3"},
    {"echo out; echo err >&2", false, "out\n", "Widevine exited with status 0"},
    {"printf '%0300d\\n' 0", false, std::string(300, '0') + "\n", "Widevine exited with status 0"},
    {"echo before; kill -s KILL $$", false, "before\n", "Widevine killed by signal 9"},
    {"kill -s TERM $$", false, "", "Widevine killed by signal 15"},
};

}  // namespace

TEST(PackagerProcess, OutputAndEnd) {
    for (auto const& tc : process_cases) {
        auto const e = run_packager({"/bin/sh", "-c", tc.script}, tc.join_stderr);
        EXPECT_EQ(e.output, tc.output) << tc.script;
        EXPECT_EQ(tl::describe_packager_end(e.status), tc.end) << tc.script;
    }
}

// The line that tells the end names the program tried and why it could not run.
TEST(PackagerProcess, AProgramThatCannotRunExitsWith127) {
    // The message for a program that is not found quotes the search path, so the expectation is
    // built from this process's own PATH. An unset PATH gives a null pointer, from which no string
    // may be made; the fallback list is expected then.
    std::string const path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // A name with a slash is tried as a path, a bare name is searched for in PATH, and /etc exists
    // but is a directory. All three end with status 127 and differ only in the reason given.
    struct Case {
        char const* program;
        std::string tried;
    } const cases[] = {
        {"/nonexistent/packager", "/nonexistent/packager: No such file or directory"},
        {"no-such-packager-program", "no program no-such-packager-program in PATH " + path},
        {"/etc", "/etc: not an executable file"},
    };
    for (auto const& c : cases) {
        auto const e = run_packager({c.program}, false);
        EXPECT_EQ(e.tried, c.tried);
        EXPECT_EQ(tl::describe_packager_end(e.status, e.tried), "Widevine exited with status 127 (" + c.tried + ")")
            << c.program;
    }
    // For a program that did run, tried() is its path alone, with no reason after it.
    EXPECT_EQ(run_packager({"/bin/sh", "-c", "exit 0"}, false).tried, "/bin/sh");
}

// The echo program prints its argument back, so equal output shows that it arrived whole, quote
// included. The marker file would exist if either touch had been carried out.
TEST(PackagerProcess, ArgumentsAreNeverReadByAShell) {
    fs::path const marker = fs::temp_directory_path() / ("tessaline-shell-" + std::to_string(::getpid()));
    std::string const argument = "a'b; touch " + marker.string() + " $(touch " + marker.string() + ")";
    auto const e = run_packager({"echo", argument}, false);
    EXPECT_EQ(e.output, argument + "\n");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(PackagerProcess, ThePackagerStartsWithNoSignalBlockedOrIgnored) {
    Ended e;
    // A signal mask belongs to one thread and is inherited by the child that thread starts, so the
    // blocking happens in a thread of its own and the test's main thread keeps its mask. Ignored
    // signals are a setting of the whole process.
    std::thread starter([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGUSR2, SIG_IGN);
        // The grep reads its own status file, but it inherits mask and ignored signals from the
        // shell and so shows what the shell was started with. The SigBlk line comes before SigIgn,
        // which sets the order of the two reads below.
        e = run_packager({"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status | cut -f2"}, false);
    });
    starter.join();
    std::istringstream lines(e.output);
    // All bits start set and the stream is checked after both reads, so missing output cannot pass
    // for two empty masks.
    std::uint64_t blocked = ~0ULL, ignored = ~0ULL;
    lines >> std::hex >> blocked >> ignored;
    ASSERT_TRUE(lines) << e.output;
    EXPECT_EQ(blocked, 0U);
    // Signals 32 and 33 belong to the C library, which no program may change; a test runner may
    // hand them down ignored.
    std::uint64_t const c_library = (1ULL << 31) | (1ULL << 32);
    // Signal n is bit n - 1: signals 32 and 33 are bits 31 and 32. An inherited SIGPIPE, signal
    // 13, would show up as 0x1000.
    EXPECT_EQ(ignored & ~c_library, 0U) << e.output;
}

TEST(PackagerProcess, ThePackagerEndsWithTheThreadThatStartedIt) {
    fs::path const pidfile = fs::temp_directory_path() / ("tessaline-packager-pid-" + std::to_string(::getpid()));
    std::thread starter([&] {
        // The pid is written to a temporary name and then renamed, so once the file exists it
        // holds the whole number. With exec, sleep takes over the shell's pid, and the pid in the
        // file is that of the process to be ended. The object lives inside the thread and is
        // destroyed as the thread ends.
        tl::PackagerProcess p({"/bin/sh", "-c",
                               "echo $$ > " + pidfile.string() + ".tmp; mv " + pidfile.string() + ".tmp " +
                                   pidfile.string() + "; exec sleep 600"},
                              false);
        // Once the child runs the script it is past its own set-up; then this thread ends.
        EXPECT_TRUE(eventually([&] { return fs::exists(pidfile); }));
    });
    starter.join();
    pid_t pid = -1;
    std::ifstream(pidfile) >> pid;
    fs::remove(pidfile);
    // Zero or a negative pid would make waitpid and kill address a group of processes instead of
    // this child.
    ASSERT_GT(pid, 0);
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so it can be polled. The test
    // collects the child itself, and thus relies on PackagerProcess not having done so.
    bool const ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    // Comes before the assertion, which leaves the test, so that a failed run does not leave a
    // sleep of ten minutes behind.
    if (!ended)
        ::kill(pid, SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_EQ(tl::describe_packager_end(status), "Widevine killed by signal 15");
}

// The stop's signal reaches the packager's own children too, and a signal after its end
// goes nowhere.
TEST(PackagerProcess, ASignalReachesWhatThePackagerRuns) {
    // The file gets $!, the pid of the background sleep, not that of the shell. The closing "wait"
    // keeps the shell alive until the signal comes.
    fs::path const pidfile = fs::temp_directory_path() / ("tessaline-packager-child-" + std::to_string(::getpid()));
    tl::PackagerProcess p({"/bin/sh", "-c",
                           "sleep 600 & echo $! > " + pidfile.string() + ".tmp; mv " + pidfile.string() + ".tmp " +
                               pidfile.string() + "; wait"},
                          false);
    Ended e;
    // Draining and waiting go on in a second thread while this one asks ended_by and sends the
    // signal. The result e is written there and read only after the join.
    std::thread watcher([&] {
        p.drain([&](char const* data, size_t n) { e.output.append(data, n); });
        e.status = p.wait();
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(pidfile); }));
    pid_t child = -1;
    std::ifstream(pidfile) >> child;
    fs::remove(pidfile);
    // ended_by takes a point in time, not a duration. Nothing has ended the shell yet, so the 50
    // ms pass and the answer is false.
    EXPECT_FALSE(p.ended_by(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

    p.signal(SIGTERM);
    EXPECT_TRUE(p.ended_by(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    watcher.join();
    EXPECT_EQ(tl::describe_packager_end(e.status), "Widevine killed by signal 15");
    ASSERT_GT(child, 0);
    // Gone, or a zombie that nobody in a container may collect.
    bool const child_ended = eventually([&] {
        // The line reads like "123 (sleep) Z 1": the state stands two characters after the
        // parenthesis that closes the name. The search runs from the back because a name may
        // itself contain a parenthesis. A process that is gone has no such file, so the text is
        // empty and nothing is found.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto const close = text.rfind(')');
        return close == std::string::npos || text.substr(close + 2, 1) == "Z";
    });
    if (!child_ended)
        ::kill(child, SIGKILL);
    EXPECT_TRUE(child_ended);
    // By now the process has been waited for and the system may give its pid to another one, so
    // the signal must not be sent to that number.
    p.signal(SIGKILL);
}
