// Module class "ScteScheduled": reads the schedule server and builds the filter that emits the cues it asks for.
#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"
#include "tessaline/sctescheduled.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "ScteScheduled":
//   uri           text     ""     the URL of the schedule server (http or https)
//   channel       text     ""     the channel name sent to the server and accepted in "insert"
//   offset        integer  0      milliseconds added to a trigger's wall clock, taken off a pushed time
//   milliseconds  flag     false  times in milliseconds rather than seconds
// Streams: a sink for a side branch: takes the TimeSync messages (of an AudioResampler before it), the cues and the
// SCTE-35 data stream, and passes the TimeSync messages on; makes at its start the SCTE-35 stream "data" in a channel
// named by "channel", or takes the "scte_35" data stream it is given instead, and emits the splice_inserts on it.
// Pictures and sound given to it go no further: when a module after it is fed by it alone (it stands on the main line),
// it says so once at WARNING. The packets of a data stream that is no SCTE-35 (the "scte_104" of a FakeSDI) are
// dropped, told once at NOTICE: an SCTEInject before it turns SCTE-104 into SCTE-35.
// Place: a sink in a side branch led from the channel's decoded sound: put it after an AudioResampler of the channel,
// whose TimeSync messages carry the time base it needs to turn a wall-clock time into a stream time (the TimeSync of an
// AVRenum or VEncoder carries none). Until one came, a pushed "insert" is answered 503 and the triggers are held (256
// at most); given messages but none with a time base for 10 s, it says so (a WARNING of category "placement"). Its
// SCTE-35 stream and cues go on to what follows its branch: join that branch with the pictures before the video
// encoder, whose key frames and cut cues then mark the segments.
// Commands:
//   insert  POST  a JSON body  no
//     answer: 200 "OK" once the cue is made; 400 for a body that is no JSON object, a "channel" other than the
//       module's, no "params.splice_insert" or "pts_time", or a bad value; 503 before a TimeSync with a time base;
//       409 when it repeats the last mark; each refusal with a text saying why
//     effect: a splice_insert at "pts_time" (a wall clock in seconds, or milliseconds with "milliseconds") is
//       emitted on the SCTE-35 stream; the body's form is in docs/protocols.md
boost::shared_ptr<Filter> create_ScteScheduled(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto uri = keys.text("uri");
    auto channel = keys.text("channel");
    int const offset = keys.number<int>("offset", 0);
    bool const milliseconds = keys.flag("milliseconds", false);
    return boost::make_shared<ScteScheduled>(std::move(uri), std::move(channel), offset, milliseconds);
}

}  // namespace zq::korvalis::tessaline::flowassembler
