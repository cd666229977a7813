// The RTMP play filter: offers one channel's video and audio to the players of an application.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "tessaline/command/channel.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/rtmp/rtmpoutbox.hpp"
#include "tessaline/rtmp/rtmpserver.hpp"

namespace zq::korvalis::tessaline {

// Offers the first channel's first video and audio streams to the RTMP players of one
// application. The handlers run on the filter's thread and hand every registry or
// socket action to the event loop, where the listening socket and players live.
class RtmpBroadcaster : public Filter,
                        public Handler<command::Channel>,
                        public Handler<command::StreamInfo>,
                        public Handler<command::MediaPacket>,
                        public Handler<command::Stop> {
public:
    enum streams { VIDEO = 1, AUDIO = 2 };

    struct Params {
        std::string listen;
        std::string application;
        int stream_mask = VIDEO | AUDIO;
        std::uint32_t max_clients = 0;
        bool evict_oldest = false;
        RtmpLimits limits;
    };

    explicit RtmpBroadcaster(Params const& params);

    using Filter::handler;
    void handler(command::Channel const* c) override;
    void handler(command::StreamInfo const* s) override;
    void handler(command::MediaPacket const* p) override;
    void handler(command::Stop const* s) override;

private:
    // Written once each on the filter's thread before the task that reads them is posted.
    boost::intrusive_ptr<command::Channel const> _mychannel;
    boost::intrusive_ptr<command::StreamInfo const> _myvideo;
    boost::intrusive_ptr<command::StreamInfo const> _myaudio;
    int _stream_mask;
    std::string _appname;
    // Shared with the event loop's drain task, which may outlive the filter.
    std::shared_ptr<RtmpOutbox> _outbox;
};

}  // namespace zq::korvalis::tessaline
