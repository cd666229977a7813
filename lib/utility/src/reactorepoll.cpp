// The epoll event loop: descriptor events, timers, queued tasks and child reaping.
#include "reactorepoll.hpp"
#include "winddown.hpp"

#include "utility/childreaper.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/streamfactory.hpp"
#include "utility/system.hpp"

#include <boost/system/system_error.hpp>

#include <sys/eventfd.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace utility {

namespace {

// Runs the loop one turn per wait(): due timers, a sleep in epoll_wait no longer than the next
// timer allows, reaping, timers again, descriptor events, then queued tasks. The handler and mask
// tables are indexed by descriptor number and belong to the loop thread, so the task queue alone
// has a mutex. Another thread queues a task and then writes the eventfd, which ends the sleep.
// wait() returns the number of timers and descriptors left, and zero ends the run.
logger::category log_epoll("logReactor");
logger::category log_epoll_timer("reactor_timer");
logger::category reactor_eventfd("reactor_eventfd");

using logger::DEBUG;
using logger::ERROR;
using logger::VERBOSE;

int const read_mask = EPOLLIN | EPOLLPRI;
int const write_mask = EPOLLOUT;
// set_epoll() adds these to whatever mask it is given, so a handler with reading and writing both
// disabled still hears of errors and hang-ups. The masks kept in poll_flags do not show them.
int const always_mask = EPOLLPRI | EPOLLERR | EPOLLHUP;
int const idle_wait_ms = 5000;
// Events taken per epoll_wait; the level-triggered rest come in the next iteration.
size_t const max_events = 1024;
// Queued tasks run at most this long in one wait before sockets and timers get their
// turn: work that keeps coming faster than it runs must not starve the I/O it feeds.
std::chrono::milliseconds const task_budget(20);
size_t const initial_table = 1024;

// Child signals since the last reap. wait() resets it before reaping, so a child that ends during
// the reap is found in the next turn.
std::atomic<int> sigcld{0};
// The eventfd the SIGCHLD handler writes, so the loop reaps promptly.
std::atomic<int> signal_wakeup_fd{-1};

void sigcld_handler(int) {
    // The signal may land between another call's failure and the reading of its errno, which the
    // write below could change.
    int saved = errno;
    // Counted before the wake-up: in the other order the loop could wake, see zero and go back to
    // sleep.
    sigcld.fetch_add(1);
    int fd = signal_wakeup_fd.load();
    if (fd >= 0)
        ::eventfd_write(fd, 1);
    errno = saved;
}

int make_pollflags(bool r, bool w) {
    return (w ? write_mask : 0) | (r ? read_mask : 0);
}

void set_epoll(int epollfd, int fd, int mask, int op) {
    epoll_event ev{};
    ev.events = static_cast<uint32_t>(mask | always_mask);
    ev.data.fd = fd;
    if (::epoll_ctl(epollfd, op, fd, &ev) == -1)
        throw OSError(errno, "epoll_ctl: fd=" + std::to_string(fd));
}

void install_signal(int sig, void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    if (::sigaction(sig, &sa, nullptr) == -1) {
        int e = errno;
        std::perror(std::strerror(e));
        logger::log(log_epoll, ERROR, "sigaction failed: errno=", e, "; ", std::strerror(e));
        logger::flush();
        std::exit(1);
    }
}

// The error number an exception carries of its own, or 0.
int error_number_of(std::exception const& e) {
    if (auto* os = dynamic_cast<OSError const*>(&e))
        return os->m_errno;
    // Values of other categories are not errno numbers, and one could equal EADDRINUSE by chance
    // and end the process.
    if (auto* se = dynamic_cast<std::system_error const*>(&e))
        return se->code().category() == std::system_category() || se->code().category() == std::generic_category()
                   ? se->code().value()
                   : 0;
    if (auto* be = dynamic_cast<boost::system::system_error const*>(&e))
        return be->code().category() == boost::system::system_category() ||
                       be->code().category() == boost::system::generic_category()
                   ? be->code().value()
                   : 0;
    return 0;
}

[[noreturn]] void exit_on_bind_error() {
    logger::log(log_epoll, ERROR, "Socket bind error. Exiting...");
    // _Exit runs no destructors or exit handlers, so the log has to be flushed by hand first.
    logger::flush();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::_Exit(98);
}

// Any other reason a listener cannot listen (no permission for the port, an address not
// of this host) is a configuration error: the job must not run without its server.
[[noreturn]] void exit_on_listen_error() {
    logger::log(log_epoll, ERROR, "A listener cannot listen. Exiting...");
    logger::flush();
    std::_Exit(1);
}

}  // namespace

ReactorEpoll::ReactorEpoll()
    : sptrs(std::min<size_t>(static_cast<size_t>(::getdtablesize()), initial_table)), poll_flags(sptrs.size(), 0) {
    _epollfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (_epollfd == -1)
        throw OSError(errno, "epoll_create");
    // With SIGPIPE ignored, writing to a closed peer fails with EPIPE in the writer and does not
    // kill the process.
    install_signal(SIGPIPE, SIG_IGN, 0);
    // Restarted system calls: a child's end must not break other threads' blocking calls.
    install_signal(SIGCHLD, sigcld_handler, SA_RESTART | SA_NOCLDSTOP);
}

ReactorEpoll::~ReactorEpoll() {
    // Cleared before the close, so that a later SIGCHLD does not write to a closed number or to a
    // new file that got it.
    signal_wakeup_fd = -1;
    if (_eventfd >= 0)
        ::close(_eventfd);
    ::close(_epollfd);
}

void ReactorEpoll::install_eventfd() {
    // Non-blocking, because the signal handler writes to it too and must not hang on a full
    // counter, nor the loop on an empty one.
    _eventfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_eventfd == -1)
        throw OSError(errno, "eventfd");
    auto ep = boost::make_shared<EventProtocol>();
    ep->attach(_eventfd);
    // Published last, once the reader is attached; until then a child signal is only counted.
    signal_wakeup_fd = _eventfd;
}

int& ReactorEpoll::mask_of(PProtocol const& p) {
    int fd = p->fileno();
    if (fd < 0)
        throw std::runtime_error("fd == -1");
    // Tests the range only. A number in range that detach() has cleared has mask 0: disabling does
    // nothing, while enabling reaches EPOLL_CTL_MOD, which fails for an unregistered descriptor
    // and throws.
    if (static_cast<size_t>(fd) >= poll_flags.size())
        throw std::runtime_error("fd=" + std::to_string(fd) + " is not attached");
    return poll_flags[static_cast<size_t>(fd)];
}

void ReactorEpoll::change_mask(PProtocol const& p, int mask) {
    int& slot = mask_of(p);
    set_epoll(_epollfd, p->fileno(), mask, EPOLL_CTL_MOD);
    // Stored only after the system call succeeded, so a throw leaves the table agreeing with the
    // kernel.
    slot = mask;
}

void ReactorEpoll::attach(PProtocol const& p, bool r, bool w) {
    int fd = p->fileno();
    if (fd < 0)
        throw std::runtime_error("fd == -1");
    auto index = static_cast<size_t>(fd);
    if (index >= sptrs.size()) {
        // At least doubles, to keep growth rare: from 1024 entries, fd 1024 gives 2048 and fd 5000
        // gives 5001. Growing moves both tables, so no reference into them may be held across an
        // attach.
        size_t n = std::max(index + 1, sptrs.size() * 2);
        sptrs.resize(n);
        poll_flags.resize(n, 0);
    }
    int mask = make_pollflags(r, w);
    // Comes before the table changes: a failure, such as a descriptor that is already registered,
    // throws with the slot and the count untouched.
    set_epoll(_epollfd, fd, mask, EPOLL_CTL_ADD);
    sptrs[index] = p;
    poll_flags[index] = mask;
    ++total_fds;
}

void ReactorEpoll::detach(PProtocol const& p) {
    int fd = p->fileno();
    // Does nothing on a second detach, or when the number now belongs to another handler, whose
    // registration must survive.
    if (fd < 0 || static_cast<size_t>(fd) >= sptrs.size() || sptrs[static_cast<size_t>(fd)] != p)
        return;
    auto index = static_cast<size_t>(fd);
    // Takes over the table's pointer until the return, so a handler owned by the table alone is
    // not destroyed halfway through this method.
    PProtocol keep;
    keep.swap(sptrs[index]);
    --total_fds;
    // Needs the descriptor still open: on a closed one this fails and throws, with the slot
    // already emptied and the count lowered.
    if (::epoll_ctl(_epollfd, EPOLL_CTL_DEL, fd, nullptr) == -1)
        throw OSError(errno, "epoll");
    poll_flags[index] = 0;
    logger::log(log_epoll, logger::NOTICE, "protocol on fd=", fd, " is detached");
}

void ReactorEpoll::enable_r(PProtocol const& p) {
    int mask = mask_of(p);
    // The stored mask spares a system call when reading is already on.
    if (!(mask & EPOLLIN))
        change_mask(p, mask | read_mask);
}

void ReactorEpoll::disable_r(PProtocol const& p) {
    int mask = mask_of(p);
    if (mask & EPOLLIN)
        change_mask(p, mask & ~read_mask);
}

void ReactorEpoll::enable_w(PProtocol const& p) {
    int mask = mask_of(p);
    if (mask & EPOLLOUT)
        return;
    logger::log(log_epoll, DEBUG, "set_epoll(", p->fileno(), ",", mask | write_mask, ")");
    change_mask(p, mask | write_mask);
}

void ReactorEpoll::disable_w(PProtocol const& p) {
    int mask = mask_of(p);
    if (!(mask & EPOLLOUT))
        return;
    logger::log(log_epoll, DEBUG, "set_epoll(", p->fileno(), ",", mask & ~write_mask, ")");
    change_mask(p, mask & ~write_mask);
}

boost::shared_ptr<TimerInfo> ReactorEpoll::set_timer(task_type&& task, int ms) {
    auto t = boost::make_shared<TimerInfo>(std::move(task), ms);
    push_timer_to_queue(t);
    logger::log(log_epoll_timer, VERBOSE, "timer@", t.get(), " was set: ", ms, ", queue size is ", timers.size());
    return t;
}

void ReactorEpoll::push_timer_to_queue(boost::shared_ptr<TimerInfo> t) {
    timers.push(std::move(t));
}

void ReactorEpoll::cancel_timer(boost::weak_ptr<TimerInfo> t) {
    auto rec = t.lock();
    if (!rec)
        return;
    logger::log(log_epoll_timer, VERBOSE, "timer@", rec.get(), " was cancelled,", ", queue size is ", timers.size());
    rec->cancel();
}

void ReactorEpoll::schedule(task_type&& task) {
    // Does not wake the loop. Tasks from its own thread are noticed by wait() before it sleeps;
    // another thread has to call wakeup_from_thread() afterwards.
    std::lock_guard lock(_scheduled_tasks_mx);
    scheduled_tasks.push_back(std::move(task));
}

void ReactorEpoll::wakeup_from_thread() {
    // EAGAIN means the counter is full, so the descriptor is readable already and the loop will
    // wake anyway.
    if (::eventfd_write(_eventfd, 1) == -1 && errno != EAGAIN && errno != EINTR)
        throw OSError(errno, "eventfd_write");
    logger::log(reactor_eventfd, VERBOSE, "eventfd_write");
}

// Runs the due timers and returns the milliseconds to the next one, or -1 if none is left: with
// now at 1000 and the next due at 1250 it returns 250. As now stays fixed, a callback that re-arms
// itself with delay 0 runs again here only until the clock reaches the next millisecond.
int ReactorEpoll::check_timers(int64_t now) {
    while (!timers.empty()) {
        // A copy, because pop_front() drops the table's pointer before the callback runs, and the
        // callback may push timers that move the heap.
        auto t = timers.front();
        if (t->cancelled()) {
            timers.pop_front();
            continue;
        }
        if (t->m_wakeup > now)
            return static_cast<int>(std::min<int64_t>(t->m_wakeup - now, INT_MAX));
        timers.pop_front();
        // Another thread may cancel between the test above and here. This exchange settles it:
        // either the cancel wins and the timer is skipped, or the timer runs and cancel() returns
        // false.
        if (!t->begin_run())
            continue;
        try {
            t->m_tf();
        } catch (std::exception const& e) {
            logger::log(log_epoll_timer, ERROR, "timer: ", e.what());
        } catch (...) {
            logger::log(log_epoll_timer, ERROR, "timer: ", "!@#$%");
        }
    }
    return -1;
}

void ReactorEpoll::dispatch(int n) {
    // The handlers are looked up before any of them runs, because one may close a descriptor whose
    // number a new handler then gets, and that handler must not receive the old event. Weak
    // pointers let a handler destroyed meanwhile drop out.
    _hold.clear();
    for (int i = 0; i < n; ++i) {
        auto fd = static_cast<size_t>(events[static_cast<size_t>(i)].data.fd);
        _hold.emplace_back(fd < sptrs.size() ? sptrs[fd] : PProtocol());
    }
    for (int i = 0; i < n; ++i) {
        // Keeps the handler alive through both the read and the write call, even if the first
        // detaches it.
        PProtocol p = _hold[static_cast<size_t>(i)].lock();
        if (!p)
            continue;
        uint32_t ev = events[static_cast<size_t>(i)].events;
        // A hang-up takes precedence: an event with both EPOLLIN and EPOLLHUP calls pub_on_hup()
        // and not pub_on_read().
        if (ev & EPOLLHUP) {
            p->pub_on_hup();
        } else if (ev & EPOLLERR) {
            try {
                p->on_error(0);
            } catch (std::exception const& e) {
                logger::log(log_epoll, ERROR, e.what());
                // The error condition is level-triggered, so a handler that failed to deal with it
                // would be told again every turn if it stayed attached.
                detach(p);
            } catch (...) {
                logger::log(log_epoll, ERROR, "@#$%^!");
                detach(p);
            }
        } else {
            if (ev & (EPOLLIN | EPOLLPRI))
                p->pub_on_read();
            if (ev & EPOLLOUT)
                p->pub_on_write();
        }
    }
    _hold.clear();
}

bool ReactorEpoll::has_scheduled_tasks() {
    std::lock_guard lock(_scheduled_tasks_mx);
    return !scheduled_tasks.empty();
}

// A turn runs the tasks queued when it began whatever the budget (a loop thread held up
// between reading the clock and the check would run none), then further batches while
// the budget lasts.
void ReactorEpoll::check_scheduled_tasks() {
    auto const until = std::chrono::steady_clock::now() + task_budget;
    do {
        std::deque<task_type> batch;
        {
            std::lock_guard lock(_scheduled_tasks_mx);
            // Taken out under the lock but run without it, since a task may call schedule(), which
            // locks the same mutex. What it adds goes into a later batch.
            batch.swap(scheduled_tasks);
        }
        if (batch.empty())
            return;
        for (auto& task : batch) {
            try {
                task();
            } catch (std::exception const& e) {
                logger::log(log_epoll, ERROR, logger::Param("what"), e.what());
                // Comes before the ListenError test, so an address in use exits by this path even
                // when the exception is a ListenError as well.
                if (error_number_of(e) == EADDRINUSE)
                    exit_on_bind_error();
                if (dynamic_cast<ListenError const*>(&e))
                    exit_on_listen_error();
            } catch (...) {
                logger::log(log_epoll, ERROR, logger::Param("what"), "@#$%^!");
            }
        }
    } while (std::chrono::steady_clock::now() < until);
}

size_t ReactorEpoll::wait() {
    events.resize(std::min(sptrs.size(), max_events));
    int timeout = check_timers(now_msec());
    logger::log(log_epoll_timer, DEBUG, "check_timers: next timeout in ", timeout, " ms");
    // With no timer and no descriptor nothing could end a sleep early, so only the queued tasks
    // are run.
    if (timeout != -1 || total_fds != 0) {
        if (timeout == -1)
            timeout = idle_wait_ms;
        // Work queued by the loop's own thread has no wake-up behind it: poll instead. A
        // stopped loop's last turn takes only what is ready, such as pending writes.
        if (has_scheduled_tasks() || stopped())
            timeout = 0;
        int n = ::epoll_wait(_epollfd, events.data(), static_cast<int>(events.size()), timeout);
        // Saved at once, since the reaping and logging below may change errno.
        int err = errno;
        // Done before the result is judged: SA_RESTART does not apply to epoll_wait, so a child's
        // end can show up as n == -1 with EINTR.
        if (sigcld.exchange(0))
            for (pid_t pid : ChildReaper::reap())
                logger::log(log_epoll, DEBUG, "child ", pid, " reaped");
        if (n < 0 && err != EINTR && err != EAGAIN && err != ECHILD)
            throw OSError(err, "epoll_wait");
        if (n >= 0) {
            // The sleep may have ended because a timer came due; it runs now and does not wait
            // behind the events and tasks.
            check_timers(now_msec());
            dispatch(n);
        }
    }
    check_scheduled_tasks();
    // Counted after the tasks, which may have attached descriptors or set timers.
    return timers.size() + static_cast<size_t>(total_fds);
}

// A listener winding down accepts the connections waiting for it, which a further pass
// tells in turn. The handlers told are held meanwhile, so that no address seen stands for
// a new handler made at the same place.
void ReactorEpoll::wind_down() {
    static bool begun = false;
    if (std::exchange(begun, true))
        return;
    std::vector<PProtocol> told;
    std::unordered_set<Protocol const*> seen;
    // Repeats until a pass finds no new handler. With 3 handlers, one of them a listener that
    // accepts 2 connections, the first pass tells 3, the second tells entries 3 and 4, and the
    // third finds none and stops.
    for (size_t before = 0;; before = told.size()) {
        // The scan finishes before any handler is called, because wind_down() may attach new ones
        // and so resize the table being walked.
        for (auto const& p : sptrs)
            if (p && seen.insert(p.get()).second)
                told.push_back(p);
        if (told.size() == before)
            break;
        for (size_t i = before; i < told.size(); ++i) {
            try {
                told[i]->wind_down();
            } catch (std::exception const& e) {
                logger::log(log_epoll, ERROR, "wind_down: ", e.what());
                told[i]->kill();
            }
        }
    }
    // Passes weak pointers, so this hand-over does not itself keep a finished handler alive.
    WindDown::start(std::vector<Protocol::wptr>(told.begin(), told.end()));
}

void EventProtocol::on_read() {
    eventfd_t value = 0;
    // Reading returns the sum of the writes and resets it to zero, so three wake-ups arrive as one
    // value of 3. The queued tasks are not run here but by wait(), after the events are
    // dispatched.
    if (::eventfd_read(m_fd, &value) == -1) {
        if (errno != EAGAIN && errno != EINTR)
            logger::log(reactor_eventfd, ERROR, "evenfd_read: ", utils::system::Errno(errno));
        value = 0;
    }
    logger::log(reactor_eventfd, VERBOSE, "evenfd_read: ", value);
}

}  // namespace utility
