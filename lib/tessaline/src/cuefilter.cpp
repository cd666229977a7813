// CueFilter: lets through only the cues of one kind (splice_insert, time_signal or DTMF).
#include "tessaline/cuefilter.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include "tessaline/scte35section.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Sieves cue messages by one kind fixed at construction and hands other messages on untouched. For
// the two SCTE-35 kinds, each cue's section is decoded and its command type compared with the
// wanted one. For DTMF, the first cue seen under a stream name settles the matter, and the verdict
// kept in the map applies to later cues of that name.
utility::logger::category log_cuefilter("cue_filter");
using namespace utility::logger;

}  // namespace

CueFilter::Type CueFilter::str_to_type(std::string const& text) {
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "dtmf")
        return Type::DTMF;
    if (lower == "timesignal" || lower == "time_signal")
        return Type::TIME_SIGNAL;
    if (lower == "spliceinsert" || lower == "splice_insert")
        return Type::SPLICE_INSERT;
    // The constructor turns this result into an exception, so no filter runs with an unknown kind.
    return Type::UNDEFINED;
}

std::string CueFilter::type_to_str(Type type) {
    switch (type) {
        case Type::SPLICE_INSERT:
            return "SPLICE_INSERT";
        case Type::TIME_SIGNAL:
            return "TIME_SIGNAL";
        case Type::DTMF:
            return "DTMF";
        default:
            return "UNDEFINED";
    }
}

bool CueFilter::is_dtmf(std::string const& text) {
    // The empty check is needed because find_first_not_of also returns npos for an empty string,
    // which would then count as DTMF.
    return !text.empty() && text.find_first_not_of(dtmf_symbols) == std::string::npos;
}

CueFilter::CueFilter(std::string const& allowed) : _allowed_cues(str_to_type(allowed)) {
    if (_allowed_cues == Type::UNDEFINED)
        throw std::runtime_error("unknown cue type " + allowed);
    log(log_cuefilter, INFO, _name, ": pass through ", type_to_str(_allowed_cues), "cues only");
}

void CueFilter::handler(const command::Cue* cue) {
    log(log_cuefilter, DEBUG, _name, ": ", *cue);
    if (_allowed_cues == Type::DTMF)
        pass_dtmf(cue);
    else
        pass_scte35(cue);
}

void CueFilter::pass_scte35(const command::Cue* cue) {
    try {
        auto const read = scte35::read_section(cue->raw_cue());
        if (read.error) {
            log(log_cuefilter, WARNING, "SCTE-35 decode: ", *read.error);
            return;
        }
        // The enumerators are compared by number, so they must equal the standard's command types:
        // 5 for splice_insert, 6 for time_signal.
        if (static_cast<int32_t>(read.section.splice_command_type()) != static_cast<int32_t>(_allowed_cues)) {
            log(log_cuefilter, DEBUG, _name, ": reject non ", type_to_str(_allowed_cues), " cue");
            return;
        }
        log(log_cuefilter, DEBUG, _name, ": pass ", type_to_str(_allowed_cues), " cue");
        pass_command(cue);
    } catch (std::exception const&) {
        // A cue that cannot be handled is dropped; the next one is judged afresh.
    }
}

void CueFilter::pass_dtmf(const command::Cue* cue) {
    auto const [data, size] = cue->raw_cue();
    std::string const name = cue->stream() ? cue->stream()->name() : std::string();
    // try_emplace leaves an existing entry alone, so the payload is examined just once per name.
    // Cues without a stream share a single entry.
    auto const [entry, added] = _dtmf_streams.try_emplace(name, false);
    // A null payload becomes an empty string, which is_dtmf refuses.
    if (added)
        entry->second = is_dtmf(std::string(data ? data : "", data ? size : 0));
    if (!entry->second) {
        log(log_cuefilter, DEBUG, _name, ": reject non DTMF cue");
        return;
    }
    log(log_cuefilter, DEBUG, _name, ": pass DTMF cue");
    pass_command(cue);
}

void CueFilter::default_handler(const MessageBase* m) {
    pass_command(m);
}

}  // namespace zq::korvalis::tessaline
