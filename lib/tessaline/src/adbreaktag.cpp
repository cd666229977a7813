// The ad-break tags of a live media playlist: date ranges or cue-out/cue-in lines at segments cut at cues.
#include "tessaline/adbreaktag.hpp"

#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>
#include <vector>

#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

lg::category log_adbreaktag("fragmentsrv");

std::string three_decimals(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string cue_text(command::Cue const& cue) {
    std::ostringstream os;
    cue.output(os);
    return os.str();
}

// Seconds of a break, as the tags print them.
float seconds_of(int64_t ms) {
    return static_cast<float>(ms) / 1000;
}

std::string out_tag(CutSegment const& segment, CueSection& section, std::string const& date,
                    AdBreakStyle const& style) {
    float const planned = seconds_of(section.to_ms(segment.cue.duration()));
    uint64_t const pts = section.restamp_out();
    lg::log(log_adbreaktag, lg::NOTICE, "pts: ", pts, ", cue time: ", segment.cue.time(), ", cue duration: ", planned,
            ", unix_ts: ", (segment.segtime_ms - style.shift_ms) / 1000, ", gm_time: ", date);
    std::string const d = three_decimals(planned);
    if (style.custom)
        return "#EXT-OATCLS-SCTE35:" + section.base64() + "\n#EXT-X-CUE-OUT:" + d + "\n";
    return "#EXT-X-DATERANGE:ID=\"splice-" + std::to_string(section.event_id()) + "\",START-DATE=\"" + date +
           "\",PLANNED-DURATION=" + d + ",SCTE35-OUT=0x" + section.hex() + "\n";
}

// The break's length: measured from its marks with "shift", else the planned length of the
// break's out cue, or the in cue's own break duration when there is none. The marks are
// the times of the segments that start at the break's start and at its return.
float in_length(CueSection const& section, ScteInfo const* in_mark, BreakMarks const& marks,
                AdBreakStyle const& style) {
    if (style.shift) {
        ScteInfo const none;
        ScteInfo const& m = in_mark ? *in_mark : none;
        return seconds_of(m._end - m._start);
    }
    ScteInfo const* out = marks.find(section.event_id(), true);
    float const planned = out ? out->_dur : 0;
    return planned != 0 ? planned : seconds_of(section.break_ms());
}

std::string in_tag(CueSection& section, float length, std::string const& start_date, std::string const& date,
                   AdBreakStyle const& style) {
    section.restamp_in(static_cast<int64_t>(length * 1000));
    if (style.custom)
        return "#EXT-X-CUE-IN\n";
    std::string tag = "#EXT-X-DATERANGE:ID=\"splice-" + std::to_string(section.event_id());
    if (style.close_start)
        tag += "\",START-DATE=\"" + start_date;
    if (style.end_date)
        tag += "\",END-DATE=\"" + date;
    return tag + "\",DURATION=" + three_decimals(length) + ",SCTE35-IN=0x" + section.hex() + "\n";
}

}  // namespace

std::string utc_date(int64_t ms, bool with_ms, char const* zone) {
    int64_t seconds = ms / 1000;
    int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --seconds;
    }
    time_t const t = static_cast<time_t>(seconds);
    tm broken{};
    ::gmtime_r(&t, &broken);
    std::string text = ext::date::dateformat("%FT%T", &broken);
    if (with_ms) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(rest));
        text += fraction;
    }
    return text + zone;
}

std::string ad_break_tag(CutSegment const& segment, BreakMarks const& marks, AdBreakStyle const& style) {
    std::vector<unsigned char> const bytes = segment.cue.buffer();
    if (bytes.empty())
        return {};
    lg::log(log_adbreaktag, lg::NOTICE, "To parse cue: ", cue_text(segment.cue), ", size: ", bytes.size());
    CueSection section(segment.cue);
    if (section.error()) {
        lg::log(log_adbreaktag, lg::WARNING, "SCTE-35 decode: ", *section.error());
        return {};
    }
    ScteInfo const* mark = marks.find(section.event_id(), segment.out_of_network);
    // The segment starts at its cue: the date of the break's start, or of its return.
    int64_t const entry_time = segment.segtime_ms - style.shift_ms;
    int64_t const start_time = (mark ? mark->_start : 0) - style.shift_ms;
    std::string const date = utc_date(entry_time, style.milliseconds, "Z");
    try {
        if (segment.out_of_network)
            return out_tag(segment, section, date, style);
        return in_tag(section, in_length(section, mark, marks, style), utc_date(start_time, style.milliseconds, "Z"),
                      date, style);
    } catch (std::exception const& e) {
        lg::log(log_adbreaktag, lg::WARNING, "SCTE-35 encoding error: ", e.what());
        return {};
    }
}

std::string cue_out_cont(uint64_t elapsed_ms, int64_t segtime_ms, BreakMarks const& marks) {
    ScteInfo const* out = marks.break_at(segtime_ms);
    return "#EXT-X-CUE-OUT-CONT:ElapsedTime=" + three_decimals(static_cast<double>(elapsed_ms) / 1000) +
           ",Duration=" + (out ? three_decimals(out->_dur) : "") + ",SCTE35=" + (out ? out->_out_base64 : "") + "\n";
}

}  // namespace zq::korvalis::tessaline
