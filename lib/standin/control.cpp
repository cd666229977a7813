// Faults and settings of the stand-ins, shared by every thread of the process.
#include "standin/control.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace standin {

namespace {

// Keeps a call count and at most one fault for each entry point name, with one mutex around all
// access after start-up. state() makes the store on first use and reads the environment's faults
// once, so they do not come back after reset(). fail() sets a range of call numbers, and fault()
// counts a call and gives the status if its number lies in that range.
struct Fault {
    int status = 0;
    // Number of the first call to fail, counted from 0 since the entry's count began.
    unsigned after = 0;
    // 0 means that the fault has no end.
    unsigned times = 1;
};

struct Entry {
    unsigned calls = 0;
    std::optional<Fault> fault;
};

struct State {
    std::mutex mx;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, Entry, std::less<>> entries;
    unsigned encoder_buffer_kb = 0;
};

// Reads an unsigned or signed number filling the whole text.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be reached, so "12x" is refused; an empty text fails in from_chars itself.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Splits text at the last sep: what comes before it, and what after (empty without sep).
std::pair<std::string_view, std::string_view> split_last(std::string_view text, char sep) {
    auto const at = text.rfind(sep);
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

// "entry=status[@after][*times]"; a malformed item is reported and left out.
void read_item(State& s, std::string_view item) {
    auto const eq = item.find('=');
    std::string_view const spec = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // The times are split off first, so they must come last: "-17@25*2" gives -17, 25 and 2.
    auto [rest, times_text] = split_last(spec, '*');
    auto [status_text, after_text] = split_last(rest, '@');
    std::optional<int> const status = number<int>(status_text);
    // A part that is absent or empty takes its default, 0 calls to skip and 1 failure.
    std::optional<unsigned> const after = after_text.empty() ? 0u : number<unsigned>(after_text);
    std::optional<unsigned> const times = times_text.empty() ? 1u : number<unsigned>(times_text);
    if (eq == 0 || eq == std::string_view::npos || !status || !after || !times) {
        std::fprintf(stderr, "TESSALINE_STANDIN_FAULTS: cannot read \"%.*s\"\n", static_cast<int>(item.size()),
                     item.data());
        return;
    }
    s.entries[std::string(item.substr(0, eq))].fault = Fault{*status, *after, *times};
}

State& state() {
    static State s;
    static std::once_flag from_environment;
    // Filled without taking the mutex: call_once makes other threads wait here until the faults
    // are read.
    std::call_once(from_environment, [] {
        char const* text = std::getenv("TESSALINE_STANDIN_FAULTS");
        for (std::string_view rest = text ? text : ""; !rest.empty();) {
            auto const comma = rest.find(',');
            read_item(s, rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    });
    return s;
}

}  // namespace

void fail(std::string_view entry, int status, unsigned after, unsigned times) {
    State& s = state();
    std::lock_guard lock(s.mx);
    auto& e = s.entries[std::string(entry)];
    // after counts from now, while the stored value counts from the first call. With 10 calls made
    // and after 2, calls 10 and 11 pass and call 12 fails. An earlier fault of the entry is
    // replaced.
    e.fault = Fault{status, e.calls + after, times};
}

void reset() {
    State& s = state();
    std::lock_guard lock(s.mx);
    s.entries.clear();
    s.encoder_buffer_kb = 0;
}

std::optional<int> fault(std::string_view entry) {
    State& s = state();
    std::lock_guard lock(s.mx);
    auto it = s.entries.find(entry);
    // Entries without a fault are stored as well, so that a later fail() knows how many calls came
    // before it.
    if (it == s.entries.end())
        it = s.entries.emplace(std::string(entry), Entry{}).first;
    Entry& e = it->second;
    unsigned const call = e.calls++;
    if (!e.fault || call < e.fault->after)
        return std::nullopt;
    // The range is half open: after 25 and times 2 hit calls 25 and 26. The fault stays stored
    // once it is over but no longer matches.
    if (e.fault->times != 0 && call >= e.fault->after + e.fault->times)
        return std::nullopt;
    return e.fault->status;
}

void set_encoder_buffer_kb(unsigned kb) {
    State& s = state();
    std::lock_guard lock(s.mx);
    s.encoder_buffer_kb = kb;
}

unsigned encoder_buffer_kb() {
    State& s = state();
    std::lock_guard lock(s.mx);
    return s.encoder_buffer_kb;
}

}  // namespace standin
