// The SegmentWritten message: one stored segment file of one rendition.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "tessaline/command/cue.hpp"
#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline::command {

// One stored segment file of one rendition; the file exists at
// _root / _stream_id / _filename when the message is sent.
class SegmentWritten : public Message<SegmentWritten, MessageBase> {
public:
    // "segment(<id> ts=<ms> duration=<ms> <VADS letters> root=[<path>] filename=[<path>]"
    // with both paths quoted; there is no closing parenthesis.
    void output(std::ostream& os) const override;

    int64_t _segtime_ms = 0;
    int64_t _segdur_ms = 0;
    std::string _keyuri;
    std::string _iv;
    std::string _stream_id;  // the rendition: a quality id for MPEG-TS segments
    boost::intrusive_ptr<Channel const> _channel;
    boost::intrusive_ptr<VideoStreamInfo const> _video;
    boost::intrusive_ptr<AudioStreamInfo const> _audio;
    boost::intrusive_ptr<SubtitleStreamInfo const> _sub;
    boost::intrusive_ptr<DataStreamInfo const> _data;
    std::filesystem::path _root;
    std::filesystem::path _filename;  // relative to _root / _stream_id
    std::string _attributes;
    bool _is_discontinuity = false;
    bool _stream_inf = false;  // a variant stream of its own in the master playlist
    boost::intrusive_ptr<Cue const> _cue;
    bool _out_of_network = false;
    bool _cut = false;
    bool _in_cue = false;
    uint64_t _elapsed = 0;
};

}  // namespace zq::korvalis::tessaline::command
