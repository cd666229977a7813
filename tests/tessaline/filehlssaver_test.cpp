/*
 * Checks FileHlsSaver, which writes the chunks of an HlsBundle as one .ts file per quality below
 * the docroot, adds a line to that quality's fragments.map, points current.ts at the segment and
 * announces a SegmentWritten. Most tests feed bundles through a harness, wait with settle until
 * they are handled, then compare announcements, files and maps. Disk faults come from global write
 * hooks, which have to be cleared before the next test. The HTTP fixture adds a job and a probe to
 * move the roots while the saver lives; segment names, the factory and the owner look-up are
 * tested on their own.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "file_write_step.hpp"
#include "hls_test_helpers.hpp"
#include "tessaline/filehlssaver.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/fileowner.hpp"
#include "tessaline/segmentname.hpp"
#include "tessaline/modulekeys.hpp"
#include "utility/except.hpp"
#include "utility/http/server.hpp"

using namespace tessaline_test;

namespace {

class FileHlsSaverTest : public ::testing::Test {
protected:
    FileHlsSaverTest()
        : saver((dir.path / "www").string(), (dir.path / "maps").string(), ::getuid(), ::getgid(), false, false) {}

    fs::path www() const { return dir.path / "www"; }
    fs::path maps() const { return dir.path / "maps"; }
    std::string map_of(std::string const& quality) { return read_file(maps() / quality / "fragments.map"); }

    // Feeds the bundles and returns the announcements once all are handled.
    std::vector<boost::intrusive_ptr<cmd::SegmentWritten const>> save(
        std::vector<boost::intrusive_ptr<cmd::HlsBundle>> const& bundles, size_t announced) {
        for (auto const& b : bundles)
            saver.feed(b);
        settle(saver);
        auto written = of_type<cmd::SegmentWritten>(saver.emitted.messages());
        // emitted keeps everything since the harness was made, so announced is a running total and
        // not the number from this call.
        EXPECT_EQ(written.size(), announced);
        return written;
    }

    // Declared before saver, whose constructor uses the path, and so destroyed after it.
    ScratchDir dir;
    FilterHarness<tl::FileHlsSaver> saver;
};

// The folders take the first four digits, the next two and the two after that; the file name keeps
// them all. 1709305205120 gives 1709, 30 and 52, while 12345 has one digit left after 1234 and
// gives 1234/5. 42 has no further level.
TEST(SegmentName, DirectoryLevelsComeFromTheLeadingDigits) {
    struct Case {
        int64_t ms;
        std::string path;
    };
    for (auto const& c : std::vector<Case>{
             {1709305205120, "1709/30/52/1709305205120.ts"},
             {12345678, "1234/56/78/12345678.ts"},
             {1234567, "1234/56/7/1234567.ts"},
             {123456, "1234/56/123456.ts"},
             {12345, "1234/5/12345.ts"},
             {42, "42/42.ts"},
             {0, "0/0.ts"},
         })
        EXPECT_EQ(tl::util::segment_relative_path(c.ms, ".ts").string(), c.path) << c.ms;
    // The time is read as unsigned 64 bits, so -1 becomes 2^64 - 1 and no minus sign gets into a
    // path.
    EXPECT_EQ(tl::util::segment_digits(-1), "18446744073709551615");
}

TEST_F(FileHlsSaverTest, TwoQualitiesGiveTwoFilesAnnouncementsMapsAndLinks) {
    auto video = make_video(make_channel("news"));
    auto written =
        save({make_bundle(1709305205120, 4000, {{"hd", "HD-BYTES", "", ""}, {"sd", "SD", "", ""}}, video)}, 2);
    ASSERT_EQ(written.size(), 2u);
    for (auto const& w : written) {
        std::string const q = w->_stream_id;
        fs::path const file = www() / q / "1709/30/52/1709305205120.ts";
        EXPECT_EQ(read_file(file), q == "hd" ? "HD-BYTES" : "SD");
        EXPECT_EQ(w->_root, www());
        EXPECT_EQ(w->_filename, "1709/30/52/1709305205120.ts");
        EXPECT_EQ(w->_segtime_ms, 1709305205120);
        EXPECT_EQ(w->_segdur_ms, 4000);
        EXPECT_TRUE(w->_stream_inf);
        EXPECT_EQ(w->_video, video);
        ASSERT_TRUE(w->_channel);
        EXPECT_EQ(w->_channel->name(), "news");
        // The link is waited for rather than expected at once, as it may appear after the
        // announcement.
        EXPECT_TRUE(eventually([&] { return fs::is_symlink(www() / q / "current.ts"); }));
        EXPECT_EQ(fs::read_symlink(www() / q / "current.ts"), file);
        // A line is time, duration, path, sequence and key URI; without an IV the sequence is 0,
        // and without a key the line ends in a space.
        EXPECT_EQ(map_of(q), "1709305205120 4000 " + file.string() + " 0 \n");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(
            st.st_mode & 0777, 0664u & ~[] {
                // umask reports the old mask only by setting a new one, so it is put to 0 and back
                // at once. A umask of 022 leaves 0664 & ~022 = 0644 as the expected mode.
                mode_t m = ::umask(0);
                ::umask(m);
                return m;
            }());
    }
}

TEST_F(FileHlsSaverTest, MapLinesCarryDurationPathSequenceAndKeyUri) {
    // 32 hex digits are the 16 bytes of an IV; its value goes into the map as a decimal sequence,
    // 7 here and 0x1a = 26 for the second segment.
    std::string const iv7 = "0x" + std::string(31, '0') + "7";
    save(
        {make_bundle(100000000, 4000, {{"hd", "a", iv7, ""}}),
         make_bundle(100004000, 3960, {{"hd", "b", "0x" + std::string(30, '0') + "1a", "https://keys/k?timestamp=1"}})},
        2);
    fs::path const first = www() / "hd/1000/00/00/100000000.ts";
    fs::path const second = www() / "hd/1000/04/00/100004000.ts";
    EXPECT_TRUE(eventually([&] { return fs::read_symlink(www() / "hd/current.ts") == second; }));
    EXPECT_EQ(map_of("hd"), "100000000 4000 " + first.string() + " 7 \n" + "100004000 3960 " + second.string() +
                                " 26 https://keys/k?timestamp=1\n");
    EXPECT_FALSE(fs::exists(maps() / "hd" / "100004000.map"));
}

// The result is a signed int, so ffffffff in the last eight digits comes out as -1. The 0x prefix
// may be left out, so "1f" is 31, and text without a hex number gives 0.
TEST(FileHlsSaverSequence, ReadsTheIvAsOneHexNumber) {
    struct Case {
        std::string iv;
        int seq;
    };
    for (auto const& c : std::vector<Case>{{"", 0},
                                           {"zz", 0},
                                           {"0x" + std::string(31, '0') + "7", 7},
                                           {"0x" + std::string(24, '0') + "0000000A", 10},
                                           {"0x" + std::string(24, '0') + "ffffffff", -1},
                                           {"1f", 31}})
        EXPECT_EQ(tl::FileHlsSaver::iv_sequence(c.iv), c.seq) << c.iv;
}

// An empty chunk leaves neither a segment folder nor a map folder, and does not hold back the
// other quality of the same bundle.
TEST_F(FileHlsSaverTest, EmptyChunkIsSkippedWithAWarning) {
    LogCapture log;
    auto written = save({make_bundle(1709305205120, 4000, {{"hd", "", "", ""}, {"sd", "SD", "", ""}})}, 1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]->_stream_id, "sd");
    EXPECT_TRUE(log.contains("empty chunk for hd"));
    EXPECT_FALSE(fs::exists(www() / "hd"));
    EXPECT_FALSE(fs::exists(maps() / "hd"));
}

// A docroot removed under the saver, between two bundles or while one is saved (its next
// quality then makes the folder again): the bundles go on being written and one warning
// tells of the segments lost.
TEST(FileHlsSaverRemovedRoot, IsToldOnceAndMadeAgain) {
    enum class Removal { between_bundles, made_again_between_bundles, while_saved };
    for (Removal const removal :
         {Removal::between_bundles, Removal::made_again_between_bundles, Removal::while_saved}) {
        SCOPED_TRACE(removal == Removal::while_saved       ? "while a bundle is saved"
                     : removal == Removal::between_bundles ? "between bundles"
                                                           : "made again between bundles");
        ScratchDir dir;
        auto const www = [&] { return dir.path / "www"; };
        FilterHarness<tl::FileHlsSaver> saver(www().string(), (dir.path / "maps").string(), ::getuid(), ::getgid(),
                                              false, false);
        auto const save = [&](std::vector<boost::intrusive_ptr<cmd::HlsBundle>> const& bundles, size_t announced) {
            for (auto const& b : bundles)
                saver.feed(b);
            settle(saver);
            EXPECT_EQ(of_type<cmd::SegmentWritten>(saver.emitted.messages()).size(), announced);
        };
        LogCapture log;
        int64_t const first = 1709305200000;
        save({make_bundle(first, 4000, {{"hd", "HD", "", ""}})}, 1);
        // The segments of the second bundle; the first of them to be written takes the
        // docroot with it when the removal comes while the bundle is saved.
        auto const second = [&](std::string const& quality) {
            return www() / quality / tl::util::segment_relative_path(first + 4000, ".ts");
        };
        std::string lost;
        std::function<bool(int)> const remove_root = [&](int fd) {
            std::error_code ec;
            fs::path const written = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
            // Writes to other files, such as the maps, are declined and leave the hook armed.
            // Either quality may be written first, so the one that is hit is noted in lost.
            if (written != second("hd") && written != second("sd"))
                return false;
            lost = written == second("hd") ? "hd" : "sd";
            // The file is open at this moment, so the write that follows goes into a file no
            // longer in any folder and reports no error; the saver has to notice the loss in
            // another way.
            fs::remove_all(www());
            return true;
        };
        if (removal == Removal::while_saved) {
            before_file_write = &remove_root;
        } else {
            fs::remove_all(www());
            // A folder made at once under the same name mostly takes the freed inode
            // number, yet holds none of the segments.
            if (removal == Removal::made_again_between_bundles)
                fs::create_directory(www());
        }
        // The 4 counts from the start: 1 + 2 + 1. A segment whose file vanished while it was being
        // saved is among them, since its write did not fail.
        save({make_bundle(first + 4000, 4000, {{"hd", "HD", "", ""}, {"sd", "SD", "", ""}}),
              make_bundle(first + 8000, 4000, {{"hd", "HD", "", ""}})},
             4);
        // Null shows that the hook was used up in the while_saved round; in the other two it was
        // never set. It is cleared in any case, since remove_root dies with this round.
        EXPECT_EQ(before_file_write.load(), nullptr);
        before_file_write = nullptr;
        if (removal == Removal::while_saved) {
            ASSERT_FALSE(lost.empty());
            // The other quality, written after the removal, made the folder again.
            EXPECT_EQ(read_file(second(lost == "hd" ? "sd" : "hd")), lost == "hd" ? "SD" : "HD");
        }
        EXPECT_EQ(read_file(www() / "hd" / tl::util::segment_relative_path(first + 8000, ".ts")), "HD");
        std::string const text = log.text();
        size_t const told = text.find("docroot " + www().string() + " is gone");
        EXPECT_NE(told, std::string::npos) << text;
        // Searching from one past the first find shows that the warning came once.
        EXPECT_EQ(text.find("docroot " + www().string() + " is gone", told + 1), std::string::npos) << text;
    }
}

// A full, read-only or failing disk costs the segments it refuses: none is left on disk,
// announced or mapped, the next one written is announced as a discontinuity, and the
// warnings count what was lost.
TEST(FileHlsSaverDiskFaults, CostTheSegmentsTheyRefuse) {
    for (int const err : {ENOSPC, EDQUOT, EROFS, EIO}) {
        SCOPED_TRACE(std::strerror(err));
        ScratchDir dir;
        auto const www = dir.path / "www";
        FilterHarness<tl::FileHlsSaver> saver(www.string(), (dir.path / "maps").string(), ::getuid(), ::getgid(), false,
                                              false);
        int64_t const first = 1709305200000;
        auto const bundle = [&](int i) { return make_bundle(first + 4000 * i, 4000, {{"hd", "HD-BYTES", "", ""}}); };
        auto const segment = [&](int i) {
            return www / "hd" / tl::util::segment_relative_path(first + 4000 * i, ".ts");
        };
        LogCapture log;
        saver.feed(bundle(0));
        settle(saver);
        {
            // The faults last as long as this object, so settle has to run inside the block;
            // otherwise the bundles might be written after the disk has recovered.
            FailingWrites const refused = FailingWrites::below(www, err);
            saver.feed(bundle(1));
            saver.feed(bundle(2));
            settle(saver);
        }
        saver.feed(bundle(3));
        settle(saver);

        auto const written = of_type<cmd::SegmentWritten>(saver.emitted.messages());
        ASSERT_EQ(written.size(), 2u);
        EXPECT_EQ(written[0]->_segtime_ms, first);
        EXPECT_FALSE(written[0]->_is_discontinuity);
        // Bundles 1 and 2 are refused, so bundle 3 follows bundle 0 directly: its time is first +
        // 3 * 4000 = first + 12000, and of the two announced it alone is marked as a
        // discontinuity.
        EXPECT_EQ(written[1]->_segtime_ms, first + 12000);
        EXPECT_TRUE(written[1]->_is_discontinuity);
        // The refused write had already put half its bytes into the file, so the partial segment
        // must have been removed again.
        EXPECT_FALSE(fs::exists(segment(1)));
        EXPECT_FALSE(fs::exists(segment(2)));
        EXPECT_EQ(read_file(segment(3)), "HD-BYTES");
        EXPECT_EQ(read_file(dir.path / "maps/hd/fragments.map"),
                  std::to_string(first) + " 4000 " + segment(0).string() + " 0 \n" + std::to_string(first + 12000) +
                      " 4000 " + segment(3).string() + " 0 \n");
        EXPECT_TRUE(
            log.contains("segment lost: cannot write " + segment(1).string() + ": error=" + std::to_string(err)));
        // Losses are counted up until a write succeeds, here two.
        EXPECT_TRUE(log.contains("writing again after 2 segments lost"));
    }
}

// A map line the disk refuses is lost, not the segment: the map keeps its whole lines.
TEST(FileHlsSaverDiskFaults, AMapLineRefusedLeavesTheMapWhole) {
    ScratchDir dir;
    auto const maps = dir.path / "maps";
    FilterHarness<tl::FileHlsSaver> saver((dir.path / "www").string(), maps.string(), ::getuid(), ::getgid(), false,
                                          false);
    LogCapture log;
    saver.feed(make_bundle(100000000, 4000, {{"hd", "a", "", ""}}));
    settle(saver);
    std::string const kept = read_file(maps / "hd/fragments.map");
    {
        // Writes fail below the map folder alone, so both segments are still written and
        // announced.
        FailingWrites const full = FailingWrites::below(maps, ENOSPC);
        saver.feed(make_bundle(100004000, 4000, {{"hd", "b", "", ""}}));
        settle(saver);
    }
    EXPECT_EQ(of_type<cmd::SegmentWritten>(saver.emitted.messages()).size(), 2u);
    // The refused write put half a line into the map; being equal to kept means that half was cut
    // off again, so the next line starts on a line of its own.
    EXPECT_EQ(read_file(maps / "hd/fragments.map"), kept);
    EXPECT_TRUE(log.contains("fragments.map line lost: cannot write " + (maps / "hd/fragments.map").string()));
    saver.feed(make_bundle(100008000, 4000, {{"hd", "c", "", ""}}));
    settle(saver);
    std::string const map = read_file(maps / "hd/fragments.map");
    EXPECT_EQ(std::count(map.begin(), map.end(), '\n'), 2);
    EXPECT_TRUE(map.starts_with(kept));
}

// Other write errors still end the job, and leave no partial segment either.
TEST(FileHlsSaverDiskFaults, OtherWriteErrorsStillThrow) {
    ScratchDir dir;
    auto const www = dir.path / "www";
    tl::FileHlsSaver saver(www.string(), (dir.path / "maps").string(), ::getuid(), ::getgid(), false, false);
    auto const bundle = make_bundle(100000000, 4000, {{"hd", "a", "", ""}});
    FailingWrites const refused = FailingWrites::below(www, EFBIG);
    try {
        // Called directly instead of through the harness, so that the exception reaches this test.
        // EFBIG is not among the four errors above that merely cost a segment.
        saver.handler(bundle.get());
        ADD_FAILURE() << "no error";
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), EFBIG);
    }
    EXPECT_FALSE(fs::exists(www / "hd/1000/00/00/100000000.ts"));
}

TEST_F(FileHlsSaverTest, SegmentTimeOfFewDigitsIsWrittenBelowWhatDigitsThereAre) {
    auto written = save({make_bundle(12345, 4000, {{"hd", "x", "", ""}})}, 1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]->_filename, "1234/5/12345.ts");
    EXPECT_EQ(read_file(www() / "hd/1234/5/12345.ts"), "x");
}

TEST(FileHlsSaverLink, CurrentLinkLeadsToTheSegmentBelowARelativeRoot) {
    ScratchDir dir;
    auto const cwd = fs::current_path();
    // The working folder belongs to the whole process, so it is put back at the end, before dir is
    // destroyed.
    fs::current_path(dir.path);
    FilterHarness<tl::FileHlsSaver> saver("www", "www", ::getuid(), ::getgid(), false, false);
    saver.feed(make_bundle(100000000, 4000, {{"hd", "a", "", ""}}));
    settle(saver);
    // A relative link target is resolved from the link's own folder, so "www/hd/1000/..." as a
    // target would be looked for below www/hd/www/hd; reading through the link shows that it leads
    // to the segment.
    EXPECT_EQ(read_file(dir.path / "www/hd/current.ts"), "a");
    EXPECT_EQ(read_file(dir.path / "www/hd/fragments.map"), "100000000 4000 www/hd/1000/00/00/100000000.ts 0 \n");
    fs::current_path(cwd);
}

TEST_F(FileHlsSaverTest, ExistingSegmentFileIsAnError) {
    auto bundle = make_bundle(100000000, 4000, {{"hd", "a", "", ""}});
    saver.filter->handler(bundle.get());
    try {
        // The second call finds the file and fails with EEXIST, and the first content stays in
        // place. Both calls go straight to the handler so that the error can be caught here.
        saver.filter->handler(bundle.get());
        FAIL() << "a second segment of the same time was written";
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), EEXIST);
        EXPECT_NE(std::string(e.what()).find("opening " + (www() / "hd/1000/00/00/100000000.ts").string()),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(www() / "hd/1000/00/00/100000000.ts"), "a");
}

TEST_F(FileHlsSaverTest, CueStateIsCopiedOnlyForACut) {
    auto video = make_video(make_channel());
    boost::intrusive_ptr<cmd::Cue const> cue(new cmd::CutCue(video, 0, true));
    auto cut = make_bundle(100000000, 4000, {{"hd", "a", "", ""}});
    cut->_cut = true;
    cut->_out_of_network = true;
    cut->_cue = cue;
    auto plain = make_bundle(100004000, 4000, {{"hd", "b", "", ""}});
    // The network flag and the cue are set here without _cut and must be dropped, whereas _in_cue,
    // _elapsed, _is_discontinuity and _attributes still go through.
    plain->_out_of_network = true;
    plain->_cue = cue;
    plain->_in_cue = true;
    plain->_elapsed = 4000;
    plain->_is_discontinuity = true;
    plain->_attributes = "NAME=\"hd\"";
    auto written = save({cut, plain}, 2);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(written[0]->_cut);
    EXPECT_TRUE(written[0]->_out_of_network);
    EXPECT_EQ(written[0]->_cue, cue);
    EXPECT_FALSE(written[1]->_cut);
    EXPECT_FALSE(written[1]->_out_of_network);
    EXPECT_FALSE(written[1]->_cue);
    EXPECT_TRUE(written[1]->_in_cue);
    EXPECT_EQ(written[1]->_elapsed, 4000u);
    EXPECT_TRUE(written[1]->_is_discontinuity);
    EXPECT_EQ(written[1]->_attributes, "NAME=\"hd\"");
}

TEST_F(FileHlsSaverTest, StopEndsTheJobAndTimeSyncPasses) {
    boost::intrusive_ptr<cmd::TimeSync const> sync(new cmd::TimeSync(make_channel(), 1, 2, std::nullopt));
    saver.feed(sync);
    saver.feed(new cmd::Stop(make_channel()));
    ASSERT_TRUE(saver.emitted.wait_for(2));
    auto out = saver.emitted.messages();
    // The same TimeSync object is passed on, while the Stop is replaced by a StopAll and is not
    // itself seen downstream.
    EXPECT_EQ(out[0], sync);
    EXPECT_TRUE(dynamic_cast<cmd::StopAll const*>(out[1].get()));
    EXPECT_TRUE(of_type<cmd::Stop>(out).empty());
}

class FileHlsSaverHttp : public FileHlsSaverTest {
protected:
    // cached_config names the file into which a changed root is saved; the job's tree holds the
    // saver under stream.main.saver, the path that saved reads back.
    FileHlsSaverHttp()
        : job("cached_config " + (dir.path / "cached.info").string() +
              "\nstream { main { saver { class FileHlsSaver } } }"),
          probe([this](boost::shared_ptr<utility::http::Server> const& s) { saver.filter->on_http(s); }) {
        job.module("saver", "FileHlsSaver");
        // The requests address the saver by this name, as the part after /module/.
        saver.filter->set_name("saver");
    }

    std::string get(std::string const& target) { return probe.request("GET", target); }
    std::string saved(std::string const& key) {
        // The file does not exist until a change is saved; answering with an empty text lets the
        // tests poll for it.
        if (!fs::exists(dir.path / "cached.info"))
            return "";
        boost::property_tree::ptree back;
        boost::property_tree::read_info((dir.path / "cached.info").string(), back);
        return back.get<std::string>("stream.main.saver." + key, "");
    }

    ActiveJob job;
    HttpProbe probe;
};

TEST_F(FileHlsSaverHttp, DocrootAnswersTheOldRootAndQueuesTheNewOne) {
    std::string const fresh = (dir.path / "fresh").string();
    // The answer to a change carries the root in force until now; the new one is queued, so the
    // test waits for it to be saved before asking again.
    std::string answer = get("/module/saver/docroot?set=" + fresh);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + www().string()));
    EXPECT_TRUE(eventually([&] { return saved("docroot") == fresh; }));
    EXPECT_TRUE(get("/module/saver/docroot").ends_with("\r\n\r\n" + fresh));

    auto written = save({make_bundle(100000000, 4000, {{"hd", "a", "", ""}})}, 1);
    EXPECT_EQ(written.at(0)->_root, fresh);
    EXPECT_EQ(read_file(fs::path(fresh) / "hd/1000/00/00/100000000.ts"), "a");
}

TEST_F(FileHlsSaverHttp, FragmapChangesWhereMapsAreKept) {
    std::string const moved = (dir.path / "moved").string();
    EXPECT_TRUE(get("/module/saver/fragmap?set=" + moved).ends_with("\r\n\r\n" + maps().string()));
    EXPECT_TRUE(eventually([&] { return saved("fragmap") == moved; }));
    // No bundle came before the change, so the first map is already made in the new place.
    save({make_bundle(100000000, 4000, {{"hd", "a", "", ""}})}, 1);
    EXPECT_TRUE(eventually([&] { return fs::exists(fs::path(moved) / "hd/fragments.map"); }));
}

TEST_F(FileHlsSaverHttp, UnsafeOrOtherRequestsChangeNothing) {
    struct Case {
        std::string method, target, status;
    };
    // A plain file where a folder is needed: plain/www and plain/maps cannot be made, which has to
    // be refused with 400 like a relative path, "..", a double slash or an empty value.
    write_text(dir.path / "plain", "a file");
    for (auto const& c : std::vector<Case>{
             {"GET", "/module/saver/docroot?set=" + (dir.path / "plain/www").string(), "HTTP/1.1 400 Bad Request"},
             {"GET", "/module/saver/fragmap?set=" + (dir.path / "plain/maps").string(), "HTTP/1.1 400 Bad Request"},
             {"GET", "/module/saver/docroot?set=relative/dir", "HTTP/1.1 400 Bad Request"},
             {"GET", "/module/saver/docroot?set=/srv/../etc", "HTTP/1.1 400 Bad Request"},
             {"GET", "/module/saver/fragmap?set=/srv//x", "HTTP/1.1 400 Bad Request"},
             {"GET", "/module/saver/docroot?set=", "HTTP/1.1 400 Bad Request"},
             {"POST", "/module/saver/docroot?set=/srv", "HTTP/1.1 404 Not found"},
             {"GET", "/module/saver/docroot/more?set=/srv", "HTTP/1.1 404 Not found"},
             {"GET", "/module/saver/other", "HTTP/1.1 404 Not found"},
         }) {
        std::string const answer = probe.request(c.method, c.target);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status) << c.target;
    }
    EXPECT_TRUE(get("/module/saver/docroot").ends_with("\r\n\r\n" + www().string()));
    // No cached file means that no refused change was saved.
    EXPECT_FALSE(fs::exists(dir.path / "cached.info"));
}

TEST(FileHlsSaverFactory, ReadsRootsOwnerAndPresenceFlags) {
    ScratchDir dir;
    auto build = [](std::string const& info) { return make_module(fa::create_FileHlsSaver, info); };
    // docroot has no default and its lack is a BadKey, while fragmap may be left out.
    EXPECT_THROW(build("fragmap /x"), tl::flowassembler::BadKey);
    EXPECT_THROW(build("docroot /x\nuser no-such-user-here"), std::runtime_error);

    // "localtime" with any value names segments by the wall clock.
    auto saver = build("docroot " + (dir.path / "www").string() + "\nlocaltime false\nnocache 0");
    Emitted emitted;
    emitted.connect_to(*saver);
    // The bundle's time is 42, so a segment time between the clock readings before and after
    // cannot come from the bundle.
    auto const before = tl::now_time_us() / 1000;
    saver->process(make_bundle(42, 4000, {{"hd", "a", "", ""}}));
    ASSERT_TRUE(emitted.wait_for(1));
    auto written = of_type<cmd::SegmentWritten>(emitted.messages());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_GE(written[0]->_segtime_ms, before);
    EXPECT_LE(written[0]->_segtime_ms, tl::now_time_us() / 1000);
    // Without "fragmap" the maps lie beside the segments.
    EXPECT_TRUE(eventually([&] { return fs::exists(dir.path / "www/hd/fragments.map"); }));
}

TEST(FileOwner, UserAndGroupComeFromTheUserDatabase) {
    // No user at all means the one running the process, whereas an empty text is a name that
    // cannot be found. A user alone brings its own group, and "nobody:root" replaces that with
    // group 0.
    auto self = tl::util::lookup_owner(std::nullopt);
    EXPECT_EQ(self.uid, ::getuid());
    EXPECT_EQ(self.gid, ::getgid());
    auto nobody = tl::util::lookup_owner(std::string("nobody"));
    EXPECT_EQ(nobody.uid, 65534u);
    EXPECT_EQ(nobody.gid, 65534u);
    auto with_group = tl::util::lookup_owner(std::string("nobody:root"));
    EXPECT_EQ(with_group.uid, 65534u);
    EXPECT_EQ(with_group.gid, 0u);
    struct Case {
        std::string spec, error;
    };
    for (auto const& c : std::vector<Case>{{"no-such-user-here", "Cannot find user 'no-such-user-here'"},
                                           {"", "Cannot find user ''"},
                                           {"nobody:no-such-group", "Cannot find group 'no-such-group'"}}) {
        try {
            tl::util::lookup_owner(c.spec);
            ADD_FAILURE() << c.spec;
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

}  // namespace
