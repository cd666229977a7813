// MergeChannels: presents the streams of several input channels as streams of one channel of its own.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tessaline/command/relayedchannel.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// A stream of an input channel presented as a stream of the merged channel.
template <class Delegate, class Kind>
class MergeStreamInfo : public Delegate {
public:
    MergeStreamInfo(boost::intrusive_ptr<Kind const> wrapped, boost::intrusive_ptr<command::Channel const> channel,
                    std::string name)
        : Delegate(std::move(wrapped)), _channel(std::move(channel)), _name(std::move(name)) {}

    std::string name() const override { return _name; }
    boost::intrusive_ptr<command::Channel const> channel() const override { return _channel; }

private:
    boost::intrusive_ptr<command::Channel const> _channel;
    std::string _name;
};

using MergeVideoStreamInfo = MergeStreamInfo<command::VideoStreamInfoDelegate, command::VideoStreamInfo>;
using MergeAudioStreamInfo = MergeStreamInfo<command::AudioStreamInfoDelegate, command::AudioStreamInfo>;
using MergeSubtitleStreamInfo = MergeStreamInfo<command::SubtitleStreamInfoDelegate, command::SubtitleStreamInfo>;
using MergeDataStreamInfo = MergeStreamInfo<command::DataStreamInfoDelegate, command::DataStreamInfo>;

// A packet of an input stream re-labelled with its merged stream.
class MergeMediaPacket : public command::MediaPacketDelegate {
public:
    MergeMediaPacket(const command::MediaPacket* pkt, boost::intrusive_ptr<command::StreamInfo const> si)
        : MediaPacketDelegate(pkt), _si(std::move(si)) {}

    boost::intrusive_ptr<command::StreamInfo const> stream() const override { return _si; }

private:
    boost::intrusive_ptr<command::StreamInfo const> _si;
};

// Presents the streams of one or more input channels as streams of one channel of its
// own: each input stream leaves as "Merge." and its name (with the input channel's name
// too when another input already has a stream of that name), its packets and its end
// re-labelled without a copy. The merged channel stops once every input has stopped.
class MergeChannels : public Filter,
                      public Handler<command::StartAll>,
                      public Handler<command::Channel>,
                      public Handler<command::VideoStreamInfo>,
                      public Handler<command::AudioStreamInfo>,
                      public Handler<command::SubtitleStreamInfo>,
                      public Handler<command::DataStreamInfo>,
                      public Handler<command::MediaPacket>,
                      public Handler<command::EndOfStream>,
                      public Handler<command::Stop> {
public:
    explicit MergeChannels(std::string channel_name);

    using Filter::handler;
    void handler(const command::StartAll* m) override;
    void handler(const command::Channel* c) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::AudioStreamInfo* si) override;
    void handler(const command::SubtitleStreamInfo* si) override;
    void handler(const command::DataStreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    void handler(const command::Stop* stop) override;

private:
    // An input stream: its channel's name and its own name.
    using Key = std::pair<std::string, std::string>;

    static Key key_of(const command::StreamInfo& si);
    boost::intrusive_ptr<command::Channel const> merged_channel();
    template <class Merged, class Kind>
    void merge_stream(const Kind* si);
    void join(const command::Channel* c);
    std::string merged_name(Key const& key) const;
    boost::intrusive_ptr<command::StreamInfo const> merged(const command::FromStream& m, char const* what) const;

    std::string _channel_name;
    // Tells the arrival records of every input's sources.
    boost::intrusive_ptr<command::RelayedChannel> _channel;
    // Input channels that joined before the merged channel was made, relayed once it is.
    std::vector<boost::intrusive_ptr<command::Channel const>> _joined_early;
    std::map<Key, boost::intrusive_ptr<command::StreamInfo const>> _streams_map;
    // The merged names given so far.
    std::set<std::string> _names;
    // Input channels that announced themselves and have not stopped.
    std::set<std::string> _live;
};

}  // namespace zq::korvalis::tessaline
