// Category levels, line prefixes, syslog copies and the building of log records.
#include "utility/logger.hpp"

#include "utility/threadedlogger.hpp"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace utility::logger {

// Keeps a level for each category name and builds log lines from a prefix, the labels of the
// thread's open scopes and the message. A category fetches a pointer to its level cell once, under
// the table's mutex; the cell is atomic, so a later change of level reaches it through that
// pointer. A LogRecord writes the prefix when constructed, and dump or dump_limited then finishes
// the line and hands it to get_logger().
void write_prefix(std::ostream& os, char const* category_name, int level);
void to_syslog(int level, std::string const& line);

namespace {

struct priority {
    std::unique_ptr<std::atomic<int>> m_prio;
    // True while the level follows the default; adjust_category clears it for good.
    bool m_default;
};

// The level table: one cell per category name; cells never move.
struct debug_manager {
    std::mutex mx;
    std::unordered_map<std::string, priority> table;
    std::atomic<int> default_level{WARNING};

    // The caller must hold mx. follow_default counts only for a new name; a known one keeps its
    // flag and level.
    std::atomic<int>* cell(char const* name, bool follow_default) {
        auto it = table.find(name);
        if (it == table.end())
            it = table.emplace(name, priority{std::make_unique<std::atomic<int>>(default_level.load()), follow_default})
                     .first;
        return it->second.m_prio.get();
    }
};

// Never destroyed: categories keep pointers into the table, and threads that outlive
// main (pool workers in a blocking read) may still log while statics are torn down.
debug_manager& manager() {
    // A static local is built on first use, so categories defined as globals in other files can
    // call this during their own start-up.
    static debug_manager& m = *std::make_unique<debug_manager>().release();
    return m;
}

std::atomic<bool> time_prefix_enabled{true};
std::atomic<bool> readable_time_prefix{false};
std::atomic<bool> timezone_flag{false};
// -1 lies below the lowest level, so nothing is copied to syslog before enable_syslog.
std::atomic<int> syslog_level{-1};

utils::List2<ScopeTag, Scope>& get_scope_chain() {
    // One chain per thread, so a scope labels only the lines of its own thread.
    thread_local utils::List2<ScopeTag, Scope> chain;
    return chain;
}

void write_time(std::ostream& os) {
    if (!readable_time_prefix.load(std::memory_order_relaxed)) {
        os << '[' << ::time(nullptr) << "] ";
        return;
    }
    timeval tv;
    ::gettimeofday(&tv, nullptr);
    tm t;
    ::localtime_r(&tv.tv_sec, &t);
    char buf[64];
    // The milliseconds are cut, not rounded: 42,999 microseconds print as .042.
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1,
                          t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000));
    // n is the length so far, so the zone overwrites the closing zero byte and stays within the
    // buffer.
    if (timezone_flag.load(std::memory_order_relaxed))
        std::strftime(buf + n, sizeof buf - n, "%z", &t);
    os << '[' << buf << "] ";
}

int syslog_priority(int level) {
    static int const map[] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};
    // There is no range check here; to_syslog lets through only levels from 0 to VERBOSE.
    return map[level];
}

}  // namespace

char const* get_level(int level) {
    static char const* const names[] = {"ERROR", "WARNING", "INFO", "NOTICE", "VERBOSE", "DEBUG"};
    // A level out of range prints as an empty name.
    return level >= 0 && level <= DEBUG ? names[level] : "";
}

void write_prefix(std::ostream& os, char const* category_name, int level) {
    if (time_prefix_enabled.load(std::memory_order_relaxed))
        write_time(os);
    static int const mypid = ::getpid();
    os << '[' << mypid << "] [" << category_name << "] [" << get_level(level) << "] ";
}

category::category(char const* name) : m_name(name) {
    auto& m = manager();
    std::lock_guard lock(m.mx);
    // If adjust_category has already named this category, its level is kept; otherwise the cell
    // starts at the default.
    m_level = m.cell(name, true);
}

int getlevel(char const* name) {
    auto& m = manager();
    std::lock_guard lock(m.mx);
    auto it = m.table.find(name);
    // An unknown name reports the default and is not added to the table.
    return it == m.table.end() ? m.default_level.load() : it->second.m_prio->load();
}

void adjust_category(char const* name, int level) {
    // This branch must come before the lock, since adjust_default_category takes the same mutex.
    if (!name || !*name) {
        adjust_default_category(level);
        return;
    }
    auto& m = manager();
    std::lock_guard lock(m.mx);
    m.cell(name, false)->store(level);
    // The cell may have existed as a follower of the default, so the flag is cleared here too.
    m.table.find(name)->second.m_default = false;
}

void adjust_default_category(int level) {
    auto& m = manager();
    std::lock_guard lock(m.mx);
    // Stored for names still to come, then copied to the cells that follow it; levels set by name
    // stay.
    m.default_level = level;
    for (auto& [name, p] : m.table)
        if (p.m_default)
            p.m_prio->store(level);
}

std::vector<std::pair<std::string, int>> get_all_categories() {
    auto& m = manager();
    std::lock_guard lock(m.mx);
    std::vector<std::pair<std::string, int>> v;
    for (auto const& [name, p] : m.table)
        v.emplace_back(name, p.m_prio->load());
    return v;
}

void enable_time_prefix() {
    time_prefix_enabled = true;
}

void disable_time_prefix() {
    time_prefix_enabled = false;
}

void set_readable_time(bool on) {
    readable_time_prefix = on;
}

void set_timezone_flag(bool on) {
    timezone_flag = on;
}

void reopen(char const* path) {
    if (path)
        get_logger().reopen(path);
}

void enable_syslog(char const* ident, int level) {
    ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_USER);
    syslog_level = level;
}

std::ostream& operator<<(std::ostream& os, Param const& p) {
    return os << ' ' << p._key << '=';
}

Scope::Scope() {
    get_scope_chain().append(this);
}

void to_syslog(int level, std::string const& line) {
    // The cap at VERBOSE keeps DEBUG lines out of syslog whatever level was enabled. The "%s"
    // keeps percent signs in a line from being read as a format.
    if (level >= 0 && level <= std::min(syslog_level.load(std::memory_order_relaxed), int(VERBOSE)))
        ::syslog(syslog_priority(level), "%s", line.c_str());
}

LogRecord::LogRecord(category const& c, int level) : _category(c), _level(level) {
    write_prefix(_tmp, c.m_name, level);
    for (auto const& s : get_scope_chain()) {
        s.print(_tmp);
        _tmp << ' ';
    }
    // Marks where the message starts, behind the time, pid and scope labels; dump_limited passes
    // it on with the line.
    _body_start = static_cast<size_t>(_tmp.tellp());
}

std::string LogRecord::finish() {
    _tmp << '\n';
    // Moves the text out of the stream, so a record is finished once.
    return std::move(_tmp).str();
}

void LogRecord::dump() {
    std::string line = finish();
    // The syslog copy comes first because the next call moves the line away.
    to_syslog(_level, line);
    get_logger().dump_record(*this, std::move(line));
}

void LogRecord::dump_limited(std::string_view kind) {
    get_logger().offer(_category.m_name, _level, finish(), _body_start, kind);
}

}  // namespace utility::logger
