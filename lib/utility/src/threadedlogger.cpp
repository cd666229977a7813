// The log writer thread: bounded queue, batched locked writes, reopening and loss counts.
#include "utility/threadedlogger.hpp"

#include "utility/logger.hpp"
#include "utility/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <sstream>

namespace utility::logger {

void write_prefix(std::ostream& os, char const* category_name, int level);
void to_syslog(int level, std::string const& line);

namespace {

// Linux accepts at most 1024 entries in one writev and rejects more with EINVAL.
size_t const max_iov = 1024;

// Keeps the batches of several processes that share one log file from interleaving.
// A descriptor that cannot be locked is written without the lock.
class FdLocker {
public:
    explicit FdLocker(int fd) : _fd(fd) {
        flock l{};
        l.l_type = F_WRLCK;
        // With start and length left at zero, the lock reaches from the current end of the file
        // onward without an upper bound, which is where appended lines go.
        l.l_whence = SEEK_END;
        int rc;
        while ((rc = ::fcntl(_fd, F_SETLKW, &l)) == -1 && (errno == EAGAIN || errno == EINTR))
            ;
        _locked = rc == 0;
    }
    ~FdLocker() {
        if (!_locked)
            return;
        flock l{};
        l.l_type = F_UNLCK;
        l.l_whence = SEEK_END;
        ::fcntl(_fd, F_SETLK, &l);
    }
    FdLocker(FdLocker const&) = delete;
    FdLocker& operator=(FdLocker const&) = delete;

private:
    int _fd;
    bool _locked = false;
};

std::string report_line(char const* text, char const* key, uint64_t count) {
    std::ostringstream os;
    write_prefix(os, "logger", WARNING);
    os << text << Param(key) << count << '\n';
    return std::move(os).str();
}

// A last resort for messages about the log itself: apart from interruptions, failures and short
// writes are ignored.
void to_stderr(std::string const& text) {
    ssize_t rc;
    while ((rc = ::write(2, text.data(), text.size())) == -1 && errno == EINTR)
        ;
}

}  // namespace

// The thread starts inside the initializer list. Members are initialized in declaration order, so
// those that runner() uses have to be declared before _thr.
ThreadedLogger::ThreadedLogger(int fd, size_t max_lines, size_t max_bytes)
    : _fd(fd), _max_lines(max_lines), _max_bytes(max_bytes), _thr([this] { runner(); }) {}

// stop() joins the writer first, so the descriptor is no longer in use when it is closed.
ThreadedLogger::~ThreadedLogger() {
    stop();
    if (_fd != 2)
        ::close(_fd);
}

void ThreadedLogger::dump_record(LogRecord const&, std::string line) {
    push(std::move(line));
}

// A line that would exceed either limit is counted and discarded, so callers never wait for the
// disk. With _max_bytes at 100 and 90 queued, a line of 10 bytes still fits and one of 11 does
// not. After stop, lines are ignored without being counted.
void ThreadedLogger::push(std::string line) {
    {
        std::lock_guard lock(_mx);
        if (_stop_flag)
            return;
        if (_records.size() >= _max_lines || _bytes + line.size() > _max_bytes) {
            ++_dropped_unreported;
            ++_dropped_total;
            return;
        }
        _bytes += line.size();
        _records.push_back(std::move(line));
        // Numbers the request so that flush can tell when it has been handled.
        ++_requested;
    }
    _cond.notify_all();
}

void ThreadedLogger::offer(char const* category, int level, std::string line, size_t body_start,
                           std::string_view kind) {
    // The limiter compares lines by kind or, without one, by the text after the prefix and before
    // the newline: a 16-byte line with body_start 10 gives 5 characters. The minimum keeps substr
    // from throwing when body_start is past the end.
    size_t const start = std::min(body_start, line.size());
    std::string_view const body =
        !kind.empty() ? kind : std::string_view(line).substr(start, line.size() - start - line.ends_with('\n'));
    LineLimiter::Verdict verdict;
    {
        std::lock_guard lock(_limit_mx);
        verdict = _limiter.offer(category, level, body, line, LineLimiter::Clock::now());
    }
    if (verdict == LineLimiter::Verdict::write) {
        to_syslog(level, line);
        // Called after _limit_mx is released; _limit_mx and _mx are taken one after the other,
        // never nested.
        push(std::move(line));
    } else if (verdict == LineLimiter::Verdict::hold_first) {
        {
            std::lock_guard lock(_mx);
            // The writer may be waiting without a deadline. The flag makes it go round again and
            // read next_release afresh, even if the line was held just before it began to wait.
            _limits_changed = true;
        }
        _cond.notify_all();
    }
}

std::vector<std::string> ThreadedLogger::take_released(bool all) {
    std::vector<LineLimiter::Line> released;
    {
        std::lock_guard lock(_limit_mx);
        released = all ? _limiter.release_all() : _limiter.release(LineLimiter::Clock::now());
    }
    std::vector<std::string> lines;
    lines.reserve(released.size());
    for (auto& l : released) {
        // Syslog is called after the lock is released, so a slow call does not hold up threads in
        // offer.
        to_syslog(l.level, l.text);
        lines.push_back(std::move(l.text));
    }
    return lines;
}

void ThreadedLogger::release_held() {
    for (auto& line : take_released(true))
        push(std::move(line));
}

// Remembers how many queued lines belong to the old file: with 3 queued, a reopen and then 2 more,
// the first 3 go to the old file. A second request before the writer acts replaces the path but
// keeps that first split point.
void ThreadedLogger::reopen(std::string const& path) {
    {
        std::lock_guard lock(_mx);
        _reopen_to = path;
        if (!std::exchange(_reopen_flag, true))
            _reopen_at = _records.size();
        ++_requested;
    }
    _cond.notify_all();
}

// Waits for the requests made so far, reopens included, and returns false on timeout. Lines the
// limiter still holds are not counted in _requested, so release_held has to come first if they
// matter.
bool ThreadedLogger::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mx);
    uint64_t target = _requested;
    return _written.wait_for(lock, timeout, [&] { return _done >= target || _finished; });
}

void ThreadedLogger::stop() {
    // Must come before _stop_flag is set, since push ignores lines after that.
    release_held();
    {
        std::lock_guard lock(_mx);
        _stop_flag = true;
    }
    _cond.notify_all();
    // A thread cannot join itself, and after an earlier stop there is nothing left to join.
    if (_thr.joinable() && _thr.get_id() != std::this_thread::get_id())
        _thr.join();
}

// Counts lines refused by a full queue; lost() counts lines that were queued but could not be
// written even to standard error.
uint64_t ThreadedLogger::dropped() const {
    std::lock_guard lock(_mx);
    return _dropped_total;
}

uint64_t ThreadedLogger::lost() const {
    std::lock_guard lock(_mx);
    return _lost_total;
}

void ThreadedLogger::runner() {
    for (;;) {
        std::vector<std::string> batch;
        std::string reopen_to;
        bool reopen = false, stop = false;
        size_t reopen_at = 0;
        uint64_t dropped = 0, upto = 0;
        std::optional<LineLimiter::Clock::time_point> next_release;
        {
            std::lock_guard lock(_limit_mx);
            next_release = _limiter.next_release();
        }
        {
            std::unique_lock lock(_mx);
            auto const woken = [this] { return _reopen_flag || _stop_flag || _limits_changed || !_records.empty(); };
            if (next_release)
                _cond.wait_until(lock, *next_release, woken);
            else
                _cond.wait(lock, woken);
            _limits_changed = false;
            // Taking the whole queue under one lock keeps batch, _reopen_at and _requested in
            // step. The lock is free again during the slow writing, so other threads can go on
            // logging.
            batch.swap(_records);
            _bytes = 0;
            reopen = std::exchange(_reopen_flag, false);
            reopen_at = std::exchange(_reopen_at, 0);
            reopen_to = _reopen_to;
            // Once the flag is set push adds nothing more, so a batch taken together with it is
            // the last from the queue.
            stop = _stop_flag;
            dropped = std::exchange(_dropped_unreported, 0);
            upto = _requested;
        }
        if (reopen) {
            // Lines logged before the reopen was asked belong to the file in use until then.
            if (reopen_at > 0) {
                std::vector<std::string> const earlier(std::make_move_iterator(batch.begin()),
                                                       std::make_move_iterator(batch.begin() + reopen_at));
                batch.erase(batch.begin(), batch.begin() + reopen_at);
                write_batch(earlier, 0);
            }
            do_reopen(reopen_to);
        }
        for (auto& line : take_released(false))
            batch.push_back(std::move(line));
        uint64_t const reported = std::exchange(_lost_unreported, 0);
        if (reported)
            batch.insert(batch.begin(), report_line("log lines lost", "lost", reported));
        if (dropped)
            batch.push_back(report_line("log queue full", "dropped", dropped));
        if (!batch.empty())
            write_batch(batch, reported);
        {
            std::lock_guard lock(_mx);
            // Set only after the writing, so flush does not return early. Lines that were lost
            // count as done too, otherwise flush would wait for them in vain.
            _done = upto;
            _finished = stop;
        }
        _written.notify_all();
        if (stop)
            return;
    }
}

void ThreadedLogger::do_reopen(std::string const& path) {
    // The new file is opened before the old one is closed, so a failure leaves the logger writing
    // where it did. O_APPEND puts each write at the current end, even when other processes add to
    // the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd == -1) {
        std::ostringstream os;
        os << "reopening log file " << path << ": " << utils::system::Errno(errno) << '\n';
        to_stderr(os.str());
        return;
    }
    // Standard error stays open: closing it would let the next descriptor take its number.
    if (_fd != 2)
        ::close(_fd);
    _fd = fd;
    _filename = path;
}

// If the log file fails, the writer switches to standard error and goes on from the same line and
// offset. If standard error fails as well, the remaining lines are counted as lost.
void ThreadedLogger::write_batch(std::vector<std::string> const& batch, uint64_t reported) {
    size_t line = 0, offset = 0;
    for (;;) {
        int err;
        {
            FdLocker lock(_fd);
            if (write_all(batch, line, offset))
                return;
            // Read before the scope ends, as the unlocking in ~FdLocker may change errno. The
            // scope also has to end before _fd is closed below.
            err = errno;
        }
        if (_fd == 2) {
            // A report of earlier losses that did not get out is not a lost line of
            // its own: its count is carried to the next report instead.
            bool const report_unwritten = reported && line == 0;
            // With 5 lines, the report of 7 losses first and nothing written, 4 lines are lost and
            // 11 go into the next report. If the report and one more line got out, 3 are lost. A
            // line cut off midway counts as lost.
            uint64_t const lost = batch.size() - line - (report_unwritten ? 1 : 0);
            std::lock_guard lock(_mx);
            _lost_unreported += lost + (report_unwritten ? reported : 0);
            _lost_total += lost;
            return;
        }
        std::ostringstream os;
        os << "writing to log " << _filename << ": " << utils::system::Errno(err) << '\n';
        to_stderr(os.str());
        ::close(_fd);
        _fd = 2;
        _filename.clear();
    }
}

// Writes from (line, offset) on, up to 1024 lines per call; false on a hard error with
// (line, offset) at the first byte not written.
bool ThreadedLogger::write_all(std::vector<std::string> const& batch, size_t& line, size_t& offset) {
    iovec iov[max_iov];
    while (line < batch.size()) {
        size_t n = std::min(max_iov, batch.size() - line);
        for (size_t i = 0; i < n; ++i) {
            auto const& s = batch[line + i];
            size_t skip = i == 0 ? offset : 0;
            iov[i] = {const_cast<char*>(s.data()) + skip, s.size() - skip};
        }
        ssize_t rc = ::writev(_fd, iov, static_cast<int>(n));
        if (rc == -1) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // A non-blocking descriptor is full: wait up to 100 ms for room, then try again
                // whatever poll returned.
                pollfd p{_fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        auto left = static_cast<size_t>(rc);
        // A write may end inside a line. With lines of 10 and 20 bytes and 15 written, line moves
        // to the second and offset becomes 5. Empty lines are stepped over here as well.
        while (line < batch.size() && left >= batch[line].size() - offset) {
            left -= batch[line].size() - offset;
            offset = 0;
            ++line;
        }
        offset += left;
    }
    return true;
}

namespace {

// Stays null until get_logger is first called, so flush and release_held below can do nothing
// instead of starting a writer.
std::atomic<ThreadedLogger*> process_logger{nullptr};

// Stops the process-wide writer at normal exit, after it has written what is queued.
// The writer object itself is never freed, so threads that still log find it.
struct StopAtExit {
    ~StopAtExit() {
        if (auto* l = process_logger.load())
            l->stop();
    }
} stop_at_exit;

}  // namespace

ThreadedLogger& get_logger() {
    // The static initializer runs once even when several threads make the first call together. The
    // logger begins on standard error.
    static ThreadedLogger* logger = [] {
        auto* l = new ThreadedLogger(2);
        process_logger = l;
        return l;
    }();
    return *logger;
}

bool flush(std::chrono::milliseconds timeout) {
    auto* l = process_logger.load();
    // Without a logger nothing can be waiting, which counts as success.
    return !l || l->flush(timeout);
}

void release_held() {
    if (auto* l = process_logger.load())
        l->release_held();
}

}  // namespace utility::logger
