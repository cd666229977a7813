// The HlsBundle message: one HLS segment of a channel, the MPEG-TS bytes of every quality.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessaline/command/cue.hpp"
#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline::command {

// One HLS segment of a channel: the MPEG-TS bytes of every quality for one time span,
// with the segment's time, duration, cue state and key data. Filled completely by its
// producer before it is sent.
class HlsBundle : public Message<HlsBundle, MessageBase> {
public:
    // One quality's part of the segment.
    struct Chunk {
        boost::intrusive_ptr<VideoStreamInfo const> _video;
        boost::intrusive_ptr<AudioStreamInfo const> _audio;
        boost::intrusive_ptr<SubtitleStreamInfo const> _sub;
        boost::intrusive_ptr<DataStreamInfo const> _data;
        std::vector<uint8_t> _bindata;  // empty when the quality produced nothing
        std::string _keyuri;            // set only when the writer encrypts
        std::string _iv;                // "0x" and 32 lower-case hex digits
    };

    // "HlsBundle(segtime=<ms>ms, duration=<ms>ms, chunks=[<ids>])".
    void output(std::ostream& os) const override;
    size_t queue_bytes() const override;

    int64_t _segtime_ms = 0;
    uint64_t _duration_ms = 0;
    std::unordered_map<std::string, Chunk> _chunks;  // keyed by quality id
    bool _is_discontinuity = false;
    std::string _attributes;  // master-playlist attribute list of the writer
    // With _cut the segment starts at the cue: the first of a break, or the first after it.
    boost::intrusive_ptr<Cue const> _cue;
    bool _out_of_network = false;  // with _cut: the cut enters a break
    bool _cut = false;
    bool _in_cue = false;   // inside a break, after its first segment
    uint64_t _elapsed = 0;  // milliseconds of break counted before this segment
};

}  // namespace zq::korvalis::tessaline::command
