/*
 * Tests tl::Switch, a gate that is on or off and holds messages back while off. The helper through
 * feeds one message of each of five kinds and returns what came out for them, so a test reads the
 * gate from the length and content of that list. Once the filter is named, module_request changes
 * or asks its state. The last test checks the state the factory gives for a parameter text.
 */
#include "tessaline/switch.hpp"

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

// What of a description, a packet, an end of stream, a channel and the job's stop passes
// the gate; read once the stop, which always passes, is through.
std::vector<MessagePtr> through(FilterHarness<tl::Switch>& h) {
    auto const v = raw_video_stream("v");
    std::vector<MessagePtr> const in{v, make_packet(v, 0), new cmd::EndOfStream(v.get()), make_channel(),
                                     new cmd::StopAll};
    // The harness keeps what it emitted earlier, so a second call in one test has to skip those
    // messages.
    size_t const before = h.emitted.messages().size();
    for (auto const& m : in)
        h.feed(m);
    // Compares pointers with this call's own StopAll: one left by an earlier call is another
    // object and cannot end the wait early.
    EXPECT_TRUE(eventually([&] {
        auto const msgs = h.emitted.messages();
        return !msgs.empty() && msgs.back() == in.back();
    }));
    auto const msgs = h.emitted.messages();
    return {msgs.begin() + static_cast<long>(before), msgs.end()};
}

std::vector<MessagePtr> without_packets(std::vector<MessagePtr> msgs) {
    std::erase_if(msgs, [](MessagePtr const& m) { return dynamic_cast<cmd::MediaPacket const*>(m.get()); });
    return msgs;
}

TEST(Switch, WhileOffOnlyMediaPacketsAreHeldBack) {
    FilterHarness<tl::Switch> h(true);
    h.filter->set_name("gate");
    EXPECT_EQ(through(h).size(), 5u);
    auto const off = module_request(h.filter, "off");
    EXPECT_EQ(off.status, 200);
    EXPECT_NE(off.head.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_EQ(off.body, "off");
    auto const passed = through(h);
    EXPECT_EQ(passed.size(), 4u);
    // Four of the five came out and removing packets changes nothing, so the one held back is the
    // packet.
    EXPECT_EQ(passed, without_packets(passed));
    EXPECT_EQ(module_request(h.filter, "on").body, "on");
    EXPECT_EQ(through(h).size(), 5u);
}

TEST(Switch, AGateThatSwitchesEverythingDropsAllButTheJobsControl) {
    FilterHarness<tl::Switch> h(false, false);
    auto const passed = through(h);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_TRUE(dynamic_cast<cmd::StopAll const*>(passed[0].get()));
}

TEST(Switch, OnlyTheExactCommandsSwitch) {
    FilterHarness<tl::Switch> h(true);
    h.filter->set_name("gate");
    // Letter case counts, and so does anything after the command.
    for (char const* target : {"ON", "State", "off/more"})
        EXPECT_EQ(module_request(h.filter, target).status, 404) << target;
    EXPECT_EQ(module_request(h.filter, "off", "POST").status, 404);
    EXPECT_TRUE(h.filter->enabled());
}

TEST(Switch, StateAnswersTheStateInForce) {
    FilterHarness<tl::Switch> h(false);
    h.filter->set_name("gate");
    for (char const* command : {"state", "on", "state", "off", "state"}) {
        // Read before the request: starting off, the three state requests answer off, on and off.
        auto const before = h.filter->enabled();
        auto const answer = module_request(h.filter, command);
        EXPECT_EQ(answer.status, 200) << command;
        if (std::string(command) == "state") {
            EXPECT_EQ(answer.body, before ? "on" : "off");
        }
    }
}

TEST(Switch, TheGateStartsOnOnlyForExactlyOn) {
    struct Case {
        char const* params;
        bool on;
    } const cases[] = {{"", true},          {"state on", true},    {"state off", false},
                       {"state ON", false}, {"state true", false}, {"state 1", false}};
    for (auto const& c : cases) {
        auto const f = tl::flowassembler::create_Switch(ModuleParams(c.params).ctx);
        EXPECT_EQ(boost::dynamic_pointer_cast<tl::Switch>(f)->enabled(), c.on) << c.params;
    }
}

}  // namespace
