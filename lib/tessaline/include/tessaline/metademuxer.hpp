// MetaDemuxer: keeps a live input going by opening the next URL of its list whenever a run ends.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "tessaline/avdemuxer.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline {

// Keeps a live input going: it runs one inner AVDemuxer at a time and, whenever the
// current one ends its run, passes the end on and opens the next URL of its list with a
// fresh one. Downstream sees one channel whose streams are described again after every
// reopen and whose packets point to the latest description of their stream name.
class MetaDemuxer : public Filter,
                    public Handler<command::StartAll>,
                    public Handler<command::Stop>,
                    public Handler<command::Channel>,
                    public Handler<command::StreamInfo>,
                    public Handler<command::MediaPacket> {
public:
    // The URL list must not be empty.
    MetaDemuxer(AVDemuxer::Params params, std::vector<std::string> const& uris);
    ~MetaDemuxer() override;

    void set_option(std::string const& key, std::string const& value);

    using Filter::handler;
    void handler(const command::StartAll* m) override;
    void handler(const command::Stop* m) override;
    void handler(const command::Channel* m) override;
    void handler(const command::StreamInfo* m) override;
    void handler(const command::MediaPacket* m) override;

    // The end of a run of the inner demuxer made by open number `run`; only the current
    // run's end leads to the next open.
    void inner_stopped(const command::Stop* m, int run);

private:
    void reopen();

    boost::shared_ptr<AVDemuxer> _demuxer;
    int32_t _count = 0;
    boost::signals2::connection _conn;
    AVDemuxer::Params _params;
    std::unordered_map<std::string, std::string> _options;
    boost::intrusive_ptr<const command::Channel> _channel;
    std::unordered_map<std::string, boost::intrusive_ptr<const command::StreamInfo>> _streams;
    std::vector<std::string> const _vec_uri;
    std::chrono::system_clock::time_point _start;
    // The drop point of a live source's decoders, whose totals it tells when it goes.
    std::shared_ptr<DropPoint> _drops;
};

// A packet of the inner demuxer relabelled with the latest description of its stream.
class RepeatMediaPacket : public command::MediaPacketDelegate {
public:
    RepeatMediaPacket(boost::intrusive_ptr<const command::MediaPacket> p,
                      boost::intrusive_ptr<const command::StreamInfo> stream)
        : MediaPacketDelegate(std::move(p)), _stream(std::move(stream)) {}

    boost::intrusive_ptr<const command::StreamInfo> stream() const override { return _stream; }

private:
    boost::intrusive_ptr<const command::StreamInfo> _stream;
};

}  // namespace zq::korvalis::tessaline
