/*
 * Runs a saver that handles announced segments: it passes each announcement on, appends a line to
 * fragments.map and points a "current" link at the segment. The tests build their input with
 * written(), which puts a segment file on disk and returns the matching message, and their saver
 * with make_saver(), whose text sets where the map goes. Most tests call handler() directly and
 * check the disk as soon as it returns. The HTTP test feeds a filter harness instead and has to
 * wait for the results.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_write_step.hpp"
#include "hls_test_helpers.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/fragmentsmapsaver.hpp"
#include "utility/except.hpp"

using namespace tessaline_test;

namespace {

// A segment file below root/stream, announced as written.
boost::intrusive_ptr<cmd::SegmentWritten> written(fs::path const& root, std::string const& stream,
                                                  std::string const& filename, int64_t segtime_ms = 1000,
                                                  std::string const& iv = "0x00000000000000000000000000000007",
                                                  std::string const& keyuri = "") {
    // The file has to exist, because the saver calls stat on the segment and throws when it is
    // gone.
    write_text(root / stream / filename, "segment");
    boost::intrusive_ptr<cmd::SegmentWritten> w(new cmd::SegmentWritten);
    w->_segtime_ms = segtime_ms;
    w->_segdur_ms = 4000;
    w->_stream_id = stream;
    w->_root = root;
    w->_filename = filename;
    w->_iv = iv;
    w->_keyuri = keyuri;
    return w;
}

// With empty info the map goes into the segment's own stream folder; "fragmap <dir>" sends the
// lines of all streams to one map in that directory.
boost::shared_ptr<tl::FragmentsMapSaver> make_saver(std::string const& info = "") {
    return boost::dynamic_pointer_cast<tl::FragmentsMapSaver>(make_module(fa::create_FragmentsMapSaver, info));
}

// Gives the target as stored in the link, and an empty string for a missing path or a plain file,
// where read_symlink would throw. A missing link thus shows up as a failed comparison.
std::string link_of(fs::path const& link) {
    return fs::is_symlink(link) ? fs::read_symlink(link).string() : std::string();
}

}  // namespace

TEST(FragmentsMapSaver, EachSegmentIsPassedOnListedAndLinked) {
    ScratchDir dir;
    auto saver = make_saver();
    Emitted emitted;
    emitted.connect_to(*saver);
    auto first = written(dir.path, "hd", "0000/00/01/1000.ts", 1000);
    auto second = written(dir.path, "hd", "0000/00/05/5000.ts", 5000, "", "https://keys.example/k");
    saver->handler(first.get());
    saver->handler(second.get());
    EXPECT_EQ(emitted.messages().size(), 2u);
    std::string const base = (dir.path / "hd").string();
    // A line holds start time, duration, path, IV and key URI. The default IV, sixteen bytes
    // ending in 07, is listed as 7 and an empty one as 0. An empty key URI still leaves the space
    // before the newline.
    EXPECT_EQ(read_file((dir.path / "hd" / "fragments.map").string()),
              "1000 4000 " + base + "/0000/00/01/1000.ts 7 \n" + "5000 4000 " + base +
                  "/0000/00/05/5000.ts 0 https://keys.example/k\n");
    EXPECT_EQ(link_of(dir.path / "hd" / "current.ts"), base + "/0000/00/05/5000.ts");
    // An append sets the map aside under a name like this one for a moment, so none may remain
    // afterwards.
    EXPECT_FALSE(fs::exists(dir.path / "hd" / "5000.map"));
}

// A line a full, read-only or failing disk refuses is lost, not the job: the map keeps
// its whole lines, and the next line goes in.
TEST(FragmentsMapSaver, ALineTheDiskRefusesIsLostAndTheMapStaysWhole) {
    ScratchDir dir;
    auto saver = make_saver("fragmap " + (dir.path / "maps").string());
    LogCapture log;
    saver->handler(written(dir.path, "hd", "1.ts", 1).get());
    std::string const kept = read_file((dir.path / "maps/fragments.map").string());
    // Each error costs one line, which gives the count of 3 in the log message checked at the end.
    for (int const err : {ENOSPC, EDQUOT, EIO}) {
        // Only writes below maps are refused, so written() can still create 2.ts under hd. The
        // refusal ends with each pass of the loop, so the append of 3.ts goes through.
        FailingWrites const refused = FailingWrites::below(dir.path / "maps", err);
        EXPECT_NO_THROW(saver->handler(written(dir.path, "hd", "2.ts", 2).get()));
    }
    EXPECT_EQ(read_file((dir.path / "maps/fragments.map").string()), kept);
    EXPECT_TRUE(log.contains("fragments.map line lost: cannot write " + (dir.path / "maps/fragments.map").string()));
    saver->handler(written(dir.path, "hd", "3.ts", 3).get());
    EXPECT_EQ(read_file((dir.path / "maps/fragments.map").string()),
              kept + "3 4000 " + (dir.path / "hd/3.ts").string() + " 7 \n");
    EXPECT_TRUE(log.contains("writing again after 3 fragments.map lines lost"));
}

TEST(FragmentsMapSaver, TheLinkIsNamedByTheFileType) {
    ScratchDir dir;
    auto saver = make_saver();
    struct Case {
        char const* file;
        char const* link;
    };
    // Only the last extension counts, and case matters: 5.TS and 6.ts.part get a link without
    // extension. The last three cases share that link, so each one also needs the previous target
    // to be replaced.
    Case const cases[] = {{"1.aac", "current.aac"}, {"2.vtt", "current.vtt"}, {"3.ts", "current.ts"},
                          {"4.mp4", "current"},     {"5.TS", "current"},      {"6.ts.part", "current"}};
    for (auto const& c : cases) {
        saver->handler(written(dir.path, "r", c.file).get());
        EXPECT_EQ(link_of(dir.path / "r" / c.link), (dir.path / "r" / c.file).string()) << c.file;
    }
}

TEST(FragmentsMapSaver, ACommonRootGathersTheMapsOfEveryRendition) {
    ScratchDir dir;
    auto saver = make_saver("fragmap " + (dir.path / "maps").string());
    saver->handler(written(dir.path / "out", "hd", "10.ts", 10).get());
    saver->handler(written(dir.path / "out", "audio", "10.aac", 10).get());
    // A negative start time handled last shows that both the map and the link follow the order of
    // handling, not the segment times: -20 is listed after 10 and takes over current.ts.
    saver->handler(written(dir.path / "out", "hd", "-20.ts", -20).get());
    std::string const out = (dir.path / "out").string();
    EXPECT_EQ(read_file((dir.path / "maps" / "fragments.map").string()), "10 4000 " + out + "/hd/10.ts 7 \n" +
                                                                             "10 4000 " + out + "/audio/10.aac 7 \n" +
                                                                             "-20 4000 " + out + "/hd/-20.ts 7 \n");
    EXPECT_FALSE(fs::exists(dir.path / "out" / "hd" / "fragments.map"));
    EXPECT_EQ(link_of(dir.path / "out" / "hd" / "current.ts"), out + "/hd/-20.ts");
    EXPECT_EQ(link_of(dir.path / "out" / "audio" / "current.aac"), out + "/audio/10.aac");
}

TEST(FragmentsMapSaver, TheMapDirectoryBelongsToTheSegmentsOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving files away needs root";
    ScratchDir dir;
    auto saver = make_saver("fragmap " + (dir.path / "maps" / "deep").string());
    auto seg = written(dir.path, "hd", "1.ts");
    // The owner must be changed before handler() runs, since the new directory takes its owner and
    // group from the segment file.
    ASSERT_EQ(::chown((dir.path / "hd" / "1.ts").c_str(), 1234, 5678), 0);
    saver->handler(seg.get());
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "maps" / "deep").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    ASSERT_EQ(::stat((dir.path / "maps" / "deep" / "fragments.map").c_str(), &st), 0);
    // Only the directory is given away; the map itself stays with the user the process runs as.
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(FragmentsMapSaver, AMissingSegmentIsPassedOnThenAnError) {
    ScratchDir dir;
    auto saver = make_saver();
    Emitted emitted;
    emitted.connect_to(*saver);
    auto seg = written(dir.path, "hd", "1.ts");
    fs::remove(dir.path / "hd" / "1.ts");
    try {
        saver->handler(seg.get());
        FAIL() << "no error";
    } catch (utility::OSError const& e) {
        EXPECT_NE(std::string(e.what()).find("stat(" + (dir.path / "hd" / "1.ts").string() + ")"), std::string::npos)
            << e.what();
    }
    // The announcement goes out before the stat that throws, so it is counted although handler()
    // failed, while no map was started.
    EXPECT_EQ(emitted.messages().size(), 1u);
    EXPECT_FALSE(fs::exists(dir.path / "hd" / "fragments.map"));
}

TEST(FragmentsMapSaver, TheRootIsReadAndChangedOverHttp) {
    ScratchDir dir;
    ActiveJob job("cached_config " + (dir.path / "cached.info").string() +
                  "\nstream { main { fm { class FragmentsMapSaver } } }");
    job.module("fm", "FragmentsMapSaver");
    FilterHarness<tl::FragmentsMapSaver> h;
    // The name must match the "fm" in both the request paths and the job's configuration.
    h.filter->set_name("fm");
    HttpProbe probe([&](boost::shared_ptr<utility::http::Server> const& s) { h.filter->on_http(s); });

    std::string const maps = (dir.path / "maps").string();
    std::string answer = probe.request("GET", "/module/fm/set?fragmap=" + maps);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
    h.feed(written(dir.path / "out", "hd", "1.ts"));
    ASSERT_TRUE(h.emitted.wait_for(1));
    // The message is passed on before its line is written, so having received it does not yet mean
    // that the map exists.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir.path / "maps" / "fragments.map"); }));
    answer = probe.request("GET", "/module/fm/set");
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + maps)) << answer;

    // A root set over HTTP is also stored in the job's cached configuration, under the module's
    // path.
    boost::property_tree::ptree back;
    boost::property_tree::read_info((dir.path / "cached.info").string(), back);
    EXPECT_EQ(back.get<std::string>("stream.main.fm.fragmap"), maps);

    write_text(dir.path / "plain", "a file");
    // Refused are an empty value, a relative path, "..", "." and doubled slashes, and a directory
    // below a plain file, which cannot be created.
    for (std::string const& bad : {std::string(), std::string("relative/maps"), std::string("/a/../b"),
                                   std::string("/a/./b"), std::string("/a//b"), (dir.path / "plain/maps").string()}) {
        answer = probe.request("GET", "/module/fm/set?fragmap=" + bad);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad << ": " << answer;
    }
    // After all the refusals the root set first is still in force.
    answer = probe.request("GET", "/module/fm/set");
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + maps)) << answer;
    answer = probe.request("GET", "/module/fm/fragmap?set=/x");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
    EXPECT_NE(answer.find("X-Tessaline-Module: fm"), std::string::npos) << answer;
}
