// The one check of a stream description before a codec, converter, scaler, graph or muxer opens with it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "tessaline/command/streaminfo.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

// What a description is used for. Coded media (a decoder's or a muxer's input) may leave
// unknown (0) what its codec finds out by itself, the rate or the picture size; raw media
// (PCM, pictures) must be described whole.
enum class StreamUse { coded, raw };

// Why a description cannot be used, in words ("sample rate 0"), or nothing when it can:
// its time base, rates, channel counts, sizes and formats, and the FFmpeg codec
// parameters it carries. Descriptions come from outside bytes: a damaged programme map
// describes an AAC stream as MPEG audio of no rate and no channels.
std::optional<std::string> stream_fault(command::StreamInfo const& s, StreamUse use);

// A description a codec could not be opened with (the decoder it names is missing, or
// refuses its parameters): the module refuses it as it refuses an unusable one.
struct UnusableStream : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The check as a module makes it: a description that cannot be used is told by one
// WARNING naming the module, the stream and why (at most once a second for each kind of
// line), and the module waits for a usable description of that stream. The verdict on
// the last description asked about is kept, so that a module may ask for every packet.
// Not thread-safe: the owner's thread asks.
class StreamCheck {
public:
    explicit StreamCheck(utility::logger::category const& log) : _log(log) {}

    bool usable(command::StreamInfo const& s, StreamUse use, std::string const& module);
    // Refuses a description found unusable otherwise (UnusableStream), told as usable tells.
    void refuse(command::StreamInfo const& s, std::string const& why, std::string const& module);

private:
    void tell(command::StreamInfo const& s, std::string const& why, std::string const& module);

    utility::logger::category const& _log;
    boost::intrusive_ptr<command::StreamInfo const> _last;
    StreamUse _last_use = StreamUse::coded;
    bool _last_usable = false;
};

}  // namespace zq::korvalis::tessaline
