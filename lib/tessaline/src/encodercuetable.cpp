// The cues a video encoder still owes key frames to, at most one per timestamp, with their sections.
#include "tessaline/encodercuetable.hpp"

#include <exception>
#include <string>

#include <boost/rational.hpp>

#include "scte/splice_info_section.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

// Keeps cues in a map ordered by time, in the encoder's time base, until the pictures reach them.
// take converts and filters a cue, lets place_splice settle one that carries its own splice time,
// and stores it; a break of known length may also get an entry at its end, through add_return_cue.
// take_due hands the entries out, earliest first, and records in _break_open whether the last one
// opened a break. place_splice reads that flag to decide what a late return is worth.
utility::logger::category log_encodercuetable("avvencoder");

using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

// The return (in-network) splice_insert a break start without a section of its own
// returns with: no break duration, avail 16 of 255.
constexpr char const* return_cue_template = "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=";

constexpr AVRational scte35_clock{1, 90000};

// Decodes a section; the library's reason when it cannot.
std::optional<std::string> decode(scte_35::SpliceInfoSection& section) {
    try {
        // A failure can come back as a returned text or as an exception; both reach the caller in
        // the same form.
        return section.decode();
    } catch (std::exception const& e) {
        return std::string(e.what());
    }
}

}  // namespace

void EncoderCueTable::take(const command::Cue& cue, command::timebase_type ti, command::ts_type last_encoded) {
    auto const raw = cue.raw_cue();
    bool const scte = dynamic_cast<const command::Scte35Cue*>(&cue) != nullptr;
    scte_35::SpliceInfoSection section;
    if (scte) {
        section = scte_35::SpliceInfoSection(reinterpret_cast<uint8_t const*>(raw.first), raw.second);
        if (auto error = decode(section)) {
            utility::logger::log(log_encodercuetable, WARNING, "SCTE-35 decode: ", *error);
            return;
        }
        // Of the SCTE-35 commands only splice_insert is stored; the others are dropped here
        // without a message.
        if (section.splice_command_type() != scte_35::SPLICE_INSERT)
            return;
    }
    utility::logger::log(log_encodercuetable, NOTICE, "Cue: ", cue);

    command::timebase_type const tc = cue.stream()->tb();
    command::ts_type time = av_rescale_q(cue.time(), tsconvert::to_av(tc), tsconvert::to_av(ti));
    // A negative duration counts as zero, and zero means that no end is entered below.
    command::ts_type duration =
        std::max<command::ts_type>(av_rescale_q(cue.duration(), tsconvert::to_av(tc), tsconvert::to_av(ti)), 0);
    if (scte && has_splice_time(section)) {
        auto const placed = place_splice(cue, {time, duration}, ti, last_encoded);
        if (!placed)
            return;
        time = placed->time;
        // place_splice may have moved the start to the last encoded picture and shortened the
        // break to match.
        duration = placed->duration;
    } else if (time <= last_encoded) {
        command::ts_type const lag = last_encoded - time;
        // 2 / ti is the number of ticks in two seconds. With ti = 1/90000 a cue 90000 ticks late
        // is kept at its past time and is due at the next take_due, while one 180000 ticks late is
        // dropped.
        if (!(boost::rational_cast<double>(command::rational_type(2) / ti) > static_cast<double>(lag))) {
            utility::logger::log(log_encodercuetable, INFO, "Cue ",
                                 static_cast<double>(ti.numerator()) / ti.denominator() * lag,
                                 "s away from last encoded packet");
            return;
        }
    }

    std::vector<unsigned char> data(raw.first, raw.first + raw.second);
    // A section travels unchanged on the same clock; on another one it is stamped again
    // with the cue's time, on the 90 kHz clock every SCTE-35 reader expects.
    if (scte && !data.empty() && tc != ti) {
        try {
            // Duration and time are rescaled from the cue's own clock, not from the values already
            // rounded to the encoder's time base.
            section.set_duration(
                static_cast<uint64_t>(av_rescale_q(cue.duration(), tsconvert::to_av(tc), scte35_clock)));
            section.set_pts(static_cast<uint64_t>(av_rescale_q(cue.time(), tsconvert::to_av(tc), scte35_clock)));
            utility::logger::log(log_encodercuetable, NOTICE, "Replaced splicedump data: ", section.to_base64());
            // The assignment comes last in the block, so an exception from the calls before it
            // leaves the received bytes in data.
            data.assign(section.data().begin(), section.data().end());
        } catch (std::exception const& e) {
            utility::logger::log(log_encodercuetable, WARNING, "SCTE-35 re-stamp: ", e.what());
        }
    }

    // A later cue for the same timestamp replaces the one stored there.
    _cues.insert_or_assign(time, EncoderCue(time, cue.out(), static_cast<uint64_t>(duration), std::move(data)));
    if (duration == 0)
        return;
    command::ts_type const end = time + duration;
    // A cue already waiting where the break ends: a return there stays with its section,
    // anything else turns into the bare opposite of this cue.
    if (auto it = _cues.find(end); it != _cues.end()) {
        // With a break start at 100 lasting 50, another start waiting at 150 is replaced by a
        // return without a section, while a return waiting at 150 is left alone.
        if (it->second._out_of_network == cue.out())
            it->second = EncoderCue(end, !cue.out(), 0, {});
        return;
    }
    // A return is made only when the section itself asks for auto return; otherwise the end of the
    // break is left to a cue of its own.
    if (cue.out() && section.splice_insert().break_duration().auto_return())
        add_return_cue(section, end);
}

std::optional<EncoderCueTable::Placed> EncoderCueTable::place_splice(const command::Cue& cue, Placed at,
                                                                     command::timebase_type ti,
                                                                     command::ts_type last_encoded) const {
    // The end is fixed before the start can move, so a break joined late still ends when it was
    // meant to.
    command::ts_type const end = at.time + at.duration;
    std::optional<int64_t> break_end;
    // Only a break start with a known length has an end to compare with; for other cues break_end
    // stays empty.
    if (cue.out() && at.duration > 0)
        break_end = tsconvert::to_us(end, ti);
    // The comparison is made in microseconds, so it does not depend on the encoder's time base.
    int64_t const time = tsconvert::to_us(at.time, ti);
    int64_t const position = tsconvert::to_us(last_encoded, ti);
    auto const timing = splice_timing(time, break_end, position, _horizon);
    switch (timing) {
        case SpliceTiming::at_once:
        case SpliceTiming::ahead:
            return at;
        case SpliceTiming::joined:
            utility::logger::log(log_encodercuetable, NOTICE, "Cue joins its break at the next picture, ",
                                 static_cast<double>(position - time) / 1000000, "s after it began");
            // A break from 100 to 150 joined at 120 becomes a start at 120 with a duration of 30.
            return Placed{last_encoded, end - last_encoded};
        case SpliceTiming::over:
            // A late return ends the break the pictures are in; it has nothing else to end.
            if (!cue.out() && _break_open) {
                utility::logger::log(log_encodercuetable, NOTICE, "Late cue ends the break at the next picture, ",
                                     static_cast<double>(position - time) / 1000000, "s after its time");
                return Placed{last_encoded, 0};
            }
            break;
        case SpliceTiming::beyond_horizon:
            break;
    }
    // Reached only by the refused cases, since the accepted ones return inside the switch. The
    // empty result makes take drop the cue.
    utility::logger::log(log_encodercuetable, WARNING, "Cue ", cue, ": ",
                         splice_refusal(timing, time, position, _horizon));
    return std::nullopt;
}

// Builds the section for the end of a break and stores it at that time. With _scte_in_dur the
// start's own bytes are turned into a return; without it the template is used and receives the
// start's event and program ids.
void EncoderCueTable::add_return_cue(const scte_35::SpliceInfoSection& start, command::ts_type at) {
    std::vector<uint8_t> bytes = start.data();
    if (!_scte_in_dur) {
        std::string const made = ext::base64::decode(return_cue_template);
        bytes.assign(made.begin(), made.end());
    }
    // Changes are made to a separate section, so the one stored for the start stays as it was.
    scte_35::SpliceInfoSection section(bytes.data(), bytes.size());
    auto error = decode(section);
    if (!error) {
        try {
            auto const& insert = start.splice_insert();
            section.splice_insert().set_splice_event_id(insert.splice_event_id());
            section.splice_insert().set_unique_program_id(insert.unique_program_id());
            // Only a copied start carries a break duration with auto return to switch off; the
            // template has none.
            if (_scte_in_dur)
                section.set_auto_return(false);
            section.splice_insert().set_out_of_network_indicator(false);
            // The return time is the start plus the break length, both on the 90 kHz clock: 900000
            // + 2700000 = 3600000, or 40 seconds. The map key is the same moment in the encoder's
            // time base.
            section.set_pts(insert.splice_time().pts_time() + insert.break_duration().duration());
        } catch (std::exception const& e) {
            error = e.what();
        }
    }
    if (error) {
        utility::logger::log(log_encodercuetable, WARNING, "Created SCTE-35 decode: ", *error);
        // Without a usable section no return is stored, but the start entered by take remains.
        return;
    }
    utility::logger::log(log_encodercuetable, NOTICE, "Created in_network cue size=", section.data().size(), ", ",
                         section.to_base64());
    _cues.insert_or_assign(at, EncoderCue(at, false, 0, {section.data().begin(), section.data().end()}));
}

// At most one entry leaves per call, so several overdue cues take several calls.
std::optional<EncoderCue> EncoderCueTable::take_due(command::ts_type ts) {
    if (_cues.empty() || _cues.begin()->first > ts)
        return std::nullopt;
    // Extracting the node takes the entry out of the map and still allows it to be moved to the
    // caller.
    auto node = _cues.extract(_cues.begin());
    // Read before the move below, which may empty the entry.
    _break_open = node.mapped()._out_of_network;
    return std::move(node.mapped());
}

}  // namespace zq::korvalis::tessaline::details
