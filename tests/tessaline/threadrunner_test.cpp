#include <atomic>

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
