/*
 * Pins the exact wording of system errors, as thrown in OSError and as printed through Errno, and
 * checks what Stat reads by path, by descriptor and for a link itself. The failure table ties each
 * of these three ways to the system call named in its error text. The expected strings hold Linux
 * error numbers and the C library's untranslated messages.
 */
#include "utility/except.hpp"
#include "utility/system.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

namespace {

using utility::OSError;
using utility::utils::system::Errno;
using utility::utils::system::Stat;

TEST(OSError, TextCarriesNumberSystemTextAndCall) {
    OSError e(2, "open");
    EXPECT_STREQ(e.what(), "errno=2(No such file or directory):open");
    EXPECT_EQ(e.m_errno, 2);
    EXPECT_EQ(e.error(), 2);
    // An empty call text still leaves the colon after the message, while a null one drops the
    // colon too.
    EXPECT_STREQ(OSError(13, std::string()).what(), "errno=13(Permission denied):");
    EXPECT_EQ(OSError::mkerrstr(2, nullptr), "errno=2(No such file or directory)");
}

TEST(Errno, PrintsNumberAndText) {
    std::ostringstream os;
    os << Errno(EPIPE);
    EXPECT_EQ(os.str(), "error=32(Broken pipe)");
}

TEST(Stat, ReadsStatusOfPathsAndDescriptors) {
    auto dir = std::filesystem::temp_directory_path() / ("stat_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto file = (dir / "f").string();
    // The umask cuts this mode: 022 leaves 0640 whole, but 077 would make it 0600 and the
    // comparison below would fail.
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "12345", 5), 5);
    auto link = (dir / "l").string();
    std::filesystem::create_symlink(file, link);

    EXPECT_EQ(Stat(file).size(), 5);
    EXPECT_EQ(Stat(fd).size(), 5);
    EXPECT_EQ(Stat(file).mode() & 0777, 0640u);
    EXPECT_TRUE(S_ISREG(Stat(link).mode()));
    EXPECT_TRUE(S_ISLNK(Stat(link, Stat::Symlink()).mode()));
    ::close(fd);
    std::filesystem::remove_all(dir);
}

TEST(Stat, FailuresNameTheCall) {
    struct Case {
        std::function<void()> call;
        char const* text;
    } cases[] = {
        {[] { Stat("/no/such/file"); }, "errno=2(No such file or directory):stat(/no/such/file)"},
        {[] { Stat("/no/such/file", Stat::Symlink()); }, "errno=2(No such file or directory):lstat(/no/such/file)"},
        {[] { Stat(-1); }, "errno=9(Bad file descriptor):fstat(-1)"},
    };
    // ADD_FAILURE records and does not throw, so one silent case does not hide the others.
    for (auto const& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error for " << c.text;
        } catch (OSError const& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

}  // namespace
