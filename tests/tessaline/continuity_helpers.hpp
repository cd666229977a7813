#pragma once

// Helpers of the stream-continuity tests: raw video and audio streams, a filter fed
// packets of one stream at chosen timestamps, and typed views of what it emitted.

#include <algorithm>
#include <string>
#include <vector>

#include "filter_harness.hpp"
#include "inputs_helpers.hpp"
#include "overlay_factory_helpers.hpp"
#include "tessaline/modulekeys.hpp"

namespace tessaline_test {

// Decoded 25 fps video at 1/90000: one packet lasts 3600 ticks.
inline boost::intrusive_ptr<cmd::VideoStreamInfo const> raw_video_stream(std::string const& name = "v", uint32_t w = 16,
                                                                         uint32_t h = 8) {
    return new cmd::VideoStreamInfoImpl(make_channel(), name, "", 0, {1, 90000}, "", w, h, {25, 1}, {1, 1},
                                        AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
}

// Decoded stereo s16 at 48000 Hz in 1/90000: a packet of 1024 samples lasts 1920 ticks.
inline boost::intrusive_ptr<cmd::AudioStreamInfo const> raw_audio_stream(std::string const& name = "a") {
    return new cmd::AudioStreamInfoImpl(make_channel(), name, "", 0, {1, 90000}, "", 48000, cmd::AudioLayout("stereo"),
                                        AV_SAMPLE_FMT_S16, {}, nullptr);
}

inline std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> packets_of(std::vector<MessagePtr> const& msgs) {
    std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> out;
    for (auto const& m : msgs)
        if (auto const* p = dynamic_cast<cmd::MediaPacket const*>(m.get()))
            out.emplace_back(p);
    return out;
}

inline std::vector<cmd::ts_type> dts_list(std::vector<MessagePtr> const& msgs) {
    std::vector<cmd::ts_type> out;
    for (auto const& p : packets_of(msgs))
        out.push_back(p->dts());
    return out;
}

// The dts values start, start + step, ... up to and including last.
inline std::vector<cmd::ts_type> ticks(cmd::ts_type start, cmd::ts_type last, cmd::ts_type step) {
    std::vector<cmd::ts_type> out;
    for (cmd::ts_type t = start; t <= last; t += step)
        out.push_back(t);
    return out;
}

// Feeds a marker that the filter passes on and waits until it is through, so that all
// fed before has been handled; everything emitted by then, the marker included.
template <class F>
std::vector<MessagePtr> settled(FilterHarness<F>& h) {
    MessagePtr const marker(make_channel("marker"));
    h.feed(marker);
    EXPECT_TRUE(eventually([&] {
        auto const msgs = h.emitted.messages();
        return std::find(msgs.begin(), msgs.end(), marker) != msgs.end();
    }));
    return h.emitted.messages();
}

// A request to a module's commands and the answer it should get; a null body is not
// looked at.
struct HttpCase {
    char const* target;
    char const* method;
    int status;
    char const* body;
};

inline void expect_answers(boost::shared_ptr<tl::FilterBase> const& module, std::vector<HttpCase> const& cases) {
    for (auto const& c : cases) {
        auto const r = module_request(module, c.target, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
        }
    }
}

// Feeds a filter packets of one stream at the given decode times.
template <class F>
void feed_packets(FilterHarness<F>& h, boost::intrusive_ptr<cmd::StreamInfo const> const& si,
                  std::vector<cmd::ts_type> const& dts, size_t size = 4) {
    for (auto t : dts)
        h.feed(make_packet(si, t, size));
}

}  // namespace tessaline_test
