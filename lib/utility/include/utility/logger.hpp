// The category logger that the whole engine writes its log lines through.
#pragma once

#include "utility/list2.hpp"

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The category logger. A record whose level is above its category's level is never
// built; a built record is formatted on the logging thread and handed as one finished
// line to the writer thread.
namespace utility::logger {

enum log_levels { ERROR = 0, WARNING = 1, INFO = 2, NOTICE = 3, VERBOSE = 4, DEBUG = 5 };

// "ERROR" ... "DEBUG"; an empty text for a level outside 0..5.
char const* get_level(int level);

// One logging source. All categories of one name share one level cell. The name must
// live as long as the process (categories are given literals).
struct category {
    explicit category(char const* name);

    std::atomic<int>* m_level;
    char const* m_name;
};

inline int getlevel(category const& c) {
    return c.m_level->load(std::memory_order_relaxed);
}

// The level stored for that name, or the default level.
int getlevel(char const* name);
// Sets the level of every category of that name, now and later; a null or empty name
// sets the default.
void adjust_category(char const* name, int level);
// Sets the default level and the level of every name still following it.
void adjust_default_category(int level);
std::vector<std::pair<std::string, int>> get_all_categories();

void enable_time_prefix();
void disable_time_prefix();
void set_readable_time(bool on);
void set_timezone_flag(bool on);

// The writer appends to this file from its next batch on; null does nothing.
void reopen(char const* path);
// Also sends every line of level 0..min(level, 4) to syslog.
void enable_syslog(char const* ident, int level);
// Waits until every line dumped and every reopen asked before the call is carried
// out, at most timeout.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Queues every line that limited() holds back, with its count, and starts afresh: a
// program calls it before it ends, as the writer tells them only when their second is
// over.
void release_held();

// A key of a record: prints a blank, the key and "=".
struct Param {
    explicit Param(char const* key) : _key(key) {}
    char const* _key;
};

std::ostream& operator<<(std::ostream& os, Param const& p);

struct ScopeTag {};

// A per-thread context printed, followed by a blank, into every line built on the
// thread while it is alive. Made and destroyed on one thread.
class Scope : public utils::Link2<ScopeTag> {
public:
    Scope();
    Scope(Scope const&) = delete;
    Scope& operator=(Scope const&) = delete;
    ~Scope() override = default;

    virtual void print(std::ostream& os) const = 0;
};

// One line under construction: the prefix is written by the constructor.
class LogRecord {
public:
    LogRecord(category const& c, int level);
    LogRecord(LogRecord const&) = delete;
    LogRecord& operator=(LogRecord const&) = delete;

    template <class... Args>
    LogRecord& log(Args const&... args) {
        (_tmp << ... << args);
        return *this;
    }

    // Finishes the line, copies it to syslog when enabled and queues it for the writer.
    void dump();
    // As dump, for a line of a kind that may come thousands of times a second: told at
    // most once a second for each kind (LineLimiter), the caller's items telling the kind.
    // kind, when not empty, tells the kind instead of the caller's items.
    void dump_limited(std::string_view kind = {});

    int level() const { return _level; }
    category const& cat() const { return _category; }

private:
    std::string finish();

    std::ostringstream _tmp;
    category const& _category;
    int _level;
    // Where the caller's items begin, after the prefix and the scopes.
    size_t _body_start;
};

// The call-site form: builds and dumps one record when the category admits the level.
template <class... Args>
void log(category const& c, int level, Args const&... args) {
    if (getlevel(c) >= level) {
        LogRecord r(c, level);
        r.log(args...);
        r.dump();
    }
}

// The call-site form for a line that outside bytes (a damaged feed, a peer's request, a
// fetched document) or every packet of a healthy flow can cause: at most once a second
// for each kind of line, the latest of those held back ending with
// " (N times in the last second)".
template <class... Args>
void limited(category const& c, int level, Args const&... args) {
    if (getlevel(c) >= level) {
        LogRecord r(c, level);
        r.log(args...);
        r.dump_limited();
    }
}

// What makes lines alike where their texts differ in more than numbers (the names of
// what a slice held, say): lines of one kind text are one kind.
struct LineKind {
    std::string text;
};

template <class... Args>
void limited(category const& c, int level, LineKind const& kind, Args const&... args) {
    if (getlevel(c) >= level) {
        LogRecord r(c, level);
        r.log(args...);
        r.dump_limited(kind.text);
    }
}

}  // namespace utility::logger
