// Reads XMLTV programme guides for the scheduled blackout: start, stop and "restricted".
#pragma once

#include <ctime>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// XMLTV programme guides as the scheduled blackout reads them: the programmes' start
// and stop times and their "restricted" attribute.
namespace zq::korvalis::tessaline::xmltv {

// One programme of a guide, its times as received and in unix seconds (0 when they do
// not convert).
struct Item {
    Item(std::string start, time_t start_ts, std::string stop, time_t stop_ts, bool restricted)
        : start(std::move(start)),
          start_ts(start_ts),
          stop(std::move(stop)),
          stop_ts(stop_ts),
          restricted(restricted) {}
    bool operator==(Item const&) const = default;

    std::string start;
    time_t start_ts;
    std::string stop;
    time_t stop_ts;
    bool restricted;
};

struct Guide {
    // Every programme, in document order.
    std::vector<Item> schedule;
    // Start to stop of the restricted programmes that had not ended at the time given to
    // parse; the first of a start time counts.
    std::map<int64_t, int64_t> restricted;
    // The latest stop of any programme.
    time_t program_valid = 0;
};

// Reads a guide; nothing (after a WARNING) when the text is not XML, is too large or
// too deep to be a guide, or has no "tv".
std::optional<Guide> parse(std::string const& xml, time_t current_time);

// A guide time "YYYYMMDDhhmmss", optionally followed by a blank and a zone ("+0300",
// "-05:30"), in unix seconds; 0 when it does not convert.
time_t string_to_unix_ts(std::string const& s);
// The zone's offset from UTC in seconds; 0 when it holds no offset.
int get_utc_offset(std::string const& zone);
// Warns of a time outside the 32-bit unsigned unix range.
void check_timestamp_borders(int64_t ts);

// GETs a guide: https with the server's certificate checked (plain http only for an
// http URL, redirects never leave https), time-limited and size-capped, and only a 2xx
// answer is a guide. Throws std::runtime_error with the reason otherwise.
std::string fetch(std::string const& url);

}  // namespace zq::korvalis::tessaline::xmltv
