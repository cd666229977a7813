// Reaping of unwaited-for children, sparing those of threads that wait for their own.
#include "utility/childreaper.hpp"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

namespace utility {

namespace {

std::mutex keep_mx;
std::multiset<pid_t> kept_threads;  // guarded by keep_mx

bool collect(pid_t pid) {
    int status;
    pid_t rc;
    while ((rc = ::waitpid(pid, &status, WNOHANG)) == -1 && errno == EINTR)
        ;
    return rc > 0;
}

// The threads of this process, or false when the system does not list them.
bool threads_of_process(std::vector<pid_t>& tids) {
    DIR* d = ::opendir("/proc/self/task");
    if (!d)
        return false;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            tids.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    ::closedir(d);
    return true;
}

std::vector<pid_t> children_of_thread(pid_t tid) {
    std::vector<pid_t> pids;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/children");
    for (pid_t p; in >> p;)
        pids.push_back(p);
    return pids;
}

}  // namespace

ChildReaper::Keep::Keep() : _tid(::gettid()) {
    std::lock_guard lock(keep_mx);
    kept_threads.insert(_tid);
}

ChildReaper::Keep::~Keep() {
    std::lock_guard lock(keep_mx);
    kept_threads.erase(kept_threads.find(_tid));
}

std::vector<pid_t> ChildReaper::reap() {
    std::vector<pid_t> reaped;
    std::lock_guard lock(keep_mx);
    std::vector<pid_t> tids;
    if (!threads_of_process(tids)) {
        // Without the per-thread lists, any kept thread stops all reaping.
        if (kept_threads.empty())
            for (pid_t p; (p = ::waitpid(-1, nullptr, WNOHANG)) > 0 || (p == -1 && errno == EINTR);)
                if (p > 0)
                    reaped.push_back(p);
        return reaped;
    }
    for (pid_t tid : tids) {
        if (kept_threads.count(tid))
            continue;
        for (pid_t pid : children_of_thread(tid))
            if (collect(pid))
                reaped.push_back(pid);
    }
    return reaped;
}

}  // namespace utility
