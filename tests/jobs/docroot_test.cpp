// A live HLS job's docroot as an operator and the disk meet it: roots set over the monitor
// are checked before they are taken, and a docroot on a small file system that fills up
// or is remounted read-only costs segments, never the job.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "small_disk.hpp"
#include "live_ladder.hpp"
#include "media_playlist.hpp"

using namespace job_test;

namespace {

std::string const no_mount =
    "mounting a small file system needs root; the same test with interposed writes runs instead";

// The writes of the tessaline program below root, made to fail through the interposed
// calls of failwrite_shim.c while its flag file holds the error's name: a disk that is
// full or read-only where the test may not mount one.
class InterposedWrites {
public:
    InterposedWrites(fs::path root, fs::path flag) : _root(std::move(root)), _flag(std::move(flag)) {}

    // The job's environment that loads the interposed calls.
    std::vector<std::string> env() const {
        return {std::string("LD_PRELOAD=") + FAILWRITE_SHIM, "FAILWRITE_ROOT=" + _root.string(),
                "FAILWRITE_FLAG=" + _flag.string()};
    }
    // "ENOSPC" or "EROFS" from now on; nothing: writes succeed again.
    void fail_with(std::optional<std::string> const& error) const {
        if (error)
            write_file(_flag, *error);
        else
            fs::remove(_flag);
    }

private:
    fs::path _root;
    fs::path _flag;
};

// How a test makes the docroot's disk full and read-only, and then usable again.
enum class DiskFaults { mounted, interposed };

class FaultyDisk {
public:
    virtual ~FaultyDisk() = default;
    virtual std::vector<std::string> env() const { return {}; }
    virtual void fill() = 0;
    virtual void free() = 0;
    virtual bool set_read_only(bool read_only) = 0;
};

// A small tmpfs on the docroot: filled by a file, remounted read-only.
class MountedDisk : public FaultyDisk {
public:
    explicit MountedDisk(SmallDisk disk) : _disk(std::move(disk)) {}
    void fill() override { _filler = _disk.fill(); }
    void free() override { fs::remove(_filler); }
    bool set_read_only(bool read_only) override { return _disk.remount(read_only); }

private:
    SmallDisk _disk;
    fs::path _filler;
};

class InterposedDisk : public FaultyDisk {
public:
    explicit InterposedDisk(InterposedWrites writes) : _writes(std::move(writes)) {}
    std::vector<std::string> env() const override { return _writes.env(); }
    void fill() override { _writes.fail_with("ENOSPC"); }
    void free() override { _writes.fail_with(std::nullopt); }
    bool set_read_only(bool read_only) override {
        _writes.fail_with(read_only ? std::optional<std::string>("EROFS") : std::nullopt);
        return true;
    }

private:
    InterposedWrites _writes;
};

// The live ladder in 1 s segments, a transport-stream quality "hd" naming the audio group
// "aud", an AAC rendition "aud" of that group and a WebVTT rendition "subs" below root,
// playlists on disk and the HLS server.
std::string live_job(fs::path const& root, fs::path const& cache) {
    return "cached_config " + cache.string() + R"(
stream {
    main {
)" + fakesdi_source(320, 180) +
           R"(
        "@video|sound|text" ""
        slices { class SyncGop }
        "@ts|renditions" ""
        "@disk|served" ""
    }
)" + ladder_blocks() +
           R"(
    text {
        enc_s {
            class SEncoder
            codec webvtt
        }
    }
    ts {
        segments {
            class HlsWriter
            segment_length 1
            audio_group_id aud
            quality {
                id hd
                video enc_v
                audio enc_a
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
    }
    renditions {
        "@aac|vtt" ""
        maps { class FragmentsMapSaver }
    }
    aac {
        AACWriter#aud {
            root )" +
           root.string() + R"(
            stream enc_a
            segment_length 1
            alternative true
            group_id aud
            name English
            language en
        }
    }
    vtt {
        subs {
            class HlsSubSaver
            docroot )" +
           root.string() + R"(
            segment_length 1
            quality {
                stream enc_s
                id subs
            }
        }
    }
    disk {
        playlists {
            class M3U8Maker
            window_ms 60000
        }
    }
    served {
        hls {
            class HlsServer
            ip 127.0.0.1:0
        }
    }
}
)";
}

std::vector<std::string> const renditions{"hd", "aud", "subs"};

// One line of a fragments map.
struct MapLine {
    int64_t time_ms;
    int64_t duration_ms;
    fs::path segment;
};

std::vector<MapLine> map_lines(fs::path const& map) {
    std::vector<MapLine> out;
    std::istringstream in(read_file(map));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        MapLine m;
        std::string path;
        fields >> m.time_ms >> m.duration_ms >> path;
        m.segment = path;
        out.push_back(m);
    }
    return out;
}

// The segment files below a rendition's folder.
std::set<fs::path> segment_files(fs::path const& dir) {
    std::set<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto const ext = it->path().extension();
        if (!it->is_symlink() && it->is_regular_file() && (ext == ".ts" || ext == ".aac" || ext == ".vtt"))
            files.insert(it->path());
    }
    return files;
}

// The log lines holding piece, in order.
// What the warnings of the segment saver counted as lost: a line stands for one, or for
// the N of "(N segments since the last warning)".
int64_t counted_in(std::vector<std::string> const& warnings) {
    static std::regex const since(R"(\((\d+) segments since the last warning\)$)");
    int64_t n = 0;
    for (auto const& line : warnings) {
        std::smatch m;
        n += std::regex_search(line, m, since) ? std::stoll(m.str(1)) : 1;
    }
    return n;
}

// The log's time stamp of a line, in seconds.
int64_t stamp_of(std::string const& line) {
    return std::stoll(line.substr(1, line.find(']') - 1));
}

class DocrootJob : public ::testing::Test {
protected:
    fs::path root() const { return dir / "hls"; }
    fs::path cache() const { return dir / "cache.info"; }

    // The docroot the cached configuration keeps for a module of a block, or nothing.
    std::optional<std::string> cached(std::string const& module, std::string const& key) const {
        if (!fs::exists(cache()))
            return std::nullopt;
        boost::property_tree::ptree tree;
        boost::property_tree::read_info(cache().string(), tree);
        auto const value = tree.get_optional<std::string>("stream." + module + "." + key);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    }

    // The newest segment of the quality's playlist, or nothing.
    std::optional<std::string> newest(std::string const& q) {
        auto const p = numbering.observe()[q];
        return p.uris.empty() ? std::nullopt : std::optional(p.uris.back());
    }

    TempDir dir;
    PlaylistNumbering numbering{root(), renditions};
};

}  // namespace

// Every command that sets a root: a root that cannot be used is refused with 400 and
// the reason, the old one stays in force and in the cached configuration, and the job
// goes on; a usable one is answered 200 and taken.
TEST_F(DocrootJob, RootsSetOverTheMonitorAreCheckedBeforeTheyAreTaken) {
    fs::create_directories(root());
    write_file(dir / "plain", "a regular file");
    fs::path four_thousand = dir.path();
    while (four_thousand.native().size() < 4000)
        four_thousand /= std::string(std::min<size_t>(200, 4000 - four_thousand.native().size() - 1), 'd');
    struct Bad {
        std::string what;
        std::string value;
        std::string reason;
    };
    std::vector<Bad> bad{
        {"below a regular file", (dir / "plain/hls").string(), "Not a directory"},
        {"4000 characters", four_thousand.string(), "File name too long"},
        {"relative", "hls", "not an absolute path"},
    };
    // A read-only file system, mounted or else interposed.
    std::optional<SmallDisk> const read_only = SmallDisk::mount(dir / "ro", "1m", true);
    InterposedWrites const interposed(dir / "ro", dir / "failwrite.flag");
    if (!read_only)
        interposed.fail_with("EROFS");
    bad.push_back({"on a read-only file system", (dir / "ro/hls").string(), "Read-only file system"});

    MonitoredJob job(dir, live_job(root(), cache()), {}, read_only ? std::vector<std::string>{} : interposed.env());
    auto& tessaline = job.job();
    ASSERT_TRUE(tessaline.until([&] { return map_lines(root() / "hd/fragments.map").size() >= 2; }, 90s))
        << tessaline.err();

    // The module, the command and its argument, and the key the configuration keeps.
    struct Command {
        std::string module, path, arg, key;
    };
    std::vector<Command> const commands{
        {"files", "docroot", "set", "docroot"},      {"files", "fragmap", "set", "fragmap"},
        {"AACWriter#aud", "docroot", "set", "root"}, {"subs", "docroot", "set", "docroot"},
        {"maps", "set", "fragmap", "fragmap"},
    };
    auto const block_of = [](std::string const& module) {
        return module == "files"  ? "ts." + module
               : module == "maps" ? "renditions." + module
               : module == "subs" ? "vtt." + module
                                  : "aac." + module;
    };
    auto const url = [](Command const& c, std::string const& value) {
        std::string encoded;
        for (char ch : value)
            encoded += ch == '#' ? std::string("%23") : std::string(1, ch);
        std::string module;
        for (char ch : c.module)
            module += ch == '#' ? std::string("%23") : std::string(1, ch);
        return "module/" + module + "/" + c.path + "?" + c.arg + "=" + encoded;
    };
    for (auto const& c : commands) {
        std::string const before = job.fetch(url(c, "").substr(0, url(c, "").find('?'))).body;
        for (auto const& b : bad) {
            SCOPED_TRACE(c.module + " " + c.path + ", " + b.what);
            auto const answer = job.fetch(url(c, b.value));
            EXPECT_EQ(answer.status, 400) << answer.headers << answer.body;
            EXPECT_NE(answer.body.find(b.reason), std::string::npos) << answer.body;
            EXPECT_EQ(job.fetch(url(c, "").substr(0, url(c, "").find('?'))).body, before);
            EXPECT_NE(cached(block_of(c.module), c.key), std::optional<std::string>(b.value));
        }
    }
    // A few segments later the job still writes below its first root.
    size_t const lines = map_lines(root() / "hd/fragments.map").size();
    ASSERT_TRUE(tessaline.until([&] { return map_lines(root() / "hd/fragments.map").size() >= lines + 2; }))
        << tessaline.err();
    EXPECT_FALSE(fs::exists(dir / "plain/hls"));

    // A usable root is taken: answered with the old one, kept, and written below.
    fs::path const moved = dir / "moved";
    auto const answer = job.fetch(url(commands[0], moved.string()));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, root().string());
    EXPECT_TRUE(tessaline.until([&] { return !segment_files(moved / "hd").empty(); })) << tessaline.err();
    EXPECT_EQ(cached("ts.files", "docroot"), moved.string());
    EXPECT_EQ(job.fetch("module/files/docroot").body, moved.string());

    tessaline.signal(SIGTERM);
    EXPECT_EQ(tessaline.wait(), 0) << tessaline.err();
}

// The URIs a playlist lists, in order, its tags' URI="..." items included.
std::vector<std::string> listed_uris(std::string const& text) {
    static std::regex const uri_item(R"(URI="([^"]+)\")");
    std::vector<std::string> uris;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::smatch m;
        if (line.starts_with("#EXT-X-MEDIA:") && std::regex_search(line, m, uri_item))
            uris.push_back(m.str(1));
        else if (!line.empty() && line[0] != '#')
            uris.push_back(line);
    }
    return uris;
}

// The groups a master's variant streams name (AUDIO="aud" gives "AUDIO aud"), and the
// groups its renditions are of.
struct MasterGroups {
    std::set<std::string> named;
    std::set<std::string> listed;
};

MasterGroups groups_of(std::string const& master) {
    static std::regex const named(R"re((AUDIO|SUBTITLES)="([^"]+)")re");
    static std::regex const rendition(R"re(TYPE=([A-Z-]+),.*GROUP-ID="([^"]+)")re");
    MasterGroups out;
    std::istringstream in(master);
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#EXT-X-MEDIA:") && std::regex_search(line, m, rendition))
            out.listed.insert(m.str(1) + " " + m.str(2));
        for (std::sregex_iterator g(line.begin(), line.end(), named), end;
             line.starts_with("#EXT-X-STREAM-INF:") && g != end; ++g)
            out.named.insert((*g)[1].str() + " " + (*g)[2].str());
    }
    return out;
}

// What is wrong with a root's HLS as a player finds it: a master that is missing, lists a
// media playlist the root lacks or names a group of renditions it does not list, or a
// media playlist listing a segment that is not where it lists it. Nothing when the root
// is whole.
std::vector<std::string> holes_in(fs::path const& root) {
    std::vector<std::string> holes;
    if (!fs::exists(root / "manifest.m3u8"))
        return {"no master playlist in " + root.string()};
    auto const groups = groups_of(read_file(root / "manifest.m3u8"));
    for (auto const& group : groups.named)
        if (!groups.listed.contains(group))
            holes.push_back("a variant names the group " + group + ", which the master does not list");
    for (auto const& media : listed_uris(read_file(root / "manifest.m3u8"))) {
        fs::path const playlist = root / media;
        if (!fs::exists(playlist)) {
            holes.push_back("the master lists " + media + ", missing");
            continue;
        }
        for (auto const& segment : media_playlist(read_file(playlist)).uris)
            if (!fs::exists(playlist.parent_path() / segment))
                holes.push_back(media + " lists " + segment + ", missing");
    }
    return holes;
}

// The qualities a root's master lists.
std::set<std::string> master_qualities(fs::path const& root) {
    std::set<std::string> qualities;
    for (auto const& uri : listed_uris(read_file(root / "manifest.m3u8")))
        qualities.insert(fs::path(uri).parent_path().string());
    return qualities;
}

// The segments a quality's media playlist below root lists (none without the playlist).
MediaPlaylist playlist_in(fs::path const& root, std::string const& quality) {
    fs::path const file = root / quality / "manifest.m3u8";
    return fs::exists(file) ? media_playlist(read_file(file)) : MediaPlaylist{};
}

// The segment saver and the subtitle writer moved to another root while the job runs,
// each by one of the names its command takes, the audio rendition left in the first:
// both roots stay whole HLS. The new root gets the moved qualities' segments, their media
// playlists and a master listing those, whose variant names no audio group, its audio
// rendition being below the first root; the first root's master lists what it still holds
// and the moved qualities' playlists there end with the segments they had, all present,
// so that a player of either root finds every file a playlist names.
TEST_F(DocrootJob, RootsMovedWhileTheJobRunsKeepBothRootsWhole) {
    MonitoredJob job(dir, live_job(root(), cache()));
    auto& tessaline = job.job();
    ASSERT_TRUE(tessaline.until(
        [&] {
            return fs::exists(root() / "manifest.m3u8") && master_qualities(root()).size() == 3 &&
                   playlist_in(root(), "hd").uris.size() >= 2;
        },
        90s))
        << tessaline.err();
    EXPECT_EQ(groups_of(read_file(root() / "manifest.m3u8")).named,
              (std::set<std::string>{"AUDIO aud", "SUBTITLES subs"}));

    fs::path const moved = dir / "moved";
    auto const files = job.fetch("module/files/docroot?root=" + moved.string());
    EXPECT_EQ(files.status, 200) << files.body;
    EXPECT_EQ(files.body, root().string());
    auto const subs = job.fetch("module/subs/docroot?set=" + moved.string());
    EXPECT_EQ(subs.status, 200) << subs.body;
    EXPECT_EQ(subs.body, root().string());
    EXPECT_EQ(job.fetch("module/files/docroot").body, moved.string());
    EXPECT_EQ(job.fetch("module/subs/docroot").body, moved.string());

    ASSERT_TRUE(tessaline.until(
        [&] {
            return playlist_in(moved, "hd").uris.size() >= 4 && playlist_in(moved, "subs").uris.size() >= 4 &&
                   fs::exists(moved / "manifest.m3u8");
        },
        60s))
        << tessaline.err();
    // A few segments of the rendition left behind after the move, too.
    size_t const audio_then = playlist_in(root(), "aud").uris.size();
    ASSERT_TRUE(tessaline.until([&] { return playlist_in(root(), "aud").uris.size() >= audio_then + 2; }))
        << tessaline.err();

    for (fs::path const& r : {root(), moved}) {
        SCOPED_TRACE(r.string());
        auto const holes = holes_in(r);
        EXPECT_TRUE(holes.empty()) << ::testing::PrintToString(holes);
    }
    EXPECT_EQ(master_qualities(moved), (std::set<std::string>{"hd", "subs"}));
    EXPECT_EQ(groups_of(read_file(moved / "manifest.m3u8")).named, (std::set<std::string>{"SUBTITLES subs"}));
    EXPECT_EQ(master_qualities(root()), (std::set<std::string>{"aud"}));
    for (std::string const q : {"hd", "subs"}) {
        SCOPED_TRACE(q);
        MediaPlaylist const left = playlist_in(root(), q);
        EXPECT_TRUE(left.ended) << read_file(root() / q / "manifest.m3u8");
        EXPECT_FALSE(left.uris.empty());
        EXPECT_FALSE(playlist_in(moved, q).ended);
    }
    EXPECT_EQ(cached("ts.files", "docroot"), moved.string());
    EXPECT_EQ(cached("vtt.subs", "docroot"), moved.string());

    // What players read of both roots: the ended playlist whole, the live ones from their
    // live edge.
    Decoded const ended = decode(dir, (root() / "hd/manifest.m3u8").string());
    EXPECT_EQ(ended.status, 0) << ended.errors;
    EXPECT_GT(ended.of(0), 0u) << ended.errors;
    for (fs::path const& live : {moved / "hd/manifest.m3u8", root() / "aud/manifest.m3u8"}) {
        Decoded const d = decode(dir, live.string(), "1");
        EXPECT_EQ(d.status, 0) << live << ": " << d.errors;
        EXPECT_GT(d.of(0), 0u) << live << ": " << d.errors;
    }

    tessaline.signal(SIGTERM);
    EXPECT_EQ(tessaline.wait(), 0) << tessaline.err();
}

// A second job given the docroot of a running one is refused at its start, naming the
// first job's pid, and so is a move of its root there over the monitor; the first goes
// on alone, and once it has ended its docroot can be taken again.
TEST_F(DocrootJob, ASecondJobOnADocrootIsRefusedNamingTheJobThatHasIt) {
    MonitoredJob first(dir, live_job(root(), cache()));
    auto& one = first.job();
    ASSERT_TRUE(one.until([&] { return map_lines(root() / "hd/fragments.map").size() >= 2; }, 90s)) << one.err();
    std::string const holder = "pid " + std::to_string(one.pid());

    Tessaline second(dir, live_job(root(), dir / "second-cache.info"), {}, "second");
    ASSERT_EQ(second.wait(), 1) << second.err();
    EXPECT_NE(second.err().find("docroot " + root().string() + " is in use by another job (" + holder),
              std::string::npos)
        << second.err();
    EXPECT_EQ(count(second.err(), "[ERROR]"), 1u) << second.err();

    // A job on a root of its own cannot move there either.
    fs::path const other = dir / "other";
    MonitoredJob third(dir, live_job(other, dir / "third-cache.info"));
    auto& three = third.job();
    ASSERT_TRUE(three.until([&] { return map_lines(other / "hd/fragments.map").size() >= 1; }, 90s)) << three.err();
    auto const moved = third.fetch("module/files/docroot?set=" + root().string());
    EXPECT_EQ(moved.status, 400) << moved.body;
    EXPECT_NE(moved.body.find("in use by another job (" + holder), std::string::npos) << moved.body;
    EXPECT_EQ(third.fetch("module/files/docroot").body, other.string());
    three.signal(SIGTERM);
    EXPECT_EQ(three.wait(), 0) << three.err();

    // The first job wrote on, alone.
    size_t const lines = map_lines(root() / "hd/fragments.map").size();
    ASSERT_TRUE(one.until([&] { return map_lines(root() / "hd/fragments.map").size() >= lines + 2; })) << one.err();
    one.signal(SIGTERM);
    EXPECT_EQ(one.wait(), 0) << one.err();

    Tessaline again(dir, live_job(root(), dir / "again-cache.info"), {}, "again");
    EXPECT_TRUE(again.until([&] { return map_lines(root() / "hd/fragments.map").size() >= lines + 4; }, 90s))
        << again.err();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.err();
}

// The docroot on a small file system: filled up, then remounted read-only. Each fault
// costs the segments it refuses: none is left half written on disk, listed in a playlist
// or a fragments map; the playlists number on and mark the gap; the HLS server answers
// all along; the warnings count what was lost; and writing comes back by itself within a
// segment's length once space returns or the file system is writable again.
// The disk is a small file system the test mounts, or, where it may not mount one, the
// job's writes below the docroot are interposed to fail as on such a disk.
class DocrootFault : public DocrootJob, public ::testing::WithParamInterface<DiskFaults> {
protected:
    std::unique_ptr<FaultyDisk> faulty_disk() {
        if (GetParam() == DiskFaults::interposed)
            return std::make_unique<InterposedDisk>(InterposedWrites(root(), dir / "failwrite.flag"));
        std::optional<SmallDisk> disk = SmallDisk::mount(root(), "24m");
        return disk ? std::make_unique<MountedDisk>(std::move(*disk)) : nullptr;
    }
};

TEST_P(DocrootFault, AFullOrReadOnlyDocrootCostsSegmentsNotTheJob) {
    std::unique_ptr<FaultyDisk> const disk = faulty_disk();
    if (!disk)
        GTEST_SKIP() << no_mount;
    MonitoredJob job(dir, live_job(root(), cache()), {}, disk->env());
    auto& tessaline = job.job();
    auto const ended = [&] { return !tessaline.running(); };
    auto const served = [&] {
        auto const answer = job.fetch("module/hls/channel/demo/hd.m3u8");
        return answer.status == 200 && answer.body.find("#EXTINF:") != std::string::npos;
    };
    ASSERT_TRUE(tessaline.until(
        [&] {
            auto const now = numbering.observe();
            return now.size() == renditions.size() &&
                   std::all_of(now.begin(), now.end(), [](auto const& p) { return p.second.uris.size() >= 3; });
        },
        90s))
        << tessaline.err();
    ASSERT_TRUE(served());

    // One fault: it starts, lasts until the saver has told of lost segments twice (the
    // first at once, the next a second later with its count), and ends. Space freed by a
    // segment removed half written may let a smaller one through meanwhile.
    auto const outage = [&](std::string const& error, auto&& begin, auto&& end) {
        SCOPED_TRACE(error);
        std::string const lost_line = "{files} segment lost: cannot write ";
        size_t const told_before = count(tessaline.err(), lost_line);
        begin();
        ASSERT_TRUE(tessaline.until([&] {
            numbering.observe();
            return count(tessaline.err(), lost_line) >= told_before + 2;
        })) << tessaline.err();
        EXPECT_NE(tessaline.err().rfind(error), std::string::npos);
        EXPECT_TRUE(served()) << "the HLS server answers during the fault";
        auto const last_before = newest("hd");
        end();
        auto const freed = Clock::now();
        ASSERT_TRUE(tessaline.until([&] { return newest("hd") != last_before; }, time_bound(10s))) << tessaline.err();
        // The first segment after the fault comes within a segment's length of its end:
        // the margin is for a loaded machine.
        EXPECT_LT(Clock::now() - freed, time_bound(1s + 3s));
        EXPECT_TRUE(served());
    };
    outage(
        "error=28(No space left on device)", [&] { disk->fill(); }, [&] { disk->free(); });
    outage(
        "error=30(Read-only file system)", [&] { ASSERT_TRUE(disk->set_read_only(true)); },
        [&] { ASSERT_TRUE(disk->set_read_only(false)); });
    ASSERT_FALSE(ended()) << tessaline.err();
    ASSERT_FALSE(HasFailure()) << tessaline.err();

    tessaline.signal(SIGTERM);
    EXPECT_EQ(tessaline.wait(), 0) << tessaline.err();
    std::string const log = tessaline.err();

    for (auto const& q : renditions) {
        SCOPED_TRACE(q);
        fs::path const folder = root() / q;
        // Every file on disk is a whole segment the map lists, and every listed one is there.
        std::set<fs::path> listed;
        for (auto const& line : map_lines(folder / "fragments.map"))
            listed.insert(line.segment);
        EXPECT_EQ(segment_files(folder), listed);
        for (auto const& uri : media_playlist(read_file(folder / "manifest.m3u8")).uris)
            EXPECT_TRUE(listed.contains(folder / uri)) << uri;
        EXPECT_FALSE(fs::exists(folder / "tmp.m3u8"));
    }
    // The gaps in the map are the segments the warnings counted. The segment after each
    // is marked as a discontinuity, and only such a one; the lost segments took no number.
    auto const lines = map_lines(root() / "hd/fragments.map");
    auto const playlist = media_playlist(read_file(root() / "hd/manifest.m3u8"));
    std::set<std::string> marked;
    for (size_t i : playlist.after_discontinuity)
        marked.insert(playlist.uris.at(i));
    int64_t gaps = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        int64_t const lost =
            std::lround(static_cast<double>(lines[i].time_ms - lines[i - 1].time_ms - lines[i - 1].duration_ms) /
                        static_cast<double>(lines[i - 1].duration_ms));
        gaps += lost;
        std::string const uri = lines[i].segment.lexically_relative(root() / "hd").string();
        std::string const previous = lines[i - 1].segment.lexically_relative(root() / "hd").string();
        if (std::find(playlist.uris.begin(), playlist.uris.end(), previous) != playlist.uris.end()) {
            EXPECT_EQ(marked.contains(uri), lost > 0) << uri;
        }
        auto const number = numbering.number_of("hd", uri);
        auto const number_before = numbering.number_of("hd", previous);
        if (number && number_before) {
            EXPECT_EQ(*number, *number_before + 1) << uri;
        }
    }
    auto const warnings = lines_with(log, "{files} segment lost: cannot write ");
    EXPECT_GE(gaps, 4);
    // Those lost in the last second before writing works again are counted only in the
    // total that comes then.
    EXPECT_LE(counted_in(warnings), gaps) << log;
    int64_t resumed = 0;
    static std::regex const again(R"(\{files\} writing again after (\d+) segments? lost)");
    for (auto const& line : lines_with(log, "{files} writing again after")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, again)) << line;
        resumed += std::stoll(m.str(1));
    }
    EXPECT_EQ(resumed, gaps) << log;
    // At most one warning a second (the stamps are whole seconds).
    ASSERT_FALSE(warnings.empty());
    EXPECT_LE(static_cast<int64_t>(warnings.size()), stamp_of(warnings.back()) - stamp_of(warnings.front()) + 2) << log;
    for (char const* writer : {"{AACWriter#aud} segment lost", "{subs} subtitle segment lost"})
        EXPECT_NE(log.find(writer), std::string::npos) << writer;
}

INSTANTIATE_TEST_SUITE_P(DocrootJob, DocrootFault, ::testing::Values(DiskFaults::mounted, DiskFaults::interposed),
                         [](auto const& info) {
                             return std::string(info.param == DiskFaults::mounted ? "Mounted" : "Interposed");
                         });
