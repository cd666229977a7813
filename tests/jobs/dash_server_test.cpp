// Whole jobs with a DashServer module: curl against its own port and its monitor path.
#include <algorithm>
#include <csignal>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "job_helpers.hpp"

using namespace job_test;

namespace {

// The timeline lists three segments, as r="2" repeats the first one twice, each 360000 / 90000 = 4
// s long and numbered from 41. The constants below and several tests compare against this text
// byte for byte, so a change to its timing needs the matching change in timeline_free.
std::string const manifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<MPD type=\"dynamic\" availabilityStartTime=\"2020-01-01T00:00:00Z\" minimumUpdatePeriod=\"PT5S\">\n"
    "  <Period id=\"0\">\n"
    "    <AdaptationSet contentType=\"video\">\n"
    "      <SegmentTemplate timescale=\"90000\" media=\"v/seg_$Number$.m4s\" startNumber=\"41\">\n"
    "        <SegmentTimeline>\n"
    "          <S t=\"0\" d=\"360000\" r=\"2\"/>\n"
    "        </SegmentTimeline>\n"
    "      </SegmentTemplate>\n"
    "    </AdaptationSet>\n"
    "  </Period>\n"
    "</MPD>\n";

// What a timeline-free answer for the manifest above holds with 4 s segments and a delay of 10 s.
std::string const timeline_free =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<MPD type=\"dynamic\" availabilityStartTime=\"2020-01-01T00:00:10Z\" minimumUpdatePeriod=\"PT5S\">\n"
    "  <Period id=\"0\">\n"
    "    <AdaptationSet contentType=\"video\">\n"
    "      <SegmentTemplate timescale=\"90000\" media=\"v/seg_$Number$.m4s\" startNumber=\"1\" duration=\"360000\"/>\n"
    "    </AdaptationSet>\n"
    "  </Period>\n"
    "</MPD>\n";

// Repeats the alphabet over n characters, so that a slice taken at a wrong offset differs from the
// expected one: byte 900 is 'q' (900 % 26 = 16) and byte 995 is 'h' (995 % 26 = 7). A shift by a
// multiple of 26 would not show.
std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Has to stay above file_cases, as does manifest: namespace-scope objects of one source file are
// initialised in the order of their definitions, and the table copies from both.
std::string const segment = bytes(1000);

// Every name below a folder, symbolic links not followed, but curl's own files.
std::vector<std::string> tree(fs::path const& dir) {
    std::vector<std::string> names;
    // The default options list a link to a folder as a name but do not enter it, so root/link
    // appears while the files behind it are counted only under outside.
    for (auto const& e : fs::recursive_directory_iterator(dir))
        if (!e.path().filename().string().starts_with("curl-"))
            names.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no fixed order; sorting lets two snapshots be compared with a plain
    // ==.
    std::sort(names.begin(), names.end());
    return names;
}

// A job whose DashServer "D" serves dir/root on its own port and below /module/D/ on the
// graph monitor.
class DashServerJob : public ::testing::Test {
protected:
    // Lays out the whole folder before any job runs. The names matter: the files with "_a_" in
    // them are expected to be answered with audio content types, the other mp4 and m4s files with
    // video ones.
    DashServerJob() : _root(_dir / "root"), _port(unused_port()) {
        fs::create_directories(_root / "v");
        fs::create_directories(_dir / "outside");
        write_file(_root / "live.mpd", manifest);
        write_file(_root / "master.m3u8", "#EXTM3U\n");
        write_file(_root / "v/init.mp4", "init");
        write_file(_root / "v/init_a_.mp4", "audio init");
        write_file(_root / "v/seg_1.m4s", segment);
        write_file(_root / "v/seg_a_1.m4s", "audio");
        write_file(_root / "other.bin", "other");
        write_file(_dir / "outside/secret.m4s", "secret");
        write_file(_dir / "outside.mpd", manifest);
        // Two links with opposite expectations: this one leads out of the root and its content
        // must be refused, while current.m4s below points to a file inside the root and must be
        // served.
        fs::create_directory_symlink(_dir / "outside", _root / "link");
        fs::create_symlink("v/seg_1.m4s", _root / "current.m4s");
    }

    // Puts params, one setting per line, inside the block of D, and returns once the module's own
    // port gives an answer of any status. The probe may well be a 404, as with url_offset 1, where
    // its single element is skipped. Tests call this before own() or monitor(); the latter
    // dereferences _job, which is empty until then.
    void start(std::string const& params = "") {
        _job.emplace(_dir,
                     "stream {\n main {\n  D {\n   class DashServer\n   rootdir " + _root.string() +
                         "\n   ip 127.0.0.1:" + std::to_string(_port) + "\n" + params +
                         "\n  }\n  L { class Logger }\n }\n}\n",
                     std::vector<std::string>{"--log", "dashsrv=VERBOSE", "--log", "http=INFO"});
        ASSERT_TRUE(_job->job().until([&] { return own("/other.bin").status != 0; })) << _job->job().err();
    }

    // curl normally resolves "/../" and "/./" itself before sending; --path-as-is hands the path
    // over unchanged, without which the refused paths would never reach the server as written. A
    // status of 0 means no answer came, which start() relies on while it waits.
    Answer own(std::string const& path, std::vector<std::string> extra = {}) const {
        extra.insert(extra.begin(), "--path-as-is");
        return fetch(_dir, "http://127.0.0.1:" + std::to_string(_port) + path, extra);
    }
    Answer monitor(std::string const& path, std::vector<std::string> extra = {}) const {
        // The same option as for the own port, so that both ways in are given identical paths.
        extra.insert(extra.begin(), "--path-as-is");
        return _job->fetch("module/D" + path, extra);
    }

    // Declared first because _root is built from it, and destroyed last, so the job in _job is
    // gone before its folder is.
    TempDir _dir;
    fs::path _root;
    int _port;
    // Empty until start(), because the configuration depends on parameters that each test chooses.
    std::optional<MonitoredJob> _job;
};

// One request and the answer expected on both ports. A content_type or content_range of nullopt
// demands that the header be absent; it does not mean that the header goes unchecked.
struct FileCase {
    char const* path;
    // Either empty or an option followed by its value: expect_file_answer reads curl[1] for its
    // trace whenever the list is not empty.
    std::vector<std::string> curl;
    int status;
    char const* reason;
    std::optional<std::string> content_type;
    std::optional<std::string> content_range;
    std::string body;
};

// The range rows work on a file of 1000 bytes. "-100" is the last hundred, 900 to 999; "990-1000"
// is cut at 999; "-2000" exceeds the file and gives all of it, still as a 206. "1000-" starts past
// the last byte and "-0" asks for nothing, so both give 416. Several ranges, a reversed one and a
// hexadecimal one are ignored, and the whole file comes with 200. The log counts in the first test
// are derived from these rows, so a new row needs no other change there.
std::vector<FileCase> const file_cases = {
    {"/live.mpd", {}, 200, "OK", "application/dash+xml", std::nullopt, manifest},
    {"/master.m3u8", {}, 200, "OK", "application/vnd.apple.mpegURL", std::nullopt, "#EXTM3U\n"},
    {"/v/init.mp4", {}, 200, "OK", "video/mp4", std::nullopt, "init"},
    {"/v/init_a_.mp4", {}, 200, "OK", "audio/mp4", std::nullopt, "audio init"},
    {"/v/seg_1.m4s", {}, 200, "OK", "video/iso.segment", std::nullopt, segment},
    {"/v/seg_a_1.m4s", {}, 200, "OK", "audio/iso.segment", std::nullopt, "audio"},
    {"/other.bin", {}, 200, "OK", std::nullopt, std::nullopt, "other"},
    {"/current.m4s", {}, 200, "OK", "video/iso.segment", std::nullopt, segment},
    {"/gone.mpd", {}, 503, "Service Unavailable", "text/plain", std::nullopt, "The manifest is not written yet\n"},
    {"/gone.m3u8", {}, 503, "Service Unavailable", "text/plain", std::nullopt, "The manifest is not written yet\n"},
    {"/v/gone.m4s", {}, 404, "Not found", "text/plain", std::nullopt, "No such file in the DASH folder\n"},
    {"/v", {}, 404, "Not found", "text/plain", std::nullopt, "No such file in the DASH folder\n"},
    {"/v/seg_1.m4s", {"-r", "0-99"}, 206, "Partial", "video/iso.segment", "bytes 0-99/1000", segment.substr(0, 100)},
    {"/v/seg_1.m4s", {"-r", "-100"}, 206, "Partial", "video/iso.segment", "bytes 900-999/1000", segment.substr(900)},
    {"/v/seg_1.m4s", {"-r", "995-"}, 206, "Partial", "video/iso.segment", "bytes 995-999/1000", segment.substr(995)},
    {"/live.mpd",
     {"-r", "1-4"},
     206,
     "Partial",
     "application/dash+xml",
     "bytes 1-4/" + std::to_string(manifest.size()),
     manifest.substr(1, 4)},
    {"/v/seg_1.m4s",
     {"-r", "990-1000"},
     206,
     "Partial",
     "video/iso.segment",
     "bytes 990-999/1000",
     segment.substr(990)},
    {"/v/seg_1.m4s", {"-r", "-2000"}, 206, "Partial", "video/iso.segment", "bytes 0-999/1000", segment},
    {"/v/seg_1.m4s", {"-r", "1000-"}, 416, "Not satisfiable", "video/iso.segment", "bytes */1000", ""},
    {"/v/seg_1.m4s", {"-r", "-0"}, 416, "Not satisfiable", "video/iso.segment", "bytes */1000", ""},
    {"/v/seg_1.m4s", {"-r", "0-1,5-6"}, 200, "OK", "video/iso.segment", std::nullopt, segment},
    {"/v/seg_1.m4s", {"-r", "5-3"}, 200, "OK", "video/iso.segment", std::nullopt, segment},
    {"/v/seg_1.m4s", {"-H", "Range: bytes=0x10-20"}, 200, "OK", "video/iso.segment", std::nullopt, segment},
};

// Paths that would lead out of the root, or around its checks.
std::vector<std::string> const refused_paths = {
    "/../outside.mpd",  "/v/../../outside.mpd", "/%2e%2e/outside.mpd", "/v/..%2f..%2foutside.mpd",
    "/./live.mpd",      "/v/%2e/seg_1.m4s",     "/link/secret.m4s",    "/%2e%2e/outside/secret.m4s",
    "/live.mpd%00.m4s", "/v%2fseg_1.m4s",
};

// The lines of a log that hold piece.
void expect_file_answer(FileCase const& tc, Answer const& a, std::string const& where) {
    SCOPED_TRACE(where + " " + tc.path + (tc.curl.empty() ? "" : " " + tc.curl[1]));
    ASSERT_EQ(a.curl_status, 0);
    EXPECT_EQ(a.status, tc.status);
    // With the line end included, the reason has to close the status line; a longer phrase that
    // merely begins with it does not match.
    EXPECT_NE(a.headers.find(std::to_string(tc.status) + " " + tc.reason + "\r\n"), std::string::npos) << a.headers;
    EXPECT_EQ(a.header("Content-Type"), tc.content_type);
    EXPECT_EQ(a.header("Content-Range"), tc.content_range);
    EXPECT_EQ(a.body, tc.body);
    // Content-Length must be that of the part sent, not of the file: 100 for the range "-100",
    // where Content-Range carries the total of 1000.
    if (tc.status == 200 || tc.status == 206) {
        EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "Range");
        EXPECT_EQ(a.header("Content-Length"), std::to_string(tc.body.size()));
    }
    if (tc.status == 200) {
        EXPECT_EQ(a.header("Cache-Control"), "no-cache, no_cache");
        EXPECT_EQ(a.header("Pragma"), "no-cache");
        // A missing Date becomes an empty string here and fails the expectation instead of
        // throwing.
        EXPECT_TRUE(a.header("Date").value_or("").ends_with(" GMT")) << a.headers;
        EXPECT_EQ(a.header("Last-Modified"), a.header("Date"));
    }
}

}  // namespace

// Each row is requested twice, once on the own port and once through the monitor, which is where
// the factor of 2 in the expected log counts comes from.
TEST_F(DashServerJob, FilesOnItsOwnPortAndBelowItsModulePath) {
    start();
    for (auto const& tc : file_cases) {
        expect_file_answer(tc, own(tc.path, tc.curl), "own port");
        expect_file_answer(tc, monitor(tc.path, tc.curl), "monitor");
    }
    // Routine: a player asks for them in the normal course.
    for (char const* missing : {"Not found: gone.mpd", "Not found: v"}) {
        auto const said = lines_with(_job->job().err(), missing);
        // Without this check an empty result would let the loop below pass with nothing examined.
        EXPECT_FALSE(said.empty()) << missing;
        for (auto const& line : said)
            EXPECT_NE(line.find("[dashsrv] [VERBOSE] "), std::string::npos) << line;
    }
    // The offset and length of the range "-100" on the 1000-byte file: 1000 - 100 = 900, then 100
    // bytes.
    EXPECT_NE(_job->job().err().find("sendfile(" + (_root / "v/seg_1.m4s").string() + ", 900, 100)"),
              std::string::npos);

    // A ranged answer is routine, logged as a whole one is; so are a manifest not written
    // yet and a segment gone; a refused range is not. Like answers within a second are
    // told once with their count when the second is over, or when the job ends: the job is
    // stopped first, and a counted line stands for as many answers as it says.
    auto const answers = [&](int status) {
        // The six rows with status 206, for example, make 12 expected answers over the two ports.
        return 2 *
               std::count_if(file_cases.begin(), file_cases.end(), [&](auto const& c) { return c.status == status; });
    };
    _job->job().signal(SIGTERM);
    EXPECT_EQ(_job->job().wait(), 0) << _job->job().err();
    std::string const log = _job->job().err();
    // Matches only at the end of a line and captures the count. A line ending in "(3 times in the
    // last second)" adds 3 to told; a line without such an ending adds 1.
    static std::regex const counted(R"( \(([0-9]+) times in the last second\)$)");
    for (auto const& [line, status, level] : {std::tuple{" 206 Partial GET ", 206, "INFO"},
                                              {" 503 Service Unavailable GET ", 503, "INFO"},
                                              {" 404 Not found GET ", 404, "INFO"},
                                              {" 416 Not satisfiable GET ", 416, "WARNING"}}) {
        SCOPED_TRACE(line);
        auto logged = lines_with(log, line);
        // Not the graph monitor's own 404 to the probe that waits for it to answer.
        std::erase_if(logged, [](std::string const& l) { return l.find(" GET / ") != std::string::npos; });
        long told = 0;
        for (auto const& l : logged) {
            std::smatch m;
            told += std::regex_search(l, m, counted) ? std::stol(m[1]) : 1;
        }
        EXPECT_EQ(told, answers(status)) << log;
        // The level is checked on each remaining line, so one answer logged at another level fails
        // even when the total is right.
        for (auto const& l : logged)
            EXPECT_NE(l.find(std::string("[http] [") + level + "] "), std::string::npos) << l;
    }
}

TEST_F(DashServerJob, HeadAnswersWithoutBody) {
    start();
    auto const a = own("/v/seg_1.m4s", {"-I"});
    EXPECT_EQ(a.status, 200);
    // The length is that of the file, as a GET would report it, although no byte of it is sent.
    EXPECT_EQ(a.header("Content-Length"), "1000");
    // curl prints the headers as its output; nothing of the file follows them.
    EXPECT_EQ(a.body, a.headers);
}

TEST_F(DashServerJob, OtherMethodsOnItsOwnPortAreRefused) {
    start();
    for (char const* method : {"POST", "PUT", "DELETE"}) {
        // -X replaces only the method name, and -d gives the request a one-byte body. The path
        // names an existing file, so the refusal can only come from the method.
        auto const a = own("/live.mpd", {"-X", method, "-d", "x"});
        EXPECT_EQ(a.status, 403) << method;
        EXPECT_NE(a.headers.find("403 Bad request\r\n"), std::string::npos) << a.headers;
        EXPECT_EQ(a.body, "Only GET and HEAD are answered\n") << method;
    }
}

TEST_F(DashServerJob, CrossDomainPolicyOnBothPortsWhateverTheUrlOffset) {
    start("url_offset 1");
    std::string const policy =
        "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>";
    // The second request goes to the monitor's top level, not below /module/D/, hence the direct
    // fetch in place of monitor(). With an offset of 1 the only element of this path would be
    // skipped if the offset applied to it.
    for (auto const& a : {own("/crossdomain.xml"), _job->fetch("crossdomain.xml")}) {
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.headers.find("200 Ok\r\n"), std::string::npos) << a.headers;
        EXPECT_EQ(a.header("Content-Type"), "text/xml");
        EXPECT_EQ(a.body, policy);
    }
}

TEST_F(DashServerJob, UrlOffsetSkipsLeadingElements) {
    start("url_offset 1");
    // The offset drops "x" and leaves v/init.mp4. The last request below loses "v" instead and
    // looks for init.mp4 directly in the root, where there is none.
    EXPECT_EQ(own("/x/v/init.mp4").body, "init");
    EXPECT_EQ(monitor("/x/v/init.mp4").body, "init");
    EXPECT_EQ(own("/v/init.mp4").status, 404);
}

TEST_F(DashServerJob, PathsLeavingTheRootAreRefusedAndChangeNothing) {
    start("no_timeline 1");
    // Taken of the whole test folder, not only the root: with no_timeline on, answering for
    // outside.mpd could leave a rewritten variant next to it, and that is what the comparison at
    // the end would reveal.
    auto const before = tree(_dir.path());
    for (auto const& path : refused_paths) {
        for (auto const& a : {own(path), monitor(path)}) {
            EXPECT_EQ(a.status, 404) << path;
            // The text differs from the one for a file that is merely absent, so this tells a
            // refused path from one that was accepted and not found.
            EXPECT_EQ(a.body, "Not a file of the DASH folder: the path leaves it or names no file in it\n") << path;
        }
    }
    EXPECT_EQ(tree(_dir.path()), before);
    EXPECT_NE(_job->job().err().find("Refused path: "), std::string::npos);
}

TEST_F(DashServerJob, TimelineFreeManifests) {
    // These values produce timeline_free: 4 s at a timescale of 90000 is duration="360000", and
    // the delay moves the start from 00:00:00Z to 00:00:10Z.
    start("no_timeline 1\nsegment_duration 4\npresentation_delay 10");
    for (auto const& a : {own("/live.mpd"), monitor("/live.mpd")}) {
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), "application/dash+xml");
        EXPECT_EQ(a.body, timeline_free);
    }
    // The rewrite is stored beside its source under the suffix _no_tl, and the packager's own file
    // must stay untouched.
    EXPECT_EQ(read_file(_root / "live_no_tl.mpd"), timeline_free);
    EXPECT_EQ(read_file(_root / "live.mpd"), manifest);
    EXPECT_NE(_job->job().err().find("file name: " + (_root / "live_no_tl.mpd").string()), std::string::npos);

    // The packager's next manifest: the start time stays the first shifted one.
    std::string next = manifest;
    // 20 is the length of the timestamp, so the replacement keeps the rest of the manifest as it
    // was.
    next.replace(next.find("2020-01-01T00:00:00Z"), 20, "2020-02-02T00:00:00Z");
    write_file(_root / "live.mpd", next);
    EXPECT_EQ(own("/live.mpd").body, timeline_free);

    auto const missing = own("/gone.mpd");
    EXPECT_EQ(missing.status, 503);
    // A request for a manifest that does not exist must not create a variant of it.
    EXPECT_FALSE(fs::exists(_root / "gone_no_tl.mpd"));
    // Only the manifest and its variant, no temporary file.
    auto names = tree(_root);
    // Searching for ".mpd" anywhere in the name, not just at its end, also catches a leftover with
    // something appended to it.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto const& n) { return n.find(".mpd") != n.npos; }), 2);
}

TEST_F(DashServerJob, ManifestsAsStoredWithoutTheRewrite) {
    // The delay alone changes nothing: without no_timeline the stored bytes are served and no
    // variant is written.
    start("presentation_delay 10");
    EXPECT_EQ(own("/live.mpd").body, manifest);
    EXPECT_FALSE(fs::exists(_root / "live_no_tl.mpd"));
}

TEST(DashServerAddress, ATakenAddressEndsTheJob) {
    TempDir dir;
    // This socket occupies the address for as long as the job runs, so it is closed only after the
    // last expectation.
    int const taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    // The bind above asked for port 0, which lets the system choose; this reads back the port it
    // chose, in network byte order, for the job's configuration.
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    Tessaline job(dir, "stream {\n main {\n  D {\n   class DashServer\n   rootdir " + dir.path().string() +
                           "\n   ip 127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) +
                           "\n  }\n  L { class Logger }\n }\n}\n");
    // 98 is EADDRINUSE on Linux: the job ends with the error number of the failed bind as its exit
    // status.
    EXPECT_EQ(job.wait(), 98);
    EXPECT_NE(job.err().find("Address already in use"), std::string::npos) << job.err();
    ::close(taken);
}

// The port a test chooses stays its own from the choice to the job's listening and between
// two runs of the job: a stranger's bind fails (and the system hands out no port that such
// a bind would fail on), yet the job listens on it each time.
TEST(DashServerAddress, APortChosenByTheTestIsTheJobsAloneAcrossRestarts) {
    TempDir dir;
    dir.write("a.m4s", "segment");
    int const port = unused_port();
    // Evaluated afresh at each call: before the first run, and again after each run has ended,
    // when only the test itself can still be holding the port.
    auto const taken_by_a_stranger = [port] { return tessaline_test::loopback_bindable(SOCK_STREAM, port); };
    EXPECT_FALSE(taken_by_a_stranger());
    // Both runs use the same folder and port, so the second has to listen again right after the
    // first has served a connection there.
    for (std::string const run : {"first", "second"}) {
        SCOPED_TRACE(run);
        Tessaline job(dir,
                      "stream {\n main {\n  D {\n   class DashServer\n   rootdir " + dir.path().string() +
                          "\n   ip 127.0.0.1:" + std::to_string(port) + "\n  }\n  L { class Logger }\n }\n}\n",
                      {}, run);
        // Declared outside the lambda so that the answer that ended the wait is still there for
        // the check of its body.
        Answer a;
        ASSERT_TRUE(job.until([&] {
            return (a = fetch(dir, "http://127.0.0.1:" + std::to_string(port) + "/a.m4s")).status != 0;
        })) << job.err();
        EXPECT_EQ(a.body, "segment");
        job.signal(SIGTERM);
        EXPECT_EQ(job.wait(), 0) << job.err();
        EXPECT_FALSE(taken_by_a_stranger());
    }
}
