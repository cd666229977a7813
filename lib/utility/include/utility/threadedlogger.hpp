// The writer thread that puts finished log lines into the log file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utility/linelimiter.hpp"

namespace utility::logger {

class LogRecord;

class AbstractLogger {
public:
    virtual ~AbstractLogger() = default;
    virtual void dump_record(LogRecord const& record, std::string line) = 0;
    virtual void reopen(std::string const& path) = 0;
};

// Appends finished lines to a descriptor from one writer thread. The queue is bounded:
// lines beyond the bound are dropped, counted and reported in a later line. A failed
// write never ends the process: the writer falls back to standard error, and what
// even that cannot take is counted as lost and reported.
class ThreadedLogger : public AbstractLogger {
public:
    static constexpr size_t default_max_lines = 65536;
    static constexpr size_t default_max_bytes = 32u << 20;

    explicit ThreadedLogger(int fd = 2, size_t max_lines = default_max_lines, size_t max_bytes = default_max_bytes);
    ~ThreadedLogger() override;

    void dump_record(LogRecord const& record, std::string line) override;
    void reopen(std::string const& path) override;

    // Queues a finished line (with its newline).
    void push(std::string line);
    // Queues a finished line of a kind that may flood, or holds it back and counts it
    // (LineLimiter); kind, or else the part of the line from body_start on without its
    // newline, tells its kind. The writer tells what is held when its second is over.
    void offer(char const* category, int level, std::string line, size_t body_start, std::string_view kind = {});
    // Queues every line held back, with its count.
    void release_held();
    // Waits until every line queued and every reopen asked before the call is carried
    // out, at most timeout.
    bool flush(std::chrono::milliseconds timeout);
    // Writes what is queued and ends the writer; later lines are discarded.
    void stop();

    uint64_t dropped() const;
    uint64_t lost() const;

private:
    void runner();
    // The lines held back whose second is over (all of them when all is set), copied to
    // syslog when enabled.
    std::vector<std::string> take_released(bool all);
    void do_reopen(std::string const& path);
    // `reported`: the count of earlier losses that the batch's first line reports, or 0.
    void write_batch(std::vector<std::string> const& batch, uint64_t reported);
    bool write_all(std::vector<std::string> const& batch, size_t& line, size_t& offset);

    int _fd;                 // the writer thread's descriptor
    std::string _filename;   // writer thread only: the file in use, empty for the first descriptor
    std::string _reopen_to;  // guarded by _mx
    std::vector<std::string> _records;
    size_t _bytes = 0;
    size_t const _max_lines;
    size_t const _max_bytes;
    mutable std::mutex _mx;  // guards the queue, the flags and the counters
    std::condition_variable _cond;
    std::condition_variable _written;
    bool _reopen_flag = false;
    size_t _reopen_at = 0;  // the lines queued before the pending reopen, which go to the old file
    bool _stop_flag = false;
    bool _limits_changed = false;  // a line was held: the next release may be sooner
    bool _finished = false;
    uint64_t _requested = 0;  // lines queued and reopens asked so far
    uint64_t _done = 0;       // of those, the ones the writer has carried out
    uint64_t _dropped_unreported = 0;
    uint64_t _dropped_total = 0;
    uint64_t _lost_unreported = 0;  // written by the writer thread only
    uint64_t _lost_total = 0;
    std::mutex _limit_mx;  // guards _limiter; taken before _mx, never after it
    LineLimiter _limiter;
    std::thread _thr;
};

// The process-wide writer, created on first use and stopped when the process exits.
ThreadedLogger& get_logger();

}  // namespace utility::logger
