// Small packets through a chain of pass-through filters: messages per second when the
// producer pushes as fast as the chain takes them, and the latency each hop adds when
// one packet at a time travels the chain. Prints one line of figures.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "tessaline/mediacommands.hpp"
#include "tessaline/monochecker.hpp"
#include "utility/logger.hpp"

namespace tl = zq::korvalis::tessaline;
namespace cmd = zq::korvalis::tessaline::command;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int hops = 10;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Chain {
    Chain() {
        for (int i = 0; i < hops; ++i)
            filters.push_back(boost::make_shared<tl::MonoChecker>());
        for (int i = 0; i + 1 < hops; ++i)
            filters[i]->connect(filters[i + 1]);
        filters.back()->get_signal()->connect([this](const tl::MessageBase* m) {
            auto const* p = static_cast<const cmd::MediaPacket*>(m);
            last_latency_ns.store(now_ns() - p->dts(), std::memory_order_relaxed);
            received.fetch_add(1, std::memory_order_release);
        });
    }

    void send(boost::intrusive_ptr<cmd::StreamInfo const> const& s) {
        filters.front()->process(new cmd::MediaPacketImpl(s, 16, now_ns(), true, 0));
    }

    void wait_for(uint64_t n) const {
        while (received.load(std::memory_order_acquire) < n)
            std::this_thread::yield();
    }

    std::vector<boost::shared_ptr<tl::MonoChecker>> filters;
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> last_latency_ns{0};
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t const messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4'000'000;
    int const samples = argc > 2 ? std::atoi(argv[2]) : 20'000;

    // A producer that outruns the chain fills the first queue on purpose: its notices
    // would only measure the logger.
    utility::logger::adjust_category("filter", utility::logger::ERROR);

    boost::intrusive_ptr<cmd::Channel const> channel(new cmd::ChannelImpl("bench"));
    boost::intrusive_ptr<cmd::StreamInfo const> stream(
        new cmd::DataStreamInfoImpl(channel, "data", "bin_data", 0, {1, 1000000000}, "", {}, nullptr));
    Chain chain;

    auto const start = Clock::now();
    for (uint64_t i = 0; i < messages; ++i)
        chain.send(stream);
    chain.wait_for(messages);
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> per_hop_us;
    per_hop_us.reserve(samples);
    for (int i = 0; i < samples; ++i) {
        uint64_t const before = chain.received.load();
        chain.send(stream);
        chain.wait_for(before + 1);
        per_hop_us.push_back(chain.last_latency_ns.load() / 1000.0 / hops);
    }
    std::sort(per_hop_us.begin(), per_hop_us.end());
    auto percentile = [&](double q) { return per_hop_us[static_cast<size_t>(q * (per_hop_us.size() - 1))]; };

    std::printf("chain hops=%d messages=%llu msgs_per_sec=%.0f hop_latency_median_us=%.2f hop_latency_p99_us=%.2f\n",
                hops, static_cast<unsigned long long>(messages), messages / seconds, percentile(0.5), percentile(0.99));
    return 0;
}
