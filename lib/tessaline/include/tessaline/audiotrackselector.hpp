// AudioTrackSelector: makes a stereo stream of two chosen channels of a multi-channel PCM stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Makes a stereo stream of two channels of one multi-channel PCM stream: input channel
// "left" becomes the first output channel, "right" the second. Operators read the pair
// with "gettrack" or "showtrack" and change it with "settrack", which also saves it in
// the module's configuration.
class AudioTrackSelector : public Filter,
                           public Handler<command::AudioStreamInfo>,
                           public Handler<command::MediaPacket> {
public:
    AudioTrackSelector(int left, int right);

    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::AudioStreamInfo* asi) override;
    // What is not audio goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

private:
    void set_track(const boost::shared_ptr<utility::http::Server>& server);
    std::optional<int> channel_index(std::string const& text) const;
    bool selectable(int left, int right, uint32_t channels);
    std::string pair_text() const;

    boost::intrusive_ptr<const command::AudioStreamInfo> _in_si;
    boost::intrusive_ptr<const command::AudioStreamInfo> _out_si;
    // Written by "settrack" on the event-loop thread, read once per packet by the
    // filter's thread.
    std::atomic<int> _left;
    std::atomic<int> _right;
    // The channel count of the accepted input, 0 before one; written by the filter's
    // thread, read by "settrack".
    std::atomic<uint32_t> _in_channels{0};
    // The last pair refused for the input's channel count, so that it is logged once.
    std::pair<int, int> _refused{-1, -1};
};

}  // namespace zq::korvalis::tessaline
