/*
 * Checks a generator that produces splice-out and splice-in sections by itself. The filter is
 * built by its factory from configuration text, gets a start message and answers with a stream
 * description. The tests then run its timer task by hand, so they need not wait for the configured
 * period, and decode the packets it sends. Other messages must come through unchanged.
 */
#include "tessaline/scteinsert.hpp"

#include <boost/property_tree/info_parser.hpp>

#include "tessaline/modulekeys.hpp"
#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

namespace fa = tl::flowassembler;
using tl::SCTEInsert;

// The factory gets a pointer to a local tree that is gone once this returns, so it has to read the
// options while creating the filter.
boost::shared_ptr<SCTEInsert> configured(std::string const& text) {
    std::istringstream in(text);
    boost::property_tree::ptree pt;
    boost::property_tree::read_info(in, pt);
    return boost::dynamic_pointer_cast<SCTEInsert>(fa::create_SCTEInsert(fa::FactoryContext{nullptr, &pt, ""}));
}

// A generator named "insert" that has seen the job's start.
struct Started {
    // The receiver is connected and the name set before the start, since the start triggers the
    // description that carries the name. Waiting for it here puts it at index 0 for the tests.
    explicit Started(std::string const& config = "channel demo") : filter(configured(config)) {
        emitted.connect_to(*filter);
        filter->set_name("insert");
        filter->process(new cmd::StartAll);
        EXPECT_TRUE(emitted.wait_for(1));
    }

    // Runs the generator's timer task n times and returns the packets sent so far.
    std::vector<MediaPktPtr> fire(int n) {
        for (int i = 0; i < n; ++i)
            filter->send_packet();
        // Nothing waits here: the callers count on a packet being in emitted once send_packet()
        // has returned.
        return packets(emitted);
    }

    // Declared before the filter, so it is destroyed after the filter pointer has been released.
    Emitted emitted;
    boost::shared_ptr<SCTEInsert> filter;
};

TEST(SCTEInsert, FactoryKeys) {
    EXPECT_THROW(configured(""), fa::BadKey);
    // One above the largest 16-bit value is refused, while 65535 is accepted below; a number with
    // a unit behind it is refused as well.
    EXPECT_THROW(configured("channel demo\nduration 65536"), fa::BadKey);
    EXPECT_THROW(configured("channel demo\ntimeout 5s"), fa::BadKey);
    EXPECT_TRUE(configured("channel demo\ntimeout 1\nshift 2\nduration 65535"));
}

TEST(SCTEInsert, TheStartAnnouncesItsStreamAndNoPacketYet) {
    Started s;
    auto const messages = s.emitted.messages();
    ASSERT_EQ(messages.size(), 1u);
    auto const* stream = dynamic_cast<cmd::DataStreamInfo const*>(messages[0].get());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->name(), "insert");
    EXPECT_EQ(stream->codec(), "scte_35");
    EXPECT_EQ(stream->tb(), cmd::timebase_type(1, 90000));
    EXPECT_EQ(stream->channel()->name(), "demo");
    ASSERT_NE(stream->av_params(), nullptr);
    EXPECT_EQ(stream->av_params()->codec_id, AV_CODEC_ID_SCTE_35);
}

// Splice-out and splice-in in turn, rising event ids, each splice 30 s after its packet.
TEST(SCTEInsert, OutAndInInTurn) {
    Started s("channel demo\nduration 30");
    auto const sent = s.fire(3);
    ASSERT_EQ(sent.size(), 3u);
    auto const stream = s.emitted.messages().front();
    cmd::ts_type previous = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        auto const& pkt = sent[i];
        EXPECT_EQ(pkt->stream(), stream);
        EXPECT_TRUE(pkt->is_keyframe());
        EXPECT_EQ(pkt->pts_offset(), 0);
        // Equal times are allowed, as the task runs several times without a pause.
        EXPECT_GE(pkt->dts(), previous);
        previous = pkt->dts();
        auto const section = section_in(pkt->data());
        auto const& insert = section.splice_insert();
        EXPECT_EQ(insert.splice_event_id(), i + 1);
        EXPECT_EQ(splice_pts(section), static_cast<uint64_t>(pkt->dts() + 2700000));
        // Event ids 1, 2 and 3 are thus out, in and out. Only an out carries a break, whose field
        // accounts for the five extra bytes.
        bool const out = i % 2 == 0;
        EXPECT_EQ(insert.out_of_network_indicator(), out);
        EXPECT_EQ(insert.duration_flag(), out);
        EXPECT_EQ(pkt->data().second, out ? 40u : 35u);
        if (out) {
            EXPECT_EQ(insert.break_duration().duration(), 30u * 90000);
        }
    }
}

TEST(SCTEInsert, BreakDurationsAtTheEndsOfTheirRange) {
    // The products need 64 bits: 65535 * 90000 is 5898150000, beyond 32 bits but within the 33
    // bits of the section's field. A duration of 0 still sends the field, and leaving the key out
    // means 60 s.
    for (auto const& [config, duration] : {std::pair{"channel demo\nduration 0", uint64_t{0}},
                                           std::pair{"channel demo\nduration 65535", uint64_t{65535} * 90000},
                                           std::pair{"channel demo", uint64_t{60} * 90000}}) {
        SCOPED_TRACE(config);
        Started s(config);
        auto const section = section_in(s.fire(1).at(0)->data());
        EXPECT_TRUE(section.splice_insert().duration_flag());
        EXPECT_EQ(section.splice_insert().break_duration().duration(), duration);
    }
}

TEST(SCTEInsert, EverythingElsePassesThrough) {
    Started s;
    auto const c = make_channel();
    auto const v = make_video(c);
    std::vector<MessagePtr> const sent{c, v, make_packet(v, 1), new cmd::Stop(c)};
    for (auto const& m : sent)
        s.filter->process(m);
    // The extra one is the generator's own description, skipped in the comparison below. That
    // compares pointers, so the very same objects must arrive in the same order.
    ASSERT_TRUE(s.emitted.wait_for(1 + sent.size()));
    auto const got = s.emitted.messages();
    EXPECT_EQ(std::vector<MessagePtr>(got.begin() + 1, got.end()), sent);
}

}  // namespace
}  // namespace tessaline_test
