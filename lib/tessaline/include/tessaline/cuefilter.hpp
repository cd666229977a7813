// CueFilter: lets through only the cues of one kind (splice_insert, time_signal or DTMF).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessaline/command/cue.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Lets through only the cues of one kind: SCTE-35 splice_insert or time_signal cues, or
// the cues of streams that carry DTMF sequences. Everything else that is not a cue
// passes unchanged.
class CueFilter : public Filter, public Handler<command::Cue> {
public:
    // The kind of cue let through. SPLICE_INSERT and TIME_SIGNAL are the SCTE-35
    // splice_command_type values and are compared with a decoded section's type.
    enum class Type : int32_t { SPLICE_INSERT = 5, TIME_SIGNAL = 6, DTMF = 7, UNDEFINED = 8 };

    // The alphabet of DTMF tone sequences.
    static constexpr std::string_view dtmf_symbols = "0123456789ABCD*#";

    // "splice_insert", "spliceinsert", "time_signal", "timesignal" or "dtmf" in any case;
    // UNDEFINED for any other text.
    static Type str_to_type(std::string const& text);
    // "SPLICE_INSERT", "TIME_SIGNAL", "DTMF", else "UNDEFINED".
    static std::string type_to_str(Type type);
    // True for a text made of DTMF symbols only (upper-case letters), not empty.
    static bool is_dtmf(std::string const& text);

    // Throws std::runtime_error "unknown cue type <allowed>" for a text that names no kind.
    explicit CueFilter(std::string const& allowed);

    using Filter::handler;
    void handler(const command::Cue* cue) override;
    void default_handler(const MessageBase* m) override;

private:
    void pass_scte35(const command::Cue* cue);
    void pass_dtmf(const command::Cue* cue);

    Type _allowed_cues;
    // Whether a stream carries DTMF cues, decided by its first cue for the filter's life.
    std::unordered_map<std::string, bool> _dtmf_streams;
};

}  // namespace zq::korvalis::tessaline
