// DocrootLock: one job at a time writes below a docroot, held by a lock on a file in it that names the job's process.
#include "tessaline/docrootlock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessaline/docrootfaults.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/fdguard.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

lg::category log_docroot("docroot");

// The pid the lock file names, or nothing while the job that took it has not written it.
std::string holder_of(int fd) {
    std::array<char, 32> text{};
    ssize_t const n = ::pread(fd, text.data(), text.size() - 1, 0);
    std::string pid(text.data(), n > 0 ? static_cast<size_t>(n) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
        pid.pop_back();
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : std::string();
}

}  // namespace

void DocrootLock::take(std::filesystem::path const& root, uid_t uid, gid_t gid) {
    // The descriptors of the roots taken stay open, and so locked, until the process ends.
    static std::mutex held_mx;
    static std::vector<std::unique_ptr<util::FdGuard>> held;

    // Without a root the files go below the working directory, which is no root to hold.
    if (root.empty())
        return;
    std::filesystem::path const file = root / lock_file;
    util::create_path(root, uid, gid);
    // The descriptor held is read-only: one open for writing would keep the disk from being
    // remounted read-only under the job, which the job must ride through.
    util::FdGuard fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    // A full or read-only disk costs segments, not the job: it starts unguarded.
    if (fd.get() < 0 && DocrootFaults::transient(errno)) {
        lg::log(log_docroot, lg::WARNING, "cannot lock docroot ", root.string(), ": ",
                utility::utils::system::Errno(errno), "; another job could write there too");
        return;
    }
    if (fd.get() < 0)
        throw utility::OSError(errno, "opening " + file.string());
    std::lock_guard lock(held_mx);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            throw utility::OSError(errno, "locking " + file.string());
        std::string const pid = holder_of(fd.get());
        // The same folder under another name, already taken by this job.
        if (pid == std::to_string(::getpid()))
            return;
        throw std::runtime_error("docroot " + root.string() + " is in use by another job (" +
                                 (pid.empty() ? std::string("pid not yet written") : "pid " + pid) + ", lock " +
                                 file.string() + "): stop that job or give this one another docroot");
    }
    // Without its pid written (a full disk) the lock still holds.
    std::string const pid = std::to_string(::getpid()) + "\n";
    util::FdGuard const writer(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (writer.get() < 0 || ::pwrite(writer.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        lg::log(log_docroot, lg::WARNING, "cannot write this job's pid into ", file.string(), ": ",
                utility::utils::system::Errno(errno));
    held.push_back(std::make_unique<util::FdGuard>(-1));
    held.back()->swap(fd);
}

}  // namespace zq::korvalis::tessaline
