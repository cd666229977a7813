#include <atomic>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "filter_harness.hpp"
#include "tessaline/threadrunner.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

TEST(ThreadRunner, SendsOnFromItsOwnThreadUpToStopAll) {
    LogCapture log;
    utility::logger::adjust_category("tlthread", utility::logger::INFO);
    FilterHarness<tl::ThreadRunner> h(4u);
    h.filter->set_name("thr");
    std::atomic<std::thread::id> sender;
    h.filter->get_signal()->connect([&](const tl::MessageBase*) { sender = std::this_thread::get_id(); });
    auto v = make_video(make_channel());
    std::vector<MessagePtr> before;
    for (int i = 0; i < 20; ++i) {
        before.push_back(make_packet(v, i));
        h.feed(before.back());
    }
    MessagePtr stop(new cmd::StopAll);
    h.feed(stop);
    h.feed(make_packet(v, 99));
    before.push_back(stop);
    ASSERT_TRUE(h.emitted.wait_for(before.size()));
    EXPECT_TRUE(log.contains("thr: exited"));
    utility::logger::adjust_category("tlthread", utility::logger::WARNING);
    EXPECT_EQ(h.emitted.messages(), before);
    EXPECT_NE(sender.load(), std::this_thread::get_id());
}

TEST(ThreadRunner, DestroyingARunningRunnerSendsWhatWasQueued) {
    Emitted out;
    {
        auto r = boost::make_shared<tl::ThreadRunner>(64u);
        out.connect_to(*r);
        auto v = make_video(make_channel());
        for (int i = 0; i < 10; ++i)
            r->process(make_packet(v, i));
        ASSERT_TRUE(out.wait_for(10));
    }
    EXPECT_EQ(out.messages().size(), 10u);
}

// The extra queue's bounds count the batch its worker still sends: with a blocked
// consumer a producer gets only as far as the limit, or the byte budget, allows, not
// twice as far.
TEST(ThreadRunner, BoundsHoldTheProducerBehindABlockedConsumer) {
    constexpr size_t mib = 1 << 20;
    struct Case {
        unsigned int qsize;
        size_t budget;
        size_t packet_bytes;
        int pushes;  // what returns: one in the sink's hands, one the worker sends, the rest queued
    };
    for (Case const c : {Case{4, 64 * mib, 100, 5}, Case{64, 3 * mib, mib, 4}}) {
        SCOPED_TRACE(c.qsize);
        auto runner = boost::make_shared<tl::ThreadRunner>(c.qsize);
        runner->set_queue_bytes(c.budget);
        auto sink = boost::make_shared<SlowSink>();
        sink->set_queue_bytes(1);
        runner | sink;
        auto v = make_video(make_channel());
        std::atomic<int> pushed = 0;
        // Straight into the extra queue, past the runner's input queue and its own bounds.
        std::thread producer([&] {
            for (int i = 0; i < 20; ++i) {
                auto const packet = make_packet(v, i, c.packet_bytes);
                runner->default_handler(packet.get());
                ++pushed;
            }
        });
        ASSERT_TRUE(eventually([&] { return pushed >= c.pushes; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a runaway producer
        EXPECT_EQ(pushed, c.pushes);
        sink->release();
        producer.join();
        EXPECT_TRUE(eventually([&] { return sink->handled == 20; }));
    }
}

// Through the runner's input queue too: with a blocked consumer a producer gets only as
// far as the two stages' byte budgets allow.
TEST(ThreadRunner, ByteBudgetHoldsTheProducerBehindABlockedConsumer) {
    constexpr size_t mib = 1 << 20;
    auto runner = boost::make_shared<tl::ThreadRunner>(64u);
    runner->set_queue_bytes(3 * mib);
    auto sink = boost::make_shared<SlowSink>();
    sink->set_queue_bytes(1);
    runner | sink;
    auto v = make_video(make_channel());
    std::atomic<int> pushed = 0;
    std::thread producer([&] {
        for (int i = 0; i < 20; ++i) {
            runner->process(make_packet(v, i, mib));
            ++pushed;
        }
    });
    // The sink holds a packet in its hands; the runner's extra queue three, the one its
    // worker sends among them, and its input queue three, the one its worker queues among
    // them: 7 pushes return, not 20.
    ASSERT_TRUE(eventually([&] { return pushed >= 7; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a runaway producer
    EXPECT_EQ(pushed, 7);
    sink->release();
    producer.join();
    EXPECT_TRUE(eventually([&] { return sink->handled == 20; }));
}

TEST(ThreadRunner, FactoryReadsQsize) {
    for (char const* qsize : {"16", "-1", "0", " 8 "}) {
        boost::property_tree::ptree pt;
        pt.put("qsize", qsize);
        fa::FactoryContext ctx{nullptr, &pt, ""};
        auto f = fa::create_Thread(ctx);
        Emitted out;
        out.connect_to(*f);
        auto v = make_video(make_channel());
        for (int i = 0; i < 5; ++i)
            f->process(make_packet(v, i));
        EXPECT_TRUE(out.wait_for(5)) << qsize;
    }
    for (char const* qsize : {"abc", "12abc", "-2"}) {
        boost::property_tree::ptree pt;
        pt.put("qsize", qsize);
        EXPECT_THROW(fa::create_Thread(fa::FactoryContext{nullptr, &pt, ""}), fa::BadKey) << qsize;
    }
}
