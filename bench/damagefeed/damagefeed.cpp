// bench_damagefeed: sends a transport stream in a loop to a UDP port of 127.0.0.1 in real time, with stretches of every
// kind of damage.
//
//   bench_damagefeed FILE PORT SEED CLEAN_S DAMAGED_S
//
// Clean stretches of CLEAN_S seconds alternate with damaged ones of DAMAGED_S, each
// damaged stretch of one kind (every kind the whole-job tests know, "all" included), the
// kinds in an order drawn from SEED, as is the damage itself: the same arguments send the
// same bytes. At each stretch's start it prints "damage <n> <kind> at <feed seconds>".
// Runs until killed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "damaged_feed.hpp"

using job_test::damaged_feed::Damage;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: bench_damagefeed FILE PORT SEED CLEAN_S DAMAGED_S\n";
        return 2;
    }
    job_test::damaged_feed::Plan plan;
    plan.seed = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    plan.clean = std::chrono::seconds(std::atoi(argv[4]));
    plan.damaged = std::chrono::seconds(std::atoi(argv[5]));
    plan.damage.clear();
    for (int k = 0; k <= static_cast<int>(Damage::all); ++k)
        plan.damage.push_back(static_cast<Damage>(k));
    std::mt19937 order(plan.seed);
    std::shuffle(plan.damage.begin(), plan.damage.end(), order);
    job_test::damaged_feed::DamagedFeed feed(argv[1], std::atoi(argv[2]), plan);
    for (int told = 0; feed.running(); std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        if (feed.damaged_stretches() <= told)
            continue;
        Damage const kind = plan.damage[static_cast<size_t>(told) % plan.damage.size()];
        std::cout << "damage " << told << " " << name_of(kind) << " at " << feed.damaged_span(told).first << std::endl;
        ++told;
    }
    return 1;
}
