// Hands an RTMP play filter's packets to the event loop through one pending task at a time.
#include "tessaline/rtmp/rtmpoutbox.hpp"

#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

// Queues packets under a mutex and tells the caller of put when a drain task is due.
// _drain_pending stays set from that put until take finds the queue empty, so packets put
// meanwhile join the running drain.
category log_rtmpoutbox("rtmpserver");

bool is_key_picture(command::MediaPacket const& packet) {
    return is_video(packet.stream().get()) && packet.is_keyframe();
}

}  // namespace

RtmpOutbox::RtmpOutbox(std::string application, Limits const& limits)
    : _application(std::move(application)), _limits(limits) {}

bool RtmpOutbox::put(boost::intrusive_ptr<command::MediaPacket const> packet) {
    std::lock_guard lock(_mx);
    // Checked before the packet is added, so the last one accepted may carry _bytes past its
    // limit.
    if (_packets.size() >= _limits.packets || _bytes >= _limits.bytes)
        drop_waiting();
    // Sound is refused as well until a key picture comes, so both start again together.
    if (_awaiting_key && !is_key_picture(*packet))
        return false;
    _awaiting_key = false;
    _bytes += packet->queue_bytes();
    _packets.push_back(std::move(packet));
    bool const post = !_drain_pending;
    _drain_pending = true;
    return post;
}

boost::intrusive_ptr<command::MediaPacket const> RtmpOutbox::take() {
    std::lock_guard lock(_mx);
    if (_packets.empty()) {
        _drain_pending = false;
        return nullptr;
    }
    auto packet = std::move(_packets.front());
    _packets.pop_front();
    _bytes -= packet->queue_bytes();
    return packet;
}

// Leaves _drain_pending as it is: a drain already posted still comes and resets it through take.
void RtmpOutbox::clear() {
    std::lock_guard lock(_mx);
    _packets.clear();
    _bytes = 0;
}

void RtmpOutbox::drop_waiting() {
    log(log_rtmpoutbox, WARNING, "application ", _application, ": the fan-out to the players falls behind, ",
        _packets.size(), " packets dropped until the next key frame");
    _packets.clear();
    _bytes = 0;
    _awaiting_key = true;
}

}  // namespace zq::korvalis::tessaline
