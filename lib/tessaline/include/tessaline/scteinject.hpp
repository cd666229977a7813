// SCTEInject: turns SCTE-104 splice requests into SCTE-35 splice_insert sections on a stream of its own.
#pragma once

#include <optional>
#include <vector>

#include "scte/splice_info_section.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Turns the SCTE-104 splice requests of a data stream (each packet 0x08 followed by one
// multiple_operation_message) into SCTE-35 splice_insert sections on a "scte_35" data
// stream of its own. It sits on a branch that carries the SCTE-104 stream only: every
// packet is read as SCTE-104 and none is passed on. Packets that come before the first
// description wait for it.
class SCTEInject : public Filter, public Handler<command::MediaPacket>, public Handler<command::DataStreamInfo> {
public:
    SCTEInject() = default;

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void default_handler(const MessageBase* m) override;
    // Each data stream description is replaced by an SCTE-35 one made after it.
    void handler(const command::DataStreamInfo* info) override;

private:
    // The section of the request a packet carries, its splice time still to set, and the
    // time from the packet to the splice.
    struct Request {
        scte_35::SpliceInfoSection section;
        command::ts_type pre_roll_ms;
    };

    // None when the packet holds no request that can be translated.
    std::optional<Request> translate(const command::MediaPacket& pkt) const;

    void translate_and_pass(const command::MediaPacket* pkt);

    std::vector<boost::intrusive_ptr<const command::MediaPacket>> _held;
    boost::intrusive_ptr<const command::StreamInfo> _in_stream;
    boost::intrusive_ptr<const command::StreamInfo> _out_stream;
};

}  // namespace zq::korvalis::tessaline
