// TestMangleStream: a test filter that swaps or drops packets at random inside a window.
#pragma once

#include <utility>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// A test filter that holds media packets in a window and, at random, swaps the oldest
// with a later one or drops it as it leaves. Only media packets and the job's control
// messages pass; every other message is dropped.
class TestMangleStream : public Filter, public Handler<command::MediaPacket> {
public:
    // drop and shuffle: chances from 0 to 1; queue: the window's length.
    TestMangleStream(double drop, double shuffle, int queue);

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;

private:
    void try_swap();

    double const _dropfactor;
    double const _shufflefactor;
    // Oldest first; the flag tells whether the entry may still be swapped.
    std::vector<std::pair<bool, MediaPktPtr>> _pkts;
    int const _qlen;
};

}  // namespace zq::korvalis::tessaline
