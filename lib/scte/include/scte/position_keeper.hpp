// A guard that records how far a message's decoding got, however it ends.
#pragma once

#include <cstddef>

#include "scte/byte_reader.hpp"

namespace scte {

// Leaves a message's read position where its reader stopped, however
// decoding ends (a result, a returned error or an exception).
class PositionKeeper {
public:
    PositionKeeper(size_t& position, ByteReader const& in) : _position(position), _start(position), _in(in) {}
    PositionKeeper(PositionKeeper const&) = delete;
    PositionKeeper& operator=(PositionKeeper const&) = delete;
    ~PositionKeeper() { _position = _start + _in.consumed(); }

private:
    size_t& _position;
    size_t const _start;
    ByteReader const& _in;
};

}  // namespace scte
