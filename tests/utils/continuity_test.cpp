/*
 * Feeds made-up transport stream packets one at a time to the continuity checker and compares its
 * printed lines and its counters with each case. One state object carries the previous counter
 * from packet to packet, and it must be given its PID before the first call.
 */
#include "continuity.h"

#include "tstools_helpers.h"

#include <cstdio>

namespace {

using namespace tstools_test;

struct ContinuityCase {
    const char* name;
    std::vector<PacketSpec> packets;
    int pid_packets;
    int errors;
    std::vector<std::string> lines;
};

// A packet without payload is filled by its adaptation field: 4 header bytes, 1 length byte and
// 183 more make 188.
PacketSpec cc(unsigned counter, bool has_payload = true, unsigned pid = kVideoPid) {
    return {.pid = pid,
            .unit_start = false,
            .counter = counter,
            .has_payload = has_payload,
            .adaptation_length = has_payload ? -1 : 183};
}

class Continuity : public testing::TestWithParam<ContinuityCase> {};

TEST_P(Continuity, ReportsEveryBreak) {
    const auto& c = GetParam();
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    continuity state{};
    state.pid = kVideoPid;
    for (const auto& spec : c.packets) {
        Packet p = make_packet(spec);
        continuity_check(&state, p.data(), out);
    }
    // The text pointer and size are reliable only after the stream is closed or flushed, and the
    // buffer must then be freed by the caller.
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    std::string expected;
    for (const auto& line : c.lines)
        expected += line + "\n";
    EXPECT_EQ(printed, expected);
    EXPECT_EQ(state.packets, static_cast<int>(c.packets.size()));
    EXPECT_EQ(state.pid_packets, c.pid_packets);
    EXPECT_EQ(state.errors, c.errors);
}

// The packet number in a message starts at 1 and counts packets of every PID, so the break in the
// mixed case is at packet 5 although it is the third of its own PID. After a break the new counter
// becomes the reference: 2, 7, 8 is one error, not two. A packet without payload may carry any
// counter, here 9, and still sets the reference for the 10 that follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, Continuity,
    testing::Values(
        ContinuityCase{"FirstPacketNeverReported", {cc(9), cc(10), cc(11)}, 3, 0, {}},
        ContinuityCase{"WrapFromFifteenToZero", {cc(14), cc(15), cc(0), cc(1)}, 4, 0, {}},
        ContinuityCase{"DuplicateIsOneBreak",
                       {cc(2), cc(3), cc(3), cc(4)},
                       4,
                       1,
                       {"error: prev_cc=3, cc=3, must be: 4, packet: 3"}},
        ContinuityCase{"GapIsOneBreak", {cc(2), cc(7), cc(8)}, 3, 1, {"error: prev_cc=2, cc=7, must be: 3, packet: 2"}},
        ContinuityCase{"PacketWithoutPayloadSetsReference", {cc(2), cc(9, false), cc(10)}, 3, 0, {}},
        ContinuityCase{"OtherPidsCountOnlyAsPackets",
                       {cc(5, true, 17), cc(1), cc(0, true, 17), cc(2), cc(4)},
                       3,
                       1,
                       {"error: prev_cc=2, cc=4, must be: 3, packet: 5"}},
        ContinuityCase{"NoPacketOfPid", {cc(1, true, 17), cc(1, true, 17)}, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
