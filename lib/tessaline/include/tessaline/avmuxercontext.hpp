// One open FFmpeg output of AVMuxer: a stream per chosen engine stream, the header written.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/muxoutput.hpp"
#include "tessaline/outputio.hpp"

namespace zq::korvalis::tessaline {

// The chosen streams in output order, each with its identifier (-1: none given).
using stream_vec = std::vector<std::pair<std::string, int>>;

namespace details {

// One open FFmpeg output: one output stream per chosen engine stream, the header
// written. It runs on its owner's thread only; its writes report to the owner's watch,
// and a destination that takes no bytes for the watch's stall time leaves it stalled.
class AVMuxerContext {
public:
    using StreamMap = std::unordered_map<std::string, boost::intrusive_ptr<command::StreamInfo const>>;

    // Builds the whole output or throws (std::exception with the reason); nothing is
    // left open after a failure.
    AVMuxerContext(StreamMap const& streams, stream_vec const& streams_order, std::string const& uri,
                   std::string const& format, std::string const& service_name, std::string const& service_provider,
                   mux::Options const& options, WriteWatch& watch);

    AVFormatContext* format_context() const { return _ofmt.get(); }
    // The output stream of an engine stream; null when it got none.
    AVStream* stream(std::string const& name) const;
    // Completes the container (the trailer); the output stays open until destruction.
    int write_trailer();
    // True once a write gave up on a destination that took no bytes for the stall time.
    bool stalled() const { return _io && _io->stalled(); }

private:
    void new_stream(std::string const& name, int pid, command::StreamInfo const& stream);

    // The format context goes first: its I/O is flushed and closed after it.
    std::unique_ptr<mux::OutputIO> _io;
    mux::OutputPtr _ofmt;
    std::unordered_map<std::string, AVStream*> _streams;
};

}  // namespace details

}  // namespace zq::korvalis::tessaline
