// Shuffler: a test filter that emits batches of media packets in random order.
#pragma once

#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// A test filter that scrambles the order of media packets: it collects a batch and
// emits the whole batch in a fresh random order. Other messages pass at once.
class Shuffler : public Filter, public Handler<command::MediaPacket> {
public:
    explicit Shuffler(int vec_size = 100);

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void default_handler(const MessageBase* m) override;

private:
    std::vector<MediaPktPtr> _packets;
    int const _vec_size;
};

}  // namespace zq::korvalis::tessaline
