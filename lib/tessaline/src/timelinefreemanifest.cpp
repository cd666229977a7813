// Rewrites a DASH manifest without segment timelines: fixed durations and start number 1.
#include "tessaline/timelinefreemanifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tessaline/fautils.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_timelinefreemanifest("dashsrv");

constexpr char start_time_format[] = "%Y-%m-%dT%H:%M:%SZ";

bool contains(std::string const& line, char const* piece) {
    return line.find(piece) != std::string::npos;
}

// The MPD element's line: the first one opening "<MPD " with more after it, else line 1.
int find_mpd_line(std::vector<std::string> const& lines) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].size() > 4 && lines[i].starts_with("<MPD "))
            return static_cast<int>(i);
    return 1;
}

// Creates path with text through a fresh temporary name beside it, so readers find either
// the old file or the whole new one.
bool replace_file(std::string const& path, std::string const& text) {
    std::string temp = path + ".XXXXXX";
    int const fd = ::mkstemp(temp.data());
    if (fd == -1)
        return false;
    bool ok = ::fchmod(fd, 0644) == 0 && util::write_all(fd, text.data(), text.size()) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

}  // namespace

TimelineFreeManifest::TimelineFreeManifest(int segment_duration, int presentation_delay)
    : _duration_str(" duration=\"" + std::to_string(static_cast<long long>(segment_duration) * 90000) + "\"/>"),
      _presentation_delay(presentation_delay) {}

std::string TimelineFreeManifest::variant_path(std::string const& manifest) {
    return manifest.substr(0, manifest.rfind('.')) + "_no_tl.mpd";
}

TimelineFreeManifest::Result TimelineFreeManifest::write(std::string const& manifest) {
    std::error_code ec;
    std::ifstream in;
    if (std::filesystem::is_regular_file(manifest, ec))
        in.open(manifest);
    if (!in.is_open())
        return Result::no_source;
    std::string const text = rewrite(in);
    return replace_file(variant_path(manifest), text) ? Result::written : Result::write_failed;
}

std::string TimelineFreeManifest::rewrite(std::istream& manifest) {
    std::vector<std::string> lines;
    for (std::string line; std::getline(manifest, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
    }
    if (_presentation_delay != 0) {
        if (_mpd_index == -1)
            _mpd_index = find_mpd_line(lines);
        if (static_cast<size_t>(_mpd_index) < lines.size())
            shift_start_time(lines[_mpd_index]);
    }

    std::string out;
    bool inside_timeline = false;
    for (auto const& line : lines) {
        if (inside_timeline) {
            inside_timeline = !contains(line, "</SegmentTimeline>");
            continue;
        }
        if (contains(line, "<SegmentTimeline>")) {
            inside_timeline = true;
            continue;
        }
        if (contains(line, "</SegmentTemplate>"))
            continue;
        std::string const written = contains(line, "<SegmentTemplate ") ? rewrite_template(line) : line;
        utility::logger::log(log_timelinefreemanifest, utility::logger::DEBUG, written);
        out += written;
        out += '\n';
    }
    return out;
}

// A value that is not a start time in the expected form is left as it is.
void TimelineFreeManifest::shift_start_time(std::string& mpd_line) {
    auto const attribute = mpd_line.find("availabilityStartTime");
    auto const open = attribute == std::string::npos ? attribute : mpd_line.find('"', attribute);
    auto const close = open == std::string::npos ? open : mpd_line.find('"', open + 1);
    if (close == std::string::npos)
        return;
    std::string const old = mpd_line.substr(open + 1, close - open - 1);
    if (_start_time.empty()) {
        std::tm t{};
        char const* end = ::strptime(old.c_str(), start_time_format, &t);
        if (!end || *end)
            return;
        std::time_t const shifted = ::timegm(&t) + _presentation_delay;
        std::tm out{};
        ::gmtime_r(&shifted, &out);
        _start_time = ext::date::dateformat(start_time_format, &out);
        utility::logger::log(log_timelinefreemanifest, utility::logger::NOTICE, "Update availabilityStartTime from \"",
                             old, " to ", _start_time);
    }
    mpd_line.replace(open + 1, close - open - 1, _start_time);
}

// The start number becomes 1 and the element closes itself with the fixed duration; the
// line's last character (the template's ">") gives way to it.
std::string TimelineFreeManifest::rewrite_template(std::string const& line) const {
    auto const start_number = line.find("startNumber");
    auto const value = start_number == std::string::npos ? start_number : start_number + 13;
    auto const value_end = value < line.size() ? line.find('"', value) : std::string::npos;
    if (value_end == std::string::npos)
        // Without a start number the template already starts at 1.
        return line.substr(0, line.empty() ? 0 : line.size() - 1) + _duration_str;
    std::string tail = line.substr(value_end);
    tail.pop_back();
    return line.substr(0, value) + "1" + tail + _duration_str;
}

}  // namespace zq::korvalis::tessaline
