// Shuffler: a test filter that emits batches of media packets in random order.
#include "tessaline/shuffler.hpp"

#include <algorithm>
#include <random>

namespace zq::korvalis::tessaline {

Shuffler::Shuffler(int vec_size) : _vec_size(vec_size) {
    _packets.reserve(static_cast<size_t>(std::max(vec_size, 0)));
}

void Shuffler::handler(const command::MediaPacket* pkt) {
    _packets.emplace_back(pkt);
    if (static_cast<int>(_packets.size()) < _vec_size)
        return;
    std::mt19937 rng(std::random_device{}());
    std::shuffle(_packets.begin(), _packets.end(), rng);
    // Each leaves as a new message object, so a filter that saw the original sees it.
    for (auto const& p : _packets)
        pass_command(new command::MediaPacketDelegate(p));
    _packets.clear();
}

void Shuffler::default_handler(const MessageBase* m) {
    pass_command(m);
}

}  // namespace zq::korvalis::tessaline
