// FilterStream: keeps the messages of one named stream and drops those of every other stream.
#pragma once

#include <string>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Keeps the messages of the stream of one name and drops those of every other stream;
// messages that belong to no stream pass.
class FilterStream : public Filter, public Handler<command::StreamInfo>, public Handler<command::MediaPacket> {
public:
    explicit FilterStream(std::string streamname) : _streamname(std::move(streamname)) {}

    void default_handler(const MessageBase* m) override;
    using Filter::handler;
    void handler(const command::StreamInfo* s) override;
    void handler(const command::MediaPacket* p) override;

    // Whether a message of this stream passes; the first match becomes the kept stream.
    bool check_stream(const command::StreamInfo* s);

private:
    std::string _streamname;
    boost::intrusive_ptr<const command::StreamInfo> _si;
};

}  // namespace zq::korvalis::tessaline
