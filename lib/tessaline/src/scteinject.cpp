// SCTEInject: turns SCTE-104 splice requests into SCTE-35 splice_insert sections on a stream of its own.
#include "tessaline/scteinject.hpp"

#include <stdexcept>
#include <utility>

#include "scte/multiple_operation_message.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/splicetemplate.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Each SCTE-104 packet is decoded, its first operation is turned into a SCTE-35 section built from
// a template, and the section is sent on in a packet of the output stream. That stream is created
// when the input stream's description arrives, and packets that come earlier are held until then.
// translate() chooses the section and its duration, while translate_and_pass() works out the
// times, for which it needs both streams. The incoming description and packets are not passed on
// themselves.
utility::logger::category log_scteinject("scte_inject");
using namespace utility::logger;
using tsconvert::rescale;

// The byte that leads the SCTE-104 message in each packet.
constexpr unsigned char scte104_prefix = 0x08;
// Packets held before the first description: a source that sends this many before it
// describes its stream sends none.
// A splice request counts its break_duration in tenths of a second and its
// pre_roll_time in milliseconds.
constexpr command::timebase_type tenths{1, 10};
constexpr command::timebase_type milliseconds{1, 1000};

}  // namespace

void SCTEInject::handler(const command::DataStreamInfo* info) {
    // Both streams must be set before the held packets are translated, and the new description
    // must go out before the first packet that refers to it.
    _in_stream = info;
    if (!info->av_params())
        log(log_scteinject, NOTICE, "Creating DataStream codec AVCodecParameters");
    _out_stream = scte35::new_stream(info->channel(), _name, info->av_params());
    pass_command(_out_stream);
    for (auto const& pkt : _held.take())
        translate_and_pass(pkt.get());
}

void SCTEInject::handler(const command::MediaPacket* pkt) {
    log(log_scteinject, DEBUG, "handler:", *pkt);
    auto const [data, size] = pkt->data();
    log(log_scteinject, VERBOSE, "Got SCTE-104 packet: \"",
        ext::base64::encode(reinterpret_cast<unsigned char const*>(data), size), "\"");
    if (_in_stream)
        return translate_and_pass(pkt);
    if (_held.empty())
        log(log_scteinject, INFO, "SCTE-104 packet before any data stream description held until one comes");
    // When a packet has to be dropped to make room, hold() hands it back so that the loss can be
    // reported.
    if (auto const dropped = _held.hold(pkt))
        limited(log_scteinject, WARNING, _held.capacity,
                " SCTE-104 packets held before any data stream description, the earliest dropped: ", *dropped);
}

// The splice lies pre_roll after the packet's own presentation time. With 90 kHz on both sides, a
// packet at 900000 and a pre-roll of 4000 ms give a splice time of 900000 + 360000 = 1260000.
void SCTEInject::translate_and_pass(const command::MediaPacket* pkt) {
    auto request = translate(*pkt);
    if (!request)
        return;
    auto const in_tb = _in_stream->tb();
    auto const out_tb = _out_stream->tb();
    command::ts_type const pts = pkt->dts() + pkt->pts_offset();
    command::ts_type const pre_roll = rescale(request->pre_roll_ms, milliseconds, in_tb);
    request->section.set_pts(static_cast<uint64_t>(rescale(pts + pre_roll, in_tb, out_tb)));
    command::ts_type const dts = rescale(pkt->dts(), in_tb, out_tb);
    // The offset is the difference of the two rescaled times, not the rescaled offset, so that dts
    // plus offset gives exactly the rescaled pts without a second rounding.
    pass_command(scte35::section_packet(_out_stream, request->section, dts, true, rescale(pts, in_tb, out_tb) - dts));
}

// Needs _out_stream, whose time base the duration is expressed in. Sets everything but the splice
// time, which depends on the packet's timing and is left to the caller.
std::optional<SCTEInject::Request> SCTEInject::translate(const command::MediaPacket& pkt) const {
    auto const [data, size] = pkt.data();
    // The size is tested first, so that an empty packet's first byte is not read. The prefix is
    // not part of the message, hence the + 1 and - 1 below.
    if (size == 0 || static_cast<unsigned char>(data[0]) != scte104_prefix) {
        limited(log_scteinject, WARNING, "Unsupported Operation Message");
        return std::nullopt;
    }
    scte_104::MultipleOperationMessage message(reinterpret_cast<uint8_t const*>(data) + 1, size - 1);
    try {
        message.decode();
    } catch (std::runtime_error const& e) {
        limited(log_scteinject, WARNING, "SCTE-104 decode error: ", e.what());
        return std::nullopt;
    }
    if (message.operations().empty())
        return std::nullopt;
    // Only the first operation counts; one that is no splice request reads as type 0.
    auto const& request = message.operations().front().request_data();
    Request out{{}, request.pre_roll_time()};
    auto& section = out.section;
    switch (request.splice_insert_type()) {
        case scte_104::SPLICE_START_NORMAL: {
            section = splicetemplate::splice_out();
            // A request of 300 tenths is 30 s, or 2700000 in a 1/90000 time base.
            auto const duration = rescale(request.break_duration(), tenths, _out_stream->tb());
            log(log_scteinject, DEBUG, "Change duration from: ", request.break_duration(), ", to: ", duration);
            section.set_duration(static_cast<uint64_t>(duration));
            break;
        }
        case scte_104::SPLICE_END_NORMAL:
            section = splicetemplate::splice_in();
            break;
        default:
            limited(log_scteinject, WARNING,
                    "Unsupported Splice Insert Type: ", scte_104::splice_insert_type(request.splice_insert_type()));
            return std::nullopt;
    }
    // The request's id replaces whatever the template holds, for starts and ends alike.
    section.splice_insert().set_splice_event_id(request.splice_event_id());
    return out;
}

void SCTEInject::default_handler(const MessageBase* m) {
    pass_command(m);
}

}  // namespace zq::korvalis::tessaline
