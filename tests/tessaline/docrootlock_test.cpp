// Taking a docroot: the folder is made, the lock file names this process, the modules of
// one job share a root, and a root another process holds is refused naming its pid.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "scratchdir.hpp"
#include "tessaline/docrootlock.hpp"
#include "tessaline/fdguard.hpp"

namespace fs = std::filesystem;
namespace tl = zq::korvalis::tessaline;

namespace {

std::string read_all(fs::path const& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(DocrootLock, ARootIsMadeAndNamesThisProcessAndItsModulesShareIt) {
    tessaline_test::ScratchDir dir("docrootlock");
    fs::path const root = dir.path / "new/hls";
    tl::DocrootLock::take(root, ::getuid(), ::getgid());
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_EQ(read_all(root / tl::DocrootLock::lock_file), std::to_string(::getpid()) + "\n");
    // Another module of the job, also by another name of the same folder.
    EXPECT_NO_THROW(tl::DocrootLock::take(root, ::getuid(), ::getgid()));
    EXPECT_NO_THROW(tl::DocrootLock::take(dir.path / "new/../new/hls", ::getuid(), ::getgid()));
}

// Without a root the files go below the working directory, which is left alone.
TEST(DocrootLock, AnEmptyRootIsNotTaken) {
    EXPECT_NO_THROW(tl::DocrootLock::take("", ::getuid(), ::getgid()));
    EXPECT_FALSE(fs::exists(tl::DocrootLock::lock_file));
}

TEST(DocrootLock, ARootAnotherJobHoldsIsRefusedNamingItsPid) {
    tessaline_test::ScratchDir dir("docrootlock");
    fs::path const root = dir.path / "hls";
    fs::create_directories(root);
    fs::path const file = root / tl::DocrootLock::lock_file;
    // The other job's lock: a description of its own, which this process's lock cannot share.
    tl::util::FdGuard other(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_GE(other.get(), 0);
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::write(other.get(), "4242\n", 5), 5);
    try {
        tl::DocrootLock::take(root, ::getuid(), ::getgid());
        FAIL() << "a held root was taken";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "docroot " + root.string() + " is in use by another job (pid 4242, lock " +
                                             file.string() + "): stop that job or give this one another docroot");
    }
    EXPECT_EQ(read_all(file), "4242\n");
}
