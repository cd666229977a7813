// Reads XMLTV programme guides for the scheduled blackout: start, stop and "restricted".
#include "tessaline/xmltvguide.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "tessaline/documentlimits.hpp"
#include "tessaline/fautils.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::xmltv {

namespace {

utility::logger::category log_xmltvguide("scheduled_blackout");

using utility::logger::INFO;
using utility::logger::VERBOSE;
using utility::logger::WARNING;

using ptree = boost::property_tree::ptree;

// A guide covers days of programmes of some channels, a few levels deep; anything much
// larger is not one.
constexpr documents::Limits guide_limits{16 << 20, 32, 250000};
constexpr long connect_limit_ms = 3000;
// Covers the whole transfer, connecting and redirects included, so a caller of fetch() waits on
// the network for about five seconds at most.
constexpr long total_limit_ms = 5000;
// Zone minutes beyond any real zone, still far from overflowing an offset in seconds.
constexpr int64_t max_zone_minutes = 1000000;

// True for an empty string as well, so the caller has to check the length itself. The unsigned
// char parameter matters because isdigit() is undefined for negative char values.
bool all_digits(std::string const& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The running check that a guide alternates restricted and free programmes without gaps;
// it only warns.
class Context {
public:
    // Compares each programme with the one before it in document order. Start and stop are
    // compared as texts, so the same moment written in two zones, such as "20240101120000 +0000"
    // and "20240101150000 +0300", counts as a mismatch.
    void check(bool restricted, std::string const& start, std::string const& stop) {
        if (_first_programme) {
            if (restricted == _prev_restricted)
                utility::logger::limited(log_xmltvguide, WARNING, "Non monotonic restricted values");
            if (start != _prev_stop)
                utility::logger::limited(log_xmltvguide, WARNING, "Non monotonic time values");
        }
        _first_programme = true;
        _prev_restricted = restricted;
        _prev_stop = stop;
    }

private:
    // Turns true once a programme has been recorded; until then there is no predecessor to compare
    // with.
    bool _first_programme = false;
    bool _prev_restricted = false;
    std::string _prev_stop;
};

// A missing, empty or unreadable attribute counts as not restricted, so such a programme never
// leads to a blackout.
bool restricted_of(ptree const& attributes) {
    auto const value = attributes.get<std::string>("restricted", "");
    return !value.empty() && BoolTranslator().get_value(value).value_or(false);
}

struct Transfer {
    std::string body;
    // Set by on_write() when it refuses data, so that fetch() can tell an oversized guide from
    // other transfer errors.
    bool too_long = false;
};

// libcurl calls this for each piece of the body, and any return value other than the number of
// bytes offered aborts the transfer.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t const n = size * count;
    // Checked before appending, so the body never grows past the limit; a body of exactly
    // max_bytes still passes.
    if (t->body.size() + n > guide_limits.max_bytes) {
        t->too_long = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

// Only warns; string_to_unix_ts() returns the value unchanged either way.
void check_timestamp_borders(int64_t ts) {
    if (ts > 4294967295LL)
        utility::logger::limited(log_xmltvguide, WARNING, "Timestamp value ", ts,
                                 " is bigger than 07.02.2106 09:28:15");
    else if (ts < 0)
        utility::logger::limited(log_xmltvguide, WARNING, "Timestamp value ", ts,
                                 " is smaller than 01.01.1970 00:00:00");
}

// The offset of a zone such as "+0300", "-05:30", "+05" or "UTC+0100": the first sign
// followed by two digits of hours, then an optional colon and the digits of minutes. Read
// by hand rather than by a regular expression, which would load a regex library (and ICU
// with it) into every job for this one line.
int get_utc_offset(std::string const& zone) {
    auto const digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    size_t sign = 0;
    // Stops at the first sign with two digits after it, index 3 in "UTC+0100". When there is none,
    // it ends with sign + 2 at or past the end of the text, which the next test reads as failure.
    while (sign + 2 < zone.size() &&
           !((zone[sign] == '+' || zone[sign] == '-') && digit(zone[sign + 1]) && digit(zone[sign + 2])))
        ++sign;
    bool fits = sign + 2 < zone.size();
    int64_t minutes = 0;
    if (fits) {
        // Skips the optional colon: minutes start at index 4 in "-05:30" and at index 3 in
        // "+0300".
        size_t const first = sign + 3 < zone.size() && zone[sign + 3] == ':' ? sign + 4 : sign + 3;
        size_t last = first;
        while (last < zone.size() && digit(zone[last]))
            ++last;
        // With no minute digits, as in "+05", minutes stays 0 and the zone is still accepted.
        if (last > first) {
            auto const [end, ec] = std::from_chars(zone.data() + first, zone.data() + last, minutes);
            // A number too large for int64_t is reported through ec. The cap keeps the int
            // arithmetic below in range: 99 hours and 1000000 minutes make 60356400 seconds.
            fits = ec == std::errc() && minutes <= max_zone_minutes;
        }
    }
    if (!fits) {
        utility::logger::limited(log_xmltvguide, WARNING, "Can't get UTC offset ", zone);
        return 0;
    }
    int const hours = (zone[sign + 1] - '0') * 10 + (zone[sign + 2] - '0');
    // "-05:30" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
    int const seconds = hours * 3600 + static_cast<int>(minutes) * 60;
    return zone[sign] == '-' ? -seconds : seconds;
}

// Turns "YYYYMMDDhhmmss", optionally followed by a blank and a zone, into Unix time. Without a
// zone, or with one that cannot be read, the time is taken as UTC. The result 0 stands for
// failure, and parse() relies on that.
time_t string_to_unix_ts(std::string const& s) {
    auto const space = s.find(' ');
    std::string const datetime = s.substr(0, space);
    int const offset = space == std::string::npos ? 0 : get_utc_offset(s.substr(space + 1));
    if (datetime.size() != 14) {
        utility::logger::limited(log_xmltvguide, INFO, "Can't convert to unix time ", datetime);
        return 0;
    }
    std::string const iso = datetime.substr(0, 8) + "T" + datetime.substr(8);
    int64_t local = 0;
    try {
        // stoll() would accept a leading blank or sign, so a field like "+1" has to be turned away
        // before the conversions.
        if (!all_digits(datetime))
            throw std::invalid_argument("not a number");
        // Throws for a date that does not exist, such as month 13, which ends in the handler
        // below.
        auto const date = boost::gregorian::from_undelimited_string(datetime.substr(0, 8));
        int64_t const days = (date - boost::gregorian::date(1970, 1, 1)).days();
        // Hours, minutes and seconds count as a duration: "250000" is 01:00 the next day.
        local = days * 86400 + std::stoll(datetime.substr(8, 2)) * 3600 + std::stoll(datetime.substr(10, 2)) * 60 +
                std::stoll(datetime.substr(12, 2));
    } catch (std::exception const& e) {
        utility::logger::limited(log_xmltvguide, INFO, "Can't parse date: ", iso, " ", e.what());
        return 0;
    }
    check_timestamp_borders(local - offset);
    // Local time is UTC plus the offset, so the offset is subtracted. "20240101120000 +0300" is
    // 19723 days and 43200 seconds, 1704110400, less 10800, which gives 1704099600.
    return static_cast<time_t>(local - offset);
}

// Returns nothing when the text is not usable XML or has no tv root. A guide without restricted
// programmes still yields a Guide, so callers can tell the two apart.
std::optional<Guide> parse(std::string const& xml, time_t current_time) {
    ptree doc;
    try {
        // Runs before the tree is built, so that a document over the limits is turned away before
        // read_xml() spends memory on it.
        documents::check_xml(xml, guide_limits);
        std::istringstream in(xml);
        boost::property_tree::read_xml(in, doc, boost::property_tree::xml_parser::trim_whitespace);
    } catch (std::exception const& e) {
        utility::logger::limited(log_xmltvguide, WARNING, "Can't parse xml: ", e.what());
        return std::nullopt;
    }
    auto const tv = doc.get_child_optional("tv");
    if (!tv) {
        utility::logger::limited(log_xmltvguide, WARNING, "Not a valid XML-TV");
        return std::nullopt;
    }
    Guide guide;
    Context context;
    for (auto const& [element, programme] : *tv) {
        // Property tree keeps an element's attributes under this special child. The tv element's
        // own attributes appear in the loop the same way, and the element name test skips them.
        auto const attributes = programme.get_child_optional("<xmlattr>");
        if (element != "programme" || !attributes || attributes->empty())
            continue;
        bool const restricted = restricted_of(*attributes);
        std::string const start = attributes->get<std::string>("start", "");
        std::string const stop = attributes->get<std::string>("stop", "");
        time_t const start_ts = string_to_unix_ts(start);
        time_t const stop_ts = string_to_unix_ts(stop);
        // Every programme is listed here, even one that is over or whose times could not be read
        // (time 0); the filters below apply only to the restricted intervals.
        guide.schedule.emplace_back(start, start_ts, stop, stop_ts, restricted);
        context.check(restricted, start, stop);
        // Taken before the filters, so programmes already over count too. An unreadable stop is 0
        // and cannot lower the maximum.
        guide.program_valid = std::max(guide.program_valid, stop_ts);
        // The stop time is exclusive: a programme ending exactly now is over, while one in
        // progress is kept with its original start.
        if (start_ts == 0 || stop_ts == 0 || current_time >= stop_ts)
            continue;
        utility::logger::log(log_xmltvguide, VERBOSE, "start: ", start, ", corresponding unix timestamp: ", start_ts);
        utility::logger::log(log_xmltvguide, VERBOSE, "stop:  ", stop, ", corresponding unix timestamp: ", stop_ts);
        // Compared as times: texts in different zones do not sort by time.
        if (start_ts >= stop_ts) {
            utility::logger::limited(log_xmltvguide, INFO, "Stop is earlier then start: start ", start_ts, " (", start,
                                     ") stop ", stop_ts, " (", stop, ")");
            continue;
        }
        if (restricted) {
            utility::logger::log(log_xmltvguide, VERBOSE, "restricted");
            guide.restricted.emplace(start_ts, stop_ts);
        }
    }
    return guide;
}

// Downloads the guide, blocking the calling thread, and throws std::runtime_error on a failed
// transfer, an oversized body or a status outside 200 to 299.
std::string fetch(std::string const& url) {
    // Runs once per process, on the first call; a failure is remembered, and each later call
    // throws it again.
    static CURLcode const init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(init));
    // The owner frees the handle on every path out, including the throws below.
    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl)
        throw std::runtime_error("cannot make a curl handle");
    // An https guide never falls back to plain http, not even through a redirect.
    char const* const protocols = url.starts_with("http://") ? "http,https" : "https";
    Transfer t;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl require that the certificate names the host being contacted.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "flowassembler");
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_limit_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_limit_ms);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    CURLcode const rc = curl_easy_perform(c);
    // Tested before rc, because the refused write also makes curl_easy_perform() fail, with a far
    // less telling message.
    if (t.too_long)
        throw std::runtime_error("guide longer than " + std::to_string(guide_limits.max_bytes) + " bytes");
    if (rc != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports success for a completed 404 or 500 response, so the status needs its own
    // test to keep an error page from being taken for a guide.
    if (status < 200 || status > 299)
        throw std::runtime_error("HTTP status " + std::to_string(status));
    char* effective = nullptr;
    // The address after redirects; the string belongs to the curl handle and must not be freed
    // here.
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    utility::logger::log(log_xmltvguide, VERBOSE, "Got response from ", effective ? effective : url.c_str());
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // body would be copied.
    return std::move(t.body);
}

}  // namespace zq::korvalis::tessaline::xmltv
