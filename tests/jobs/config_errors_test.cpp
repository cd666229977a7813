// Configurations a job cannot run with, and jobs whose input or output fails: the
// program ends with a non-zero status and says why in its last ERROR line.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "job_helpers.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/modulekeytable.hpp"

using namespace job_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

// A quick refusal: the CPU time the program spent and the memory it held.
constexpr auto refusal_cpu = 2s;
// ru_maxrss counts in KiB on Linux, so 200 * 1024 stands for 200 MiB. The tests pass it through
// memory_bound_kib before comparing.
constexpr long refusal_max_rss_kb = 200 * 1024;

// Adds user and system time, so work done in the kernel counts against the bound as well. A
// timeval holds whole seconds and the microseconds beyond them: 1 s and 250000 us give 1250000 us.
std::chrono::microseconds cpu_time(rusage const& used) {
    auto us = [](timeval const& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return us(used.ru_utime) + us(used.ru_stime);
}

// The lines of the program's log at level ERROR.
std::vector<std::string> error_lines(std::string const& log) {
    // Lines are kept whole and in the order of the log. The tests rely on this: front is the first
    // error told, back the last one before the program ended.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("[ERROR]") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The length is pasted in without quotes, so it has to be a single word for the configuration to
// keep its shape.
std::string hls_writer_with(std::string const& segment_length) {
    return "stream { main {\nsrc { class FakeSDI }\nsegments {\nclass HlsWriter\nsegment_length " + segment_length +
           "\nquality { id hd\nvideo v }\n}\n} }\n";
}

std::string nested_info(size_t depth) {
    std::string text = "stream {\nmain {\n";
    for (size_t i = 2; i < depth; ++i)
        text += "a {\n";
    return text + std::string(depth, '}') + "\n";
}

std::string nested_json(size_t depth) {
    return "{\"stream\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The error is searched for as a part of the ERROR line, so it may leave out the beginning or the
// end of the message. The first field only labels a failed check.
struct Refusal {
    std::string what;
    std::string config;
    std::string error;
};

std::vector<Refusal> refusals() {
    std::vector<Refusal> cases{
        {"a lone module of an unknown class", "stream { main {\nA { class NoSuchClass }\n} }\n",
         "Unknown module class: NoSuchClass in block \"main\", module \"A\", key \"class\""},
        {"an unknown class beside a known one", "stream { main {\nA { class NoSuchClass }\nB { class Logger }\n} }\n",
         "Unknown module class: NoSuchClass in block \"main\", module \"A\", key \"class\""},
        {"a module without class", "stream { main {\nenc { codec libx264 }\n} }\n",
         "Missing class in block \"main\", module \"enc\": no key \"class\", and \"enc\" names no module class"},
        {"no main block", "stream { video {\nA { class Logger }\nB { class Logger }\n} }\n",
         "No \"main\" block in the \"stream\" section"},
        {"an empty main block", "stream { main { } }\n", "Empty \"main\" block in the \"stream\" section"},
        {"no stream section", "version 1\n", "No \"stream\" section in the configuration"},
        {"a single module, which nothing joins", "stream { main {\nA { class Logger }\n} }\n",
         "No module to run: no two modules of the \"stream\" section are joined"},
        {"a reference to a missing block", "stream { main {\nA { class Logger }\n@nowhere\n} }\n",
         "No such node (nowhere): block \"main\" refers to it in \"@nowhere\", and the \"stream\" section has no "
         "block of that name"},
        {"a reference to a missing block among others",
         "stream { main {\nA { class Logger }\n\"@here|nowhere\" \"\"\n}\nhere { B { class Logger } }\n}\n",
         "No such node (nowhere): block \"main\" refers to it in \"@here|nowhere\""},
        {"a closing brace too many", "stream {\nmain {\nA { class Logger }\nB { class Logger }\n}\n}\n}\n",
         "job.info(7): unmatched }"},
        {"a block left open", "stream {\nmain {\nA { class Logger\nB { class Logger }\n}\n}\n",
         "job.info(7): unmatched {"},
        {"JSON that does not read", "{ \"stream\": { \"main\": [ }\n", "job.info(1): expected value"},
        {"a missing input file",
         "stream { main {\nsrc { class FileDemuxer\nuri missing.ts }\nL { class Logger }\n} }\n",
         "Open input error, err=No such file or directory, input missing.ts"},
        {"blocks referring to each other", "stream {\nmain { @a }\na { @b }\nb { @a }\n}\n",
         "Cyclic reference to block a"},
        {"a ring of pass-through modules",
         "stream {\nmain {\nA { class Logger }\nT1 { class Thread }\nT2 { class Thread }\nB { class Logger }\n}\n"
         "back {\nT2\nT1\n}\n}\n",
         "Cyclic reference to module T1"},
        {"parameters given twice",
         "stream {\nmain {\nA { class Logger }\nB { class Logger }\n}\nother {\nA { class Logger }\n}\n}\n",
         "Parameters specified twice for A module"},
        {"an encoder option that is no number",
         "stream { main {\nsrc { class FakeSDI }\nenc { class VEncoder\ncodec libx264\noptions { gop abc } }\n} }\n",
         "Bad configuration in block \"main\", module \"enc\": key \"options.gop\": value \"abc\" is refused"},
        {"an encoder without codec", "stream { main {\nsrc { class FakeSDI }\nenc { class VEncoder }\n} }\n",
         "Bad configuration in block \"main\", module \"enc\": key \"codec\" is missing"},
        {"a timeout with a unit",
         "stream { main {\nin { class Demuxer\nuri x.ts\ntimeout 10s }\nL { class Logger }\n} }\n",
         "Bad configuration in block \"main\", module \"in\": key \"timeout\": value \"10s\" is not a number"},
        {"a queue size beyond an integer",
         "stream { main {\nA { class Logger }\nT { class Thread2\nqsize 99999999999 }\nB { class Logger }\n} }\n",
         "Bad configuration in block \"main\", module \"T\": key \"qsize\": value \"99999999999\" is out of range"},
        {"a pid that is no number",
         "stream { main {\nsrc { class FakeSDI }\nmux { class AVMuxer\nuri out.ts\nstreams { v 0xZZ } }\n} }\n",
         "Bad configuration in block \"main\", module \"mux\": key \"streams.v\": value \"0xZZ\" is not a number"},
        {"an odd picture width", "stream { main {\nsrc { class FakeSDI\nwidth 7 }\nL { class Logger }\n} }\n",
         "Bad configuration in block \"main\", module \"src\": key \"width\""},
        {"an analyser setting that is no number",
         "Analyzer { freeze_treshold 1x }\nstream { main {\nA { class Logger }\nB { class Logger }\n} }\n",
         "Bad configuration: key \"Analyzer.freeze_treshold\": value \"1x\" is not a number"},
        {"INFO blocks 100000 deep", nested_info(100000), "job.info line 65, block \"main\", module \"a\", key \"a\")"},
        {"JSON arrays 100000 deep", nested_json(100000), "job.info line 1, block \"\""},
    };
    // A server's address that it cannot listen on ends the job before it starts, as every
    // configuration error does, not on the event loop once it runs without that server.
    struct Server {
        // The class and the key under which it takes its address, since the key differs from
        // server to server; the last field is the reason expected in parentheses at the end of the
        // error.
        char const* klass;
        char const* key;
        char const* value;
        char const* why;
    };
    // The ways a port can be wrong: a service name instead of a number, 65536 as the first number
    // above the 16-bit range, no port at all, and a negative number.
    for (auto const& s : {Server{"HlsServer", "ip", "127.0.0.1:http", "bad port in address: 127.0.0.1:http"},
                          Server{"MpegTsServer", "addr", "127.0.0.1:65536", "bad port in address: 127.0.0.1:65536"},
                          Server{"DashServer", "ip", "hls.sock", "no port"},
                          Server{"RtmpServer", "listen", "127.0.0.1:-1", "bad port in address: 127.0.0.1:-1"}})
        cases.push_back({std::string("a ") + s.klass + " address it cannot listen on",
                         std::string("stream { main {\nsrc { class FakeSDI }\nsrv { class ") + s.klass + "\n" + s.key +
                             " " + s.value + " }\n} }\n",
                         std::string("Bad configuration in block \"main\", module \"srv\": key \"") + s.key +
                             "\": value \"" + s.value + "\" is no address to listen on (" + s.why + ")"});
    // In turn: no number, a number beyond the range of a double, a negative one, zero, and an
    // integer that does not fit in 64 bits. The expected text stops after "is", because the reason
    // may differ from value to value.
    for (std::string value : {"abc", "1e400", "-5", "0", "99999999999999999999"})
        cases.push_back({"segment length " + value, hls_writer_with(value),
                         "Bad configuration in block \"main\", module \"segments\": key \"segment_length\": value \"" +
                             value + "\" is "});
    return cases;
}

}  // namespace

TEST(ConfigErrors, EachEndsTheProgramAtOnceWithOneErrorLine) {
    // Each program pauses 2 s after its line: they run side by side.
    auto const cases = refusals();
    // The programs run at the same time and share the name "job", so each gets a directory of its
    // own. The directories are declared before the jobs and are therefore destroyed after them.
    std::vector<TempDir> dirs(cases.size());
    std::vector<std::unique_ptr<Tessaline>> jobs;
    // All programs are started before the first is waited for. Waiting inside this loop would add
    // up the 2 s pauses, which for some thirty cases is about a minute.
    for (size_t i = 0; i < cases.size(); ++i)
        jobs.push_back(std::make_unique<Tessaline>(dirs[i], cases[i].config, std::vector<std::string>{}, "job"));
    for (size_t i = 0; i < cases.size(); ++i) {
        auto const& tc = cases[i];
        auto& job = *jobs[i];
        // wait gives an optional status. An empty one does not equal 1, so a program that gave no
        // status fails here too.
        ASSERT_EQ(job.wait(), 1) << tc.what << '\n' << job.err();
        auto const errors = error_lines(job.err());
        // Exactly one line: a second ERROR would hide the cause or tell it twice. The check must
        // also come before errors[0] is read.
        ASSERT_EQ(errors.size(), 1u) << tc.what << '\n' << job.err();
        EXPECT_NE(errors[0].find(tc.error), std::string::npos) << tc.what << '\n' << errors[0];
        ASSERT_TRUE(job.usage());
        // CPU time and not time on the clock: the pause before the end uses next to none, and
        // programs running side by side slow each other down without raising it much.
        EXPECT_LT(cpu_time(*job.usage()), refusal_cpu) << tc.what;
        EXPECT_LT(job.usage()->ru_maxrss, memory_bound_kib(refusal_max_rss_kb)) << tc.what;
    }
}

// A configuration error is told at once and the program ends 2 s after it, with status 1:
// also when modules built before the one refused (a server, a source) are released. The
// pause lets the line be read; the end does not wait on an event loop that never ran.
TEST(ConfigErrors, TheErrorIsToldFirstAndTheProgramEndsTwoSecondsLater) {
    TempDir dir;
    // First the refused module alone, then the same one behind a source and a server that are
    // built before it and have to be released. Port 0 lets the system choose a free one.
    for (std::string const built : {"", "src { class FakeSDI }\nsrv { class HlsServer\nip 127.0.0.1:0 }\n"}) {
        SCOPED_TRACE(built);
        Tessaline job(dir, "stream { main {\n" + built + "A { class NoSuchClass }\n} }\n", {}, "job");
        ASSERT_TRUE(job.logged("Unknown module class: NoSuchClass")) << job.err();
        // The clock starts when the test has seen the line, which is a little after the program
        // wrote it. The measured pause can therefore be shorter than the real 2 s.
        auto const told = Clock::now();
        ASSERT_EQ(job.wait(), 1) << job.err();
        auto const after = Clock::now() - told;
        // The lower bound is 1 s and not 2 s for the delay in seeing the line. The upper one
        // leaves room for the release of the modules and goes through time_bound.
        EXPECT_GE(after, 1s) << job.err();
        EXPECT_LT(after, time_bound(4s)) << job.err();
        auto const errors = error_lines(job.err());
        ASSERT_EQ(errors.size(), 1u) << job.err();
        EXPECT_NE(errors[0].find("Unknown module class: NoSuchClass"), std::string::npos) << job.err();
    }
}

// A listener that cannot bind its address, for another reason than the address being
// taken (an address not of this host; without root, a port below 1024), ends the job at
// its start with an ERROR naming the module, the address and the reason, never leaving it
// to run without the server. Each listener: the four server classes and the monitor.
TEST(ConfigErrors, AListenerThatCannotListenEndsTheJob) {
    // One directory is enough here: the programs run one after the other, each waited for before
    // the next starts.
    TempDir dir;
    // The module's name in the lines, its class, the key of its address and its other
    // keys; the monitor is no module.
    struct Listener {
        // The text expected right before ": cannot listen on". Some listeners put the module's
        // name after the class, others give the class alone, so it is written out for each. An
        // empty klass marks the monitor.
        std::string who;
        std::string klass;
        std::string key;
        std::string other_keys;
    };
    std::vector<Listener> const listeners{{"HlsServer srv", "HlsServer", "ip", ""},
                                          {"DashServer srv", "DashServer", "ip", "rootdir " + dir.path().string()},
                                          {"MpegTsServer", "MpegTsServer", "addr", ""},
                                          {"RtmpServer", "RtmpServer", "listen", "application live"},
                                          {"monitor", "", "", ""}};
    struct Address {
        std::string text;
        std::string reason;
    };
    // The address is from a range reserved for documentation, which a host does not normally
    // carry, so the bind fails on the address itself.
    std::vector<Address> addresses{{"192.0.2.1:" + std::to_string(unused_port()), "Cannot assign requested address"}};
    // Root may bind a port below 1024, and the job would then run instead of ending. Root thus
    // tries five combinations of listener and address, any other user ten.
    if (::geteuid() != 0)
        addresses.push_back({"127.0.0.1:1", "Permission denied"});
    for (auto const& a : addresses)
        for (auto const& l : listeners) {
            SCOPED_TRACE(l.who + " on " + a.text);
            // For the monitor a Logger takes the server's place, so that the source still has a
            // module to be joined to and the job gets as far as listening. The address is then
            // given on the command line.
            std::string const server =
                l.klass.empty() ? "L { class Logger }"
                                : "srv { class " + l.klass + "\n" + l.key + " " + a.text + "\n" + l.other_keys + " }";
            std::vector<std::string> options;
            if (l.klass.empty())
                options = {"--monitor", a.text};
            Tessaline job(dir, "stream { main {\nsrc { class FakeSDI }\n" + server + "\n} }\n", options, "job");
            ASSERT_EQ(job.wait(time_bound(10s)), 1) << job.err();
            auto const errors = error_lines(job.err());
            // Further ERROR lines may follow here, so their number is not checked; the first has
            // to be the listener's own.
            ASSERT_FALSE(errors.empty()) << job.err();
            EXPECT_NE(errors[0].find(l.who + ": cannot listen on " + a.text + ": " + a.reason), std::string::npos)
                << job.err();
        }
}

TEST(ConfigErrors, UnknownKeysAreWarnedOnceEachAndTheJobRuns) {
    TempDir dir;
    MonitoredJob monitored(dir,
                           "stream { main {\nA { class Logger\ncolour red\ncolour blue\ntag a }\n"
                           "B { class Logger\nshape round }\n} }\n");
    auto& job = monitored.job();
    // The module with this key stands last in the configuration. Its warning is awaited before the
    // signal, and the counts are taken after the program has ended, when the log can no longer
    // grow.
    ASSERT_TRUE(job.logged("unknown key shape in module B")) << job.err();
    job.signal(SIGTERM);
    ASSERT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(count(job.err(), "unknown key colour in module A"), 1u) << job.err();
    // Two in all, one for "colour", though it is given twice, and one for "shape". A warning about
    // "tag", a key that Logger takes, would make it three.
    EXPECT_EQ(count(job.err(), "unknown key"), 2u) << job.err();
}

namespace {

// A short clip with video and audio, as MPEG-TS or MP4, made by the ffmpeg program.
fs::path make_clip(TempDir const& dir, std::string const& name) {
    // ffmpeg chooses the container by the extension of the name, so "clip.ts" and "whole.mp4" need
    // no other option. The clip lasts one second, with ten pictures.
    auto const path = dir / name;
    auto const log = output_of(
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
        "-f lavfi -i sine=duration=1 -c:v libx264 -c:a aac -shortest " +
        path.string());
    // Success is judged by the file being there; what ffmpeg printed goes into the exception, so a
    // missing encoder, say, can be read from the failed test.
    if (!fs::exists(path))
        throw std::runtime_error("ffmpeg: " + log);
    return path;
}

// The MP4 with its index ("moov") cut off: what a recording stopped mid-way leaves.
fs::path without_index(TempDir const& dir) {
    // An MP4 box begins with four bytes of size, followed by its four-letter type, so the box
    // starts 4 bytes before the name. With "moov" found at 5004 the first 5000 bytes are kept.
    // ffmpeg writes the index after the media data unless told otherwise, so the sound and
    // pictures stay in the file.
    auto const mp4 = read_file(make_clip(dir, "whole.mp4"));
    auto const moov = mp4.find("moov");
    // A position below 4 leaves no room for the size field, and the unsigned subtraction would
    // wrap around and keep the whole file.
    if (moov == std::string::npos || moov < 4)
        throw std::runtime_error("no index in the MP4");
    return dir.write("noindex.mp4", mp4.substr(0, moov - 4));
}

// The muxer's watchdog stops the job check_s seconds after it starts, and fails it when
// no output was opened by then.
std::string copy_job(fs::path const& input, std::string const& output, int check_s = 1) {
    // The default of 1 s suits jobs that are meant to fail: the check ends them soon if nothing
    // else does. A job that should succeed passes a longer time.
    return "stream { main {\nin { class SimpleDemuxer\nuri \"" + input.string() + "\" }\nmux { class AVMuxer\nuri \"" +
           output + "\"\nformat mpegts\ncheck_context " + std::to_string(check_s) + " }\n} }\n";
}

}  // namespace

TEST(JobFailures, AnInputThatCannotBeOpenedFailsTheJob) {
    TempDir dir;
    // The noise is the same in every run. It starts with 13, 151 and repeats after 251 bytes,
    // without a repeated value in between. Two bytes 188 apart, the length of an MPEG-TS packet,
    // thus always differ, and no run of sync bytes can be found in it.
    std::string noise(5000, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 7919 + 13) % 251);
    // An input without a byte, one with bytes of no format, and one whose format is recognisable
    // but whose index is gone.
    fs::path const inputs[] = {dir.write("empty.ts", ""), dir.write("noise.ts", noise), without_index(dir)};
    for (auto const& input : inputs) {
        // The path is the same for all inputs and must not exist after any of them, so a file left
        // by one job would show at once.
        auto const output = dir / "out.ts";
        Tessaline job(dir, copy_job(input, output.string()), {}, "job");
        auto const status = job.wait();
        // The status is checked for being there before it is read. Any non-zero value will do,
        // unlike the configuration errors, which must end with 1.
        ASSERT_TRUE(status) << input;
        EXPECT_NE(*status, 0) << input << '\n' << job.err();
        auto const errors = error_lines(job.err());
        ASSERT_FALSE(errors.empty()) << input;
        // The last ERROR line is the one that has to name the input. The reason after the colon is
        // left open, as it differs between the three.
        EXPECT_NE(errors.back().find("Job failed: input " + input.string() + ": "), std::string::npos) << errors.back();
        EXPECT_FALSE(fs::exists(output)) << input;
    }
}

TEST(JobFailures, AnOutputThatCannotBeCreatedFailsTheJob) {
    TempDir dir;
    // The directory "missing" is not created, so the output cannot be opened, while the input is a
    // good clip: the failure can come from the output alone.
    Tessaline job(dir, copy_job(make_clip(dir, "clip.ts"), (dir / "missing" / "out.ts").string()), {}, "job");
    auto const status = job.wait();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0) << job.err();
    auto const errors = error_lines(job.err());
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find("Job failed: output " + (dir / "missing" / "out.ts").string() + ": "),
              std::string::npos)
        << errors.back();
}

TEST(JobFailures, AJobThatRanToItsEndExitsZero) {
    TempDir dir;
    auto const output = dir / "out.ts";
    // Eight seconds instead of one give the copy time to open its output before the watchdog
    // looks, also on a slow machine.
    Tessaline job(dir, copy_job(make_clip(dir, "clip.ts"), output.string(), 8), {}, "job");
    ASSERT_EQ(job.wait(), 0) << job.err();
    EXPECT_EQ(job.err().find("Job failed"), std::string::npos) << job.err();
    // file_size throws when there is no file, so this fails for a missing output as well as for an
    // empty one.
    EXPECT_GT(fs::file_size(output), 0u);
}

// A misspelt key: the job runs, and its WARNING lists the keys the class takes (as the
// module reference does) and the nearest of them.
TEST(ConfigErrors, AnUnknownKeyIsWarnedWithTheKeysOfItsClassAndTheNearest) {
    TempDir dir;
    MonitoredJob monitored(dir,
                           "stream { main {\nsrc { class FakeSDI\nwidht 640\nnchan 2 }\n"
                           "L { class Logger2\nqueue_byte 100000 }\n} }\n");
    auto& job = monitored.job();
    // As the last misspelt key of the configuration, it is the one to wait for before the job is
    // stopped.
    ASSERT_TRUE(job.logged("unknown key queue_byte in module L")) << job.err();
    job.signal(SIGTERM);
    ASSERT_EQ(job.wait(), 0) << job.err();
    // The list comes from the documented keys of the class, so a key added there needs no change
    // here. Each key is followed by ", ", which lets "queue_bytes" be put straight after the last
    // one in the expected lines.
    std::string fakesdi_keys;
    for (auto key : fa::documented_keys(fa::create_FakeSDI)->keys)
        fakesdi_keys += std::string(key) + ", ";
    // The third text is made a std::string by hand because all elements of a braced list in a
    // range-for must have one type. A key that differs in case alone, "nchan" for "nChan", is
    // unknown too, and is answered with the right spelling.
    for (auto const& line : {
             "unknown key widht in module src (keys of FakeSDI: " + fakesdi_keys +
                 "queue_bytes; did you mean \"width\"?)",
             "unknown key nchan in module src (keys of FakeSDI: " + fakesdi_keys +
                 "queue_bytes; did you mean \"nChan\"?)",
             std::string("unknown key queue_byte in module L (keys of Logger: tag, queue_bytes; did you mean "
                         "\"queue_bytes\"?)"),
         })
        EXPECT_EQ(count(job.err(), line), 1u) << line << "\n" << job.err();
}
