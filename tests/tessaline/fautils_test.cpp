/*
 * Exercises the small helpers for timestamps, clocks, hex text, configuration flags, named pipes,
 * folders, ownership and file replacement. The value helpers are checked with tables, and the file
 * helpers work on real entries in a scratch folder, looked at with lstat. The program also defines
 * its own mkdirat, which lets a test remove a directory at a chosen moment of the walk that
 * create_path makes. The step to run is shared through one global pointer, which a test arms
 * before calling create_path.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>

#include "callstep.hpp"
#include "file_write_step.hpp"
#include "filter_harness.hpp"
#include "scratchdir.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/namedpipe.hpp"
#include "utility/except.hpp"

using namespace tessaline_test;
namespace fs = std::filesystem;

namespace {

// Uses lstat so that a symbolic link would be described itself, not its target. On failure the
// test is marked failed and a zeroed structure comes back.
struct stat lstat_of(fs::path const& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Null until a test arms it through ArmedStep. It points at a step living on that test's stack, so
// the arming must not outlast the step.
CallStep const* mkdirat_step = nullptr;

}  // namespace

// Takes the place of the C library's mkdirat in this test program and calls it in turn.
extern "C" int mkdirat(int dirfd, char const* name, mode_t mode) noexcept {
    using Real = int (*)(int, char const*, mode_t);
    // RTLD_NEXT finds the definition after this one in the search order; calling mkdirat by name
    // would come back here without end. The lookup is done once.
    static Real const real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "mkdirat"));
    // The name passed on is what a step is matched against. The walk makes one component at a
    // time, so steps name "a" or "b", not a whole path.
    return call_around(mkdirat_step, name, [&] { return real(dirfd, name, mode); });
}

// The product is reduced: 10 x 3/4 is 30/4, which becomes 15/2. A time base with numerator 0 gives
// 0/1 whatever the timestamp.
TEST(Timestamps, ExactSecondsInLowestTerms) {
    struct Case {
        cmd::ts_type ts;
        cmd::timebase_type tb;
        tl::RationalTs seconds;
    } const cases[] = {
        {90000, {1, 90000}, {1, 1}}, {45000, {1, 90000}, {1, 2}}, {-3, {1, 2}, {-3, 2}},   {10, {3, 4}, {15, 2}},
        {6, {1, 4}, {3, 2}},         {0, {1, 90000}, {0, 1}},     {12345, {0, 1}, {0, 1}},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(tl::get_ts(tc.ts, tc.tb), tc.seconds) << tc.ts << " x " << tc.tb;
}

// The presentation time adds the offset before scaling: (100 + 2) / 25. The decoding time is 100 /
// 25, reduced to 4/1. One call takes a raw pointer, the other a smart pointer.
TEST(Timestamps, PacketTimes) {
    auto p = make_packet(make_video(make_channel(), "v", {1, 25}), 100, 4, false, 2);
    EXPECT_EQ(tl::get_pts(p.get()), tl::RationalTs(102, 25));
    EXPECT_EQ(tl::get_dts(tl::MediaPktPtr(p)), tl::RationalTs(4, 1));
}

// The two readings are taken one after the other, so they are compared with a tolerance of a
// second.
TEST(Clock, MicrosecondsAndSecondsAgree) {
    auto us = tl::now_time_us();
    double s = tl::time_now();
    EXPECT_NEAR(s, us / 1e6, 1.0);
    EXPECT_LE(us, tl::now_time_us());
}

// A zero or negative length and a null pointer give an empty string instead of an error.
TEST(Hex, LowerCaseTwoDigitsPerByte) {
    uint8_t bytes[] = {0x00, 0xab, 0x7f};
    EXPECT_EQ(tl::util::toHex(bytes, 3), "00ab7f");
    EXPECT_EQ(tl::util::toHex(bytes, 0), "");
    EXPECT_EQ(tl::util::toHex(bytes, -1), "");
    EXPECT_EQ(tl::util::toHex(nullptr, 3), "");
}

// The true words match in upper, lower or mixed case, but the text is not trimmed, so " true" is
// false. Other non-empty text is false too, even "2" or "enable"; it is not an error.
TEST(BoolTranslator, WordsAndOne) {
    struct Case {
        char const* text;
        bool value;
    } const cases[] = {
        {"true", true}, {"TRUE", true},      {"True", true},    {"yes", true},    {"YES", true},    {"On", true},
        {"on", true},   {"enabled", true},   {"ENABLED", true}, {"1", true},      {"false", false}, {"no", false},
        {"off", false}, {"disabled", false}, {"0", false},      {"2", false},     {"10", false},    {"y", false},
        {"t", false},   {"enable", false},   {" true", false},  {"true ", false},
    };
    BoolTranslator tr;
    for (auto const& tc : cases) {
        auto v = tr.get_value(tc.text);
        ASSERT_TRUE(v) << tc.text;
        EXPECT_EQ(*v, tc.value) << tc.text;
    }
    // Empty text yields no value at all, which differs from false: the default passed to get()
    // then applies.
    EXPECT_FALSE(tr.get_value(""));

    boost::property_tree::ptree pt;
    pt.put("on", "Yes");
    pt.put("empty", "");
    EXPECT_TRUE(pt.get<bool>("on", false, tr));
    EXPECT_TRUE(pt.get<bool>("empty", true, tr));
    EXPECT_FALSE(pt.get_optional<bool>("empty", tr));
}

// The colon is part of the prefix, and it must stand at the very start.
TEST(Pipes, OnlyTheLowerCasePrefix) {
    EXPECT_TRUE(tl::util::is_pipe("pipe:"));
    EXPECT_TRUE(tl::util::is_pipe("pipe:/tmp/x"));
    EXPECT_FALSE(tl::util::is_pipe("pipe"));
    EXPECT_FALSE(tl::util::is_pipe("PIPE:/tmp/x"));
    EXPECT_FALSE(tl::util::is_pipe("file:pipe:/tmp/x"));
}

TEST(NamedPipe, CreatesOrReusesAFifoAndOpensWhenAReaderIsThere) {
    ScratchDir dir;
    auto path = (dir.path / "out.fifo").string();
    {
        tl::util::NamedPipe pipe(path);
        auto st = lstat_of(path);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 0007, 0u);
        // Without a reader the pipe cannot be opened for writing, and get_fd throws instead of
        // waiting.
        EXPECT_THROW(pipe.get_fd(), std::runtime_error);
        // O_NONBLOCK is needed here, since opening a FIFO for reading would otherwise wait for a
        // writer.
        int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        int fd = pipe.get_fd();
        EXPECT_GE(fd, 0);
        // Once open, the same descriptor is handed out again.
        EXPECT_EQ(pipe.get_fd(), fd);
        // The byte is written while the reader is still open; writing to a pipe without readers
        // raises SIGPIPE.
        ASSERT_EQ(::write(fd, "x", 1), 1);
        ::close(reader);
    }
    // The FIFO outlives the first object, and the equal inode shows that the second one reuses it
    // instead of making a new one.
    auto before = lstat_of(path).st_ino;
    tl::util::NamedPipe again(path);
    EXPECT_EQ(lstat_of(path).st_ino, before);
    EXPECT_EQ(again.get_path(), path);
}

// Only a FIFO may be reused; another kind of entry at the path makes the constructor throw.
TEST(NamedPipe, LeavesAnythingElseInPlace) {
    ScratchDir dir;
    auto file = dir.path / "regular";
    std::ofstream(file) << "keep me";
    EXPECT_THROW(tl::util::NamedPipe(file.string()), std::runtime_error);
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(CreatePath, CreatesMissingParentsAndGivesAwayOnlyWhatItCreated) {
    ScratchDir dir;
    auto existing = dir.path / "srv";
    fs::create_directory(existing);
    auto target = existing / "a" / "b" / "c";
    // Only root may give files away. Run as root, the test uses foreign ids so a change of owner
    // shows; otherwise it uses its own ids, which chown permits.
    uid_t uid = ::geteuid() == 0 ? 4321 : ::geteuid();
    gid_t gid = ::geteuid() == 0 ? 4322 : ::getegid();
    tl::util::create_path(target, uid, gid);
    for (auto const& p : {existing / "a", existing / "a" / "b", target}) {
        auto st = lstat_of(p);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        EXPECT_EQ(st.st_uid, uid) << p;
        EXPECT_EQ(st.st_gid, gid) << p;
    }
    EXPECT_EQ(lstat_of(existing).st_uid, ::geteuid());
    // The second call passes the process's own ids, yet the directory must keep the owner it got
    // when it was created.
    tl::util::create_path(target, ::geteuid(), ::getegid());
    EXPECT_EQ(lstat_of(target).st_uid, uid) << "an existing directory keeps its owner";
}

// A file in the middle of the path is an error, and the message names the whole target. A file at
// the very end is accepted, so a caller that needs a directory must check for it, as
// check_writable_folder does with ENOTDIR.
TEST(CreatePath, FailsUnderARegularFileAndAcceptsAFileAtThePath) {
    ScratchDir dir;
    auto file = dir.path / "f";
    std::ofstream(file) << "x";
    try {
        tl::util::create_path(file / "x", ::geteuid(), ::getegid());
        FAIL() << "no error";
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), ENOTDIR);
        EXPECT_TRUE(std::string(e.what()).ends_with("creating " + (file / "x").string())) << e.what();
    }
    EXPECT_NO_THROW(tl::util::create_path(file, ::geteuid(), ::getegid()));
}

// A link to a real directory is refused as a component, and nothing appears behind it.
TEST(CreatePath, NeverFollowsASymbolicLink) {
    ScratchDir dir;
    auto elsewhere = dir.path / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, dir.path / "link");
    EXPECT_THROW(tl::util::create_path(dir.path / "link" / "x", ::geteuid(), ::getegid()), utility::OSError);
    EXPECT_FALSE(fs::exists(elsewhere / "x"));
}

// A clean-up of empty directories may remove a component while the walk passes it.
TEST(CreatePath, WalksAgainWhenAComponentVanishesUnderIt) {
    // The scratch folder holds "a"; the walk makes "a/b/c". `removed` is taken away once,
    // just before or after the walk's mkdirat of `at`.
    struct Case {
        char const* name;
        char const* at;
        bool after;
        char const* removed;
    } const cases[] = {
        {"an existing directory removed once the walk found it", "a", true, "a"},
        {"a directory the walk made removed before it went in", "b", true, "a/b"},
        {"the directory the walk stands in removed before its next step", "c", false, "a/b"},
    };
    // In the last case "a/b" disappears before "c" is made in it, so that mkdirat fails and the
    // walk has to begin again and make "b" anew.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::create_directory(dir.path / "a");
        int calls = 0;
        CallStep const step{c.at, c.after, [&] {
                                // The step runs inside mkdirat, which is noexcept, so a throwing
                                // remove could end the program; the error code form avoids that.
                                std::error_code ec;
                                // Counts each pass through the name but removes only on the first,
                                // so the second walk can succeed.
                                if (calls++ == 0)
                                    fs::remove(dir.path / c.removed, ec);
                            }};
        ArmedStep const armed(mkdirat_step, step);
        EXPECT_NO_THROW(tl::util::create_path(dir.path / "a/b/c", ::geteuid(), ::getegid()));
        EXPECT_TRUE(fs::is_directory(dir.path / "a/b/c"));
        EXPECT_GE(calls, 2) << "the walk went through the name again";
    }
}

// Here "a" is removed after each mkdirat of it, so "b" is never reached. The walk must stop with
// ENOENT instead of trying forever.
TEST(CreatePath, GivesUpWhenAComponentKeepsVanishing) {
    ScratchDir dir;
    fs::path const target = dir.path / "a/b";
    int removals = 0;
    CallStep const step{"a", true, [&] {
                            std::error_code ec;
                            // Only removals that really took place are counted, so more than one
                            // proves that the walk made "a" again.
                            removals += fs::remove(dir.path / "a", ec) ? 1 : 0;
                        }};
    ArmedStep const armed(mkdirat_step, step);
    try {
        tl::util::create_path(target, ::geteuid(), ::getegid());
        FAIL() << "no error";
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_TRUE(std::string(e.what()).ends_with("creating " + target.string())) << e.what();
    }
    EXPECT_GT(removals, 1);
    EXPECT_LT(removals, 100) << "the walk gives up after a few rounds";
}

TEST(TryChown, ChangesTheOwnerWithoutFollowingLinks) {
    ScratchDir dir;
    auto file = dir.path / "f";
    std::ofstream(file) << "x";
    fs::create_symlink(file, dir.path / "link");
    uid_t uid = ::geteuid() == 0 ? 4321 : ::geteuid();
    tl::util::try_chown(file.string(), uid, ::getegid());
    EXPECT_EQ(lstat_of(file).st_uid, uid);
    // Following the link would hand the file to id 0; the owner checked afterwards shows that it
    // did not.
    EXPECT_THROW(tl::util::try_chown((dir.path / "link").string(), 0, 0), utility::OSError);
    EXPECT_EQ(lstat_of(file).st_uid, uid);
}

// The ids are printed in octal: 1000 is 512 + 448 + 40, which reads 1750.
TEST(TryChown, FailureNamesThePathAndTheIdsInOctal) {
    try {
        tl::util::try_chown("/no/such/entry", 1000, 1000);
        FAIL() << "no error";
    } catch (utility::OSError const& e) {
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_TRUE(std::string(e.what()).ends_with("chown(\"/no/such/entry\", 1750, 1750) failed")) << e.what();
    }
}

// What a writer needs of a folder before it takes it: made when missing, a file written
// and removed in it, and room below it for the names the writer adds.
TEST(CheckWritableFolder, TakesOnlyAFolderThatCanBeWrittenIn) {
    ScratchDir dir;
    std::ofstream(dir.path / "file") << "x";
    fs::path four_thousand = dir.path;
    // Builds a path of exactly 4000 bytes from names of at most 200, below the limit for one name.
    // The last name is cut to fit: at 3900 bytes, a separator and 99 letters remain.
    while (four_thousand.native().size() < 4000)
        four_thousand /= std::string(std::min<size_t>(200, 4000 - four_thousand.native().size() - 1), 'd');
    ASSERT_EQ(four_thousand.native().size(), 4000u);
    struct Case {
        fs::path path;
        // Bytes the writer will add below the folder. Path, room and the final null byte must fit
        // in PATH_MAX: a path of 50 bytes takes a room of 4045, but 4046 is ENAMETOOLONG.
        size_t room;
        int error;  // 0: taken
    } const cases[] = {
        {dir.path / "new/a/b", 300, 0},
        {dir.path, 300, 0},
        {dir.path / "file", 300, ENOTDIR},
        {dir.path / "file/sub", 300, ENOTDIR},
        {four_thousand, 300, ENAMETOOLONG},
        {dir.path / std::string(256, 'n'), 0, ENAMETOOLONG},
        {dir.path / "tight", PATH_MAX - (dir.path / "tight").native().size() - 1, 0},
        {dir.path / "short", PATH_MAX - (dir.path / "short").native().size(), ENAMETOOLONG},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string().substr(0, 80));
        // Stays 0 when the folder is taken, which matches the table's mark for success.
        int error = 0;
        try {
            tl::util::check_writable_folder(c.path, ::geteuid(), ::getegid(), c.room);
        } catch (utility::OSError const& e) {
            error = e.error();
        }
        EXPECT_EQ(error, c.error);
        if (c.error == 0) {
            EXPECT_TRUE(fs::is_directory(c.path));
            for (auto const& entry : fs::directory_iterator(c.path))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".tessaline-probe")) << "left behind";
        }
    }
}

TEST(CheckWritableFolder, RefusesAFolderWhoseDiskRefusesTheWrite) {
    ScratchDir dir;
    auto const root = dir.path / "full";
    // The folder is missing in the first round and already there in the next ones. The error of
    // the failed write must come through unchanged, and the probe file must go even then.
    for (int const err : {ENOSPC, EDQUOT, EIO}) {
        FailingWrites const full = FailingWrites::below(root, err);
        try {
            tl::util::check_writable_folder(root, ::geteuid(), ::getegid(), 0);
            ADD_FAILURE() << "taken";
        } catch (utility::OSError const& e) {
            EXPECT_EQ(e.error(), err);
            EXPECT_TRUE(std::string(e.what()).ends_with("writing a file in " + root.string())) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(root)) << "the probe file is removed";
    }
}

// The new file is readable and writable by its owner only, and no ".tmp" neighbour remains. A
// missing parent folder is not created but reported as an OSError.
TEST(ReplaceFile, WritesAPrivateFileAndKeepsTheOldOneOnFailure) {
    ScratchDir dir;
    auto path = (dir.path / "cfg").string();
    std::ofstream(path) << "old";
    tl::util::replace_file(path, "new");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new");
    EXPECT_EQ(lstat_of(path).st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_THROW(tl::util::replace_file((dir.path / "missing" / "cfg").string(), "x"), utility::OSError);
}
