// Rewrites a DASH manifest without segment timelines: fixed durations and start number 1.
#pragma once

#include <istream>
#include <string>

namespace zq::korvalis::tessaline {

// Turns a DASH manifest into a variant without segment timelines: every segment template
// gets start number 1 and a fixed duration in 1/90000 s, and, with a presentation delay,
// availabilityStartTime moves later by that many seconds. The shifted start time and the
// line of the MPD element are fixed by the first rewrite that needs them and kept for
// later ones. Not thread-safe: one thread uses it.
class TimelineFreeManifest {
public:
    enum class Result { written, no_source, write_failed };

    TimelineFreeManifest(int segment_duration, int presentation_delay);

    // The variant of a manifest path: everything from its last "." becomes "_no_tl.mpd".
    static std::string variant_path(std::string const& manifest);

    // Writes the variant of manifest under variant_path, through a temporary file in the
    // same directory renamed into place; nothing is written when the manifest cannot be
    // opened.
    Result write(std::string const& manifest);

    // The variant's text for a manifest's text.
    std::string rewrite(std::istream& manifest);

private:
    void shift_start_time(std::string& mpd_line);
    std::string rewrite_template(std::string const& line) const;

    std::string _duration_str;
    int _presentation_delay;
    std::string _start_time;
    int _mpd_index = -1;
};

}  // namespace zq::korvalis::tessaline
