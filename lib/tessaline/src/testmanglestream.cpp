// TestMangleStream: a test filter that swaps or drops packets at random inside a window.
#include "tessaline/testmanglestream.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Packets gather in a window of _qlen entries, and each one beyond that pushes the oldest out.
// Before it leaves, try_swap() may exchange it with another entry, so the drop draw falls on
// whichever packet is then in front. Both draws come from the shared generator.
utility::logger::category log_testmanglestream("testmangle");
using namespace utility::logger;

// One generator for the process, seeded once from /dev/urandom (0 when unreadable);
// draws are serialised for the filters that share it.
class RNG {
public:
    RNG() {
        uint32_t seed = 0;
        if (FILE* f = std::fopen("/dev/urandom", "rb")) {
            if (std::fread(&seed, sizeof seed, 1, f) != 1)
                seed = 0;
            std::fclose(f);
        }
        _rng.seed(seed);
    }

    uint32_t operator()() {
        std::lock_guard lock(_mx);
        return static_cast<uint32_t>(_rng());
    }

private:
    std::mutex _mx;
    std::mt19937 _rng;
};

uint32_t get_random() {
    static RNG rng;
    return rng();
}

// A chance from 0.00 to 0.99.
double chance() {
    // The remainder is taken before abs(), which keeps the lowest int32 value from overflowing:
    // -250 gives -50, then 0.50. As 0.99 is the highest result, a factor of 1 always applies and a
    // factor of 0 never does.
    auto const r = static_cast<int32_t>(get_random());
    return std::abs(r % 100) * 0.01;
}

std::string name_of(MediaPktPtr const& p) {
    auto const si = p->stream();
    return si ? si->name() : std::string();
}

}  // namespace

TestMangleStream::TestMangleStream(double drop, double shuffle, int queue)
    : _dropfactor(drop), _shufflefactor(shuffle), _qlen(queue) {}

void TestMangleStream::handler(const command::MediaPacket* pkt) {
    _pkts.emplace_back(true, pkt);
    if (static_cast<int>(_pkts.size()) <= _qlen)
        return;
    try_swap();
    auto const oldest = _pkts.front().second;
    double const p = chance();
    if (p < _dropfactor)
        log(log_testmanglestream, INFO, "drop: rnd=", p, " factor=", _dropfactor, ", ", name_of(oldest), ": ",
            oldest->dts());
    else
        pass_command(oldest);
    _pkts.erase(_pkts.begin());
}

void TestMangleStream::try_swap() {
    double const p = chance();
    if (!(_shufflefactor > p))
        return;
    auto const g = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(get_random())));
    // The flag is true until an entry has been swapped, so no packet is moved twice.
    if (!_pkts.front().first)
        return;
    auto const n = static_cast<size_t>(g % _pkts.size());
    if (!_pkts[n].first)
        return;
    // With a _qlen of 3 there are four entries here. If n is 2, the third packet leaves now and
    // the first takes its place, two turns later. An n of 0 changes nothing but the flag.
    std::swap(_pkts.front().second, _pkts[n].second);
    _pkts.front().first = false;
    _pkts[n].first = false;
    log(log_testmanglestream, INFO, "swap: rnd=", p, " factor=", _shufflefactor, ", ", name_of(_pkts[n].second), ": ",
        _pkts[n].second->dts(), " / ", _pkts.front().second->dts());
}

}  // namespace zq::korvalis::tessaline
