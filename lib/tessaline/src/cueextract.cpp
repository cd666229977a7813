// CueExtract: turns a video encoder's cut cues back into SCTE-35 packets on a "scte_35" stream of its own.
#include "tessaline/cueextract.hpp"

#include <exception>

#include "tessaline/scte35section.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_cueextract("cue_extract");
using namespace utility::logger;

// The packet goes this far (90 kHz ticks) ahead of the cut, so that readers of the data
// stream learn of the splice before the picture it is made at.
constexpr command::ts_type lead_ticks = 400000;

}  // namespace

CueExtract::CueExtract(std::string stream) : _input_stream(std::move(stream)), _companion(_input_stream + ".data") {}

void CueExtract::handler(const command::DataStreamInfo* info) {
    if (!_scte_stream && info->name() == _companion) {
        _scte_stream = scte35::new_stream(info->channel(), _name);
        pass_command(_scte_stream);
    }
    pass_command(info);
}

void CueExtract::handler(const command::Cue* cue) {
    log(log_cueextract, NOTICE, _name, ": ", *cue);
    auto const stream = cue->stream();
    if (dynamic_cast<const command::CutCue*>(cue) && stream && stream->name() == _companion &&
        cue->raw_cue().second != 0 && !extract(cue))
        return;
    pass_command(cue);
}

bool CueExtract::extract(const command::Cue* cue) {
    try {
        auto const read = scte35::read_section(cue->raw_cue());
        if (read.error) {
            log(log_cueextract, WARNING, "SCTE-35 decode: ", *read.error);
            return false;
        }
        // A cut whose companion description was held back upstream still gets its stream.
        if (!_scte_stream) {
            _scte_stream = scte35::new_stream(cue->stream()->channel(), _name);
            pass_command(_scte_stream);
        }
        command::ts_type const pts =
            tsconvert::rescale(cue->time(), cue->stream()->tb(), tsconvert::mpeg_clock) - lead_ticks;
        log(log_cueextract, INFO, "scte: ", read.section.to_base64(), ", pkt_pts: ", pts);
        pass_command(scte35::section_packet(_scte_stream, read.section, pts, true));
    } catch (std::exception const& e) {
        log(log_cueextract, WARNING, _name, ": no SCTE-35 packet for the cut: ", e.what());
    }
    return true;
}

void CueExtract::default_handler(const MessageBase* m) {
    pass_command(m);
}

}  // namespace zq::korvalis::tessaline
