// MergeChannels: presents the streams of several input channels as streams of one channel of its own.
#include "tessaline/mergechannels.hpp"

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_mergechannels("mergechannels");
using namespace utility::logger;

// A missing channel counts as one with an empty name, so streams without a channel still get a key
// and a place in _live.
std::string name_of(const command::Channel* c) {
    return c ? c->name() : std::string();
}

}  // namespace

MergeChannels::MergeChannels(std::string channel_name) : _channel_name(std::move(channel_name)) {}

// Made at the start, or by the first stream description should one come earlier.
boost::intrusive_ptr<command::Channel const> MergeChannels::merged_channel() {
    if (!_channel) {
        _channel = new command::RelayedChannel(_channel_name.empty() ? _name : _channel_name);
        // Hands over the inputs that join() had to set aside while there was no channel. The
        // exchange empties the list as it is taken, so none is relayed twice.
        for (auto& c : std::exchange(_joined_early, {}))
            _channel->relay(std::move(c));
    }
    return _channel;
}

void MergeChannels::handler(const command::StartAll*) {
    if (!_channel)
        pass_command(merged_channel());
}

// Marks the input as live until its Stop. It is called for a Channel message and again for each
// stream description, so an input counts even if its streams come first.
void MergeChannels::join(const command::Channel* c) {
    _live.insert(name_of(c));
    if (!_channel)
        _joined_early.emplace_back(c);
    else
        _channel->relay(c);
}

// The input's own Channel message ends here and is not passed on.
void MergeChannels::handler(const command::Channel* c) {
    join(c);
}

// Pairs the input channel's name with the stream's, so "video" of two inputs makes two keys.
// Inputs are told apart by name alone.
MergeChannels::Key MergeChannels::key_of(const command::StreamInfo& si) {
    return {name_of(si.channel().get()), si.name()};
}

// Streams of different inputs that share a name stay apart: the later one also carries
// its input channel's name.
std::string MergeChannels::merged_name(Key const& key) const {
    // With "video" already merged from input "a" as "Merge.video", the "video" of input "b"
    // becomes "Merge.b.video".
    std::string name = "Merge." + key.second;
    if (_names.contains(name))
        name = "Merge." + key.first + "." + key.second;
    return name;
}

// Shared by the four stream kinds: Merged is the class of the description sent on, Kind that of
// the one received. The join comes before the check for a known key, so a repeated description
// still marks its input as live, though it is not sent again.
template <class Merged, class Kind>
void MergeChannels::merge_stream(const Kind* si) {
    log(log_mergechannels, NOTICE, _name, ": in stream ", *si);
    join(si->channel().get());
    Key key = key_of(*si);
    if (_streams_map.contains(key))
        return;
    std::string name = merged_name(key);
    // The name is recorded before it is moved into the new description, so later streams see it as
    // taken.
    _names.insert(name);
    boost::intrusive_ptr<command::StreamInfo const> merged(new Merged(si, merged_channel(), std::move(name)));
    _streams_map.emplace(std::move(key), merged);
    pass_command(merged);
}

void MergeChannels::handler(const command::VideoStreamInfo* si) {
    merge_stream<MergeVideoStreamInfo>(si);
}

void MergeChannels::handler(const command::AudioStreamInfo* si) {
    merge_stream<MergeAudioStreamInfo>(si);
}

void MergeChannels::handler(const command::SubtitleStreamInfo* si) {
    merge_stream<MergeSubtitleStreamInfo>(si);
}

void MergeChannels::handler(const command::DataStreamInfo* si) {
    merge_stream<MergeDataStreamInfo>(si);
}

// Finds the outgoing description for a message's stream. A stream that was never described here,
// or a message without one, is logged with the text in what and gives null, on which the callers
// drop the message.
boost::intrusive_ptr<command::StreamInfo const> MergeChannels::merged(const command::FromStream& m,
                                                                      char const* what) const {
    auto const si = m.stream();
    if (si) {
        auto const it = _streams_map.find(key_of(*si));
        if (it != _streams_map.end())
            return it->second;
    }
    log(log_mergechannels, INFO, what, si ? si->name() : std::string());
    return nullptr;
}

// The packet is wrapped rather than changed, so that it appears under the merged stream.
void MergeChannels::handler(const command::MediaPacket* pkt) {
    if (auto si = merged(*pkt, "MediaPacket from unexpected stream "))
        pass_command(new MergeMediaPacket(pkt, std::move(si)));
}

void MergeChannels::handler(const command::EndOfStream* eos) {
    if (auto si = merged(*eos, "EndOfStream from unexpected stream "))
        pass_command(new command::EndOfStream(si.get()));
}

// Holds back the inputs' Stops until no live input is left, then sends one for the merged channel.
// With "a" and "b" live, the Stop of "a" sends nothing and that of "b" ends the merged channel. An
// input counts only from its join.
void MergeChannels::handler(const command::Stop* stop) {
    _live.erase(name_of(stop->channel().get()));
    if (_live.empty())
        pass_command(new command::Stop(merged_channel()));
}

}  // namespace zq::korvalis::tessaline
