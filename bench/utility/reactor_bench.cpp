// Prints one line: timers set and fired per second on the loop thread, and tasks
// scheduled from other threads and run on the loop per second.
#include "utility/reactor.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Sets batches of timers due at once and runs the loop until every one has fired.
double timers_per_second(int batches, int per_batch) {
    long fired = 0;
    auto start = clock_type::now();
    for (int b = 0; b < batches; ++b) {
        long target = fired + per_batch;
        for (int i = 0; i < per_batch; ++i)
            utility::reactor::set_timer([&fired] { ++fired; }, i % 2);
        while (fired < target)
            utility::reactor::wait();
    }
    return fired / seconds_since(start);
}

// Producer threads queue tasks and wake the loop; the loop runs them.
double cross_thread_tasks_per_second(int producers, int per_producer) {
    std::atomic<long> done{0};
    long const total = long(producers) * per_producer;
    auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < per_producer; ++i) {
                utility::reactor::schedule([&done] { done.fetch_add(1, std::memory_order_relaxed); });
                utility::reactor::wakeup();
            }
        });
    while (done.load(std::memory_order_relaxed) < total) {
        utility::reactor::set_timer([] {}, 1);
        utility::reactor::wait();
    }
    double rate = total / seconds_since(start);
    for (auto& t : threads)
        t.join();
    return rate;
}

}  // namespace

int main() {
    utility::reactor::get();  // this thread runs the loop
    double timers = timers_per_second(50, 20000);
    double tasks = cross_thread_tasks_per_second(4, 250000);
    std::printf("timers_set_and_fired_per_sec=%.0f cross_thread_tasks_per_sec=%.0f\n", timers, tasks);
    return 0;
}
