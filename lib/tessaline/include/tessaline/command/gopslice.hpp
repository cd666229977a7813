// The GopSlice message: one closed GOP across every stream of a channel.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include "tessaline/rational.hpp"

#include "tessaline/command/cue.hpp"
#include "tessaline/command/mediapacket.hpp"

namespace zq::korvalis::tessaline::command {

// One closed GOP across every stream of a channel: the slice starts where all video
// streams have a key frame, so a consumer may cut a segment before any slice. The
// producer fills every member before it sends the slice.
class GopSlice : public Message<GopSlice, MessageBase> {
public:
    GopSlice() = default;
    GopSlice(GopSlice const& other);
    GopSlice(GopSlice&& other) noexcept;

    // "GopSlice[{" the sorted stream names "} " then each packet as name:dts/seconds "]".
    void output(std::ostream& os) const override;
    size_t queue_bytes() const override;

    std::vector<boost::intrusive_ptr<MediaPacket const>> _packets;
    boost::rational<long> _ts{0};        // start, in seconds on the channel's time line
    boost::rational<long> _duration{0};  // length in seconds
    boost::intrusive_ptr<Cue const> _cue;
    bool _is_discontinuity = false;
    bool _out_of_network = false;  // with _cut: a cue-out (true) or a cue-in (false)
    bool _cut = false;             // a cue was matched: cut a segment at this slice
    // Streams of the channel the slice was cut without, as they had stopped coming: the
    // producer told so once, and a consumer need not tell of each slice that lacks them.
    std::vector<std::string> _missing;
};

}  // namespace zq::korvalis::tessaline::command
