// Reaping of exited child processes that no one else waits for.
#pragma once

#include <sys/types.h>

#include <vector>

namespace utility {

// Collects the status of exited children that nobody waits for, so they do not stay
// zombies, without taking the status of children that their starter waits for.
class ChildReaper {
public:
    // While alive, the children that this thread starts are left to it: it collects
    // their status itself (popen/pclose, system, waitpid).
    class Keep {
    public:
        Keep();
        ~Keep();
        Keep(Keep const&) = delete;
        Keep& operator=(Keep const&) = delete;

    private:
        pid_t _tid;
    };

    // Collects every exited child that is not kept; returns their process ids.
    static std::vector<pid_t> reap();
};

}  // namespace utility
