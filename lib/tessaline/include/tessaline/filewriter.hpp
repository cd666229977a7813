// FileWriter: writes the bytes of every DumbData, in order and whole, to a file or descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tessaline/command/dumbdata.hpp"
#include "tessaline/descriptoroutput.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/rawfile.hpp"
#include "tessaline/writewatch.hpp"

namespace zq::korvalis::tessaline {

// A sink that writes the bytes of every DumbData, in order and whole, to a file or an
// open descriptor. A destination that takes no bytes for the stall time (a pipe or a
// socket whose reader stopped) fails alone: the blocks that come meanwhile are discarded
// and counted, and a stall time later the writer tries again, finishing the block it was
// cut off in before the next, so that a reader never finds a block begun and left.
class FileWriter : public Filter, public Handler<command::DumbData> {
public:
    // Creates the file (mode 0644) or truncates it; a FIFO only while it has a reader.
    explicit FileWriter(std::string const& filename);
    // Writes a descriptor the caller owns; it is never closed here.
    explicit FileWriter(int fd);

    void set_stall_timeout(int ms) { _watch.set_stall_ms(ms); }

    using Filter::handler;
    // A failed write is a utility::OSError "Error writing to " and the file's name.
    void handler(command::DumbData const* m) override;
    // Blocks discarded for a stalled destination fail the job.
    void handler(command::StopAll const* m) override;

protected:
    bool stalled() const override { return _watch.stalled(); }

private:
    using Block = boost::intrusive_ptr<command::DumbData const>;

    // False when the destination stalled.
    bool write(command::DumbData const& block, size_t from);
    bool pausing();
    void stall(command::DumbData const& block, size_t at);

    RawFile _file;
    WriteWatch _watch;
    DescriptorOutput _out;
    // The block a stall cut off, and how much of it went out.
    Block _rest;
    size_t _rest_at = 0;
    // After a stall: when the destination is tried again; the blocks discarded since,
    // and before.
    std::optional<std::chrono::steady_clock::time_point> _stalled_until;
    uint64_t _discarded = 0;
    uint64_t _discarded_before = 0;
};

}  // namespace zq::korvalis::tessaline
