#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <semaphore>
#include <thread>

#include "filter_harness.hpp"
#include "metrics_helpers.hpp"
#include "tessaline/sourceworker.hpp"
#include "tessaline/monochecker.hpp"

using namespace tessaline_test;

namespace {

// Passes everything on and notes what it handled and on which thread.
class Recorder : public tl::Filter {
public:
    void default_handler(const tl::MessageBase* m) override {
        {
            std::lock_guard lock(_mx);
            _seen.emplace_back(m);
            _thread = std::this_thread::get_id();
        }
        pass_command(m);
    }

    size_t count(const tl::MessageBase* m) {
        std::lock_guard lock(_mx);
        return std::count_if(_seen.begin(), _seen.end(), [&](MessagePtr const& p) { return p.get() == m; });
    }
    size_t size() {
        std::lock_guard lock(_mx);
        return _seen.size();
    }
    std::thread::id thread() {
        std::lock_guard lock(_mx);
        return _thread;
    }

private:
    std::mutex _mx;
    std::vector<MessagePtr> _seen;
    std::thread::id _thread;
};

// Notes the thread its destructor ran on.
class Watched : public tl::Filter {
public:
    explicit Watched(std::promise<std::thread::id>& died) : _died(died) {}
    ~Watched() override { _died.set_value(std::this_thread::get_id()); }

private:
    std::promise<std::thread::id>& _died;
};

// Answers each message with a fresh one once the gate opens.
class Gated : public tl::Filter {
public:
    explicit Gated(std::shared_future<void> open) : _open(std::move(open)) {}
    void default_handler(const tl::MessageBase*) override {
        _open.wait();
        pass_command(make_packet(make_video(make_channel()), 1));
    }

private:
    std::shared_future<void> _open;
};

class Thrower : public tl::Filter {
public:
    void default_handler(const tl::MessageBase*) override { throw std::runtime_error("kaboom"); }
};

MessagePtr message() {
    return make_packet(make_video(make_channel()), 0);
}

// Handles a message once the test lets it, noting how many it began and finished.
class Permitted : public tl::Filter {
public:
    void default_handler(const tl::MessageBase*) override {
        worker = ::gettid();
        ++began;
        permits.acquire();
        ++handled;
    }

    std::counting_semaphore<1000> permits{0};
    std::atomic<int> began{0};
    std::atomic<int> handled{0};
    std::atomic<pid_t> worker{0};
};

// Passes on one message of every `per` it takes, none while per is 0.
class OneOf : public tl::Filter {
public:
    void default_handler(const tl::MessageBase* m) override {
        int const n = per.load();
        if (n > 0 && ++_taken % n == 0)
            pass_command(m);
        ++handled;
    }

    std::atomic<int> per{1};
    std::atomic<int> handled{0};

private:
    int _taken = 0;
};

}  // namespace

TEST(Filter, ChainJoinedTwiceDeliversEachMessageOnce) {
    auto src = boost::make_shared<tl::MonoChecker>();
    auto a = boost::make_shared<Recorder>();
    auto b = boost::make_shared<tl::MonoChecker>();
    auto chain = src | a | b;
    src | a | b;
    Emitted out;
    out.connect_to(*chain);
    std::vector<MessagePtr> sent;
    for (int i = 0; i < 50; ++i) {
        sent.push_back(message());
        chain->process(sent.back());
    }
    ASSERT_TRUE(out.wait_for(sent.size()));
    EXPECT_TRUE(eventually([&] { return a->size() == sent.size(); }));
    auto got = out.messages();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i], sent[i]);
        EXPECT_EQ(a->count(sent[i].get()), 1u);
    }
}

TEST(Filter, StartAndStopReachEveryFilterOnce) {
    auto a = boost::make_shared<Recorder>();
    auto b = boost::make_shared<Recorder>();
    auto pipe = a | b;
    Emitted out;
    out.connect_to(*pipe);
    tl::start(pipe);
    tl::start(pipe);
    tl::start(b);
    ASSERT_TRUE(out.wait_for(1));
    EXPECT_TRUE(eventually([&] { return a->size() == 1 && b->size() == 1; }));
    tl::stop(pipe);
    tl::stop(b);
    ASSERT_TRUE(out.wait_for(2));
    auto got = out.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(dynamic_cast<cmd::StartAll const*>(got[0].get()));
    EXPECT_TRUE(dynamic_cast<cmd::StopAll const*>(got[1].get()));
    EXPECT_EQ(a->size(), 1u) << "StopAll is the base filter's own";
}

// A source split into a fast and a held branch joined again: the join hands StopAll on
// only after the held branch has sent it, so the held branch's message comes first.
TEST(Filter, AJoinHandlesStopAllOnceEveryBranchHasSentIt) {
    std::promise<void> gate;
    auto src = boost::make_shared<Recorder>();
    auto fast = boost::make_shared<Recorder>();
    auto held = boost::make_shared<Gated>(gate.get_future().share());
    auto join = boost::make_shared<Recorder>();
    src | fast | join;
    src | held | join;
    Emitted out;
    out.connect_to(*join);
    auto const m = message();
    src->process(m);
    tl::stop(src);
    ASSERT_TRUE(out.wait_for(1));
    gate.set_value();
    auto const is_stop = [](MessagePtr const& p) { return dynamic_cast<cmd::StopAll const*>(p.get()) != nullptr; };
    ASSERT_TRUE(eventually([&] { return std::ranges::any_of(out.messages(), is_stop); }));
    auto const got = out.messages();
    ASSERT_EQ(got.size(), 3u) << "the held branch's message, then StopAll once";
    EXPECT_EQ(got[0], m);
    EXPECT_TRUE(is_stop(got[2]));
}

// The time for the stop runs out while a branch still holds what it was given: the job's
// stop hands the join its StopAll itself, which ends the join's wait, and the join tells
// that what the held branch still sends is lost. Handed to a module whose inputs have all
// stopped, it changes nothing and tells nothing.
TEST(Filter, TheJobsStopHandedToAJoinStillWaitingEndsItAndTellsWhatIsLost) {
    LogCapture log;
    std::promise<void> gate;
    auto src = boost::make_shared<Recorder>();
    auto fast = boost::make_shared<Recorder>();
    auto held = boost::make_shared<Gated>(gate.get_future().share());
    auto join = boost::make_shared<Recorder>();
    join->set_name("join");
    src | fast | join;
    src | held | join;
    Emitted out;
    out.connect_to(*join);
    src->process(message());
    tl::stop(src);
    // The fast branch has passed its StopAll on to the join.
    ASSERT_TRUE(eventually([&] { return fast->finished(); }));
    auto const is_stop = [](MessagePtr const& p) { return dynamic_cast<cmd::StopAll const*>(p.get()) != nullptr; };
    EXPECT_FALSE(std::ranges::any_of(out.messages(), is_stop));
    join->hand_job_stop();
    ASSERT_TRUE(eventually([&] { return std::ranges::any_of(out.messages(), is_stop); }));
    EXPECT_TRUE(log.contains(
        "StopAll in module join: 1 of 2 inputs stopped when the time for the stop ran out; what the others still "
        "send is lost"));
    gate.set_value();
    ASSERT_TRUE(eventually([&] { return held->finished(); }));

    auto other = boost::make_shared<Recorder>();
    auto done = boost::make_shared<Recorder>();
    done->set_name("done");
    other | done;
    tl::stop(other);
    ASSERT_TRUE(eventually([&] { return done->finished(); }));
    done->hand_job_stop();
    EXPECT_EQ(log.text().find("StopAll in module done"), std::string::npos) << log.text();
}

TEST(Filter, SlowSinkFullQueueLogsNotice) {
    LogCapture log;
    auto sink = boost::make_shared<SlowSink>();
    sink->set_name("sink");
    // The worker is held in its first message, so everything after it stays queued.
    sink->process(message());
    ASSERT_TRUE(eventually([&] { return sink->entered.load(); }));
    std::thread producer([&] {
        for (int i = 1; i < 1100; ++i)
            sink->process(message());
    });
    EXPECT_TRUE(log.contains("Notice: queue in module sink is full"));
    sink->release();
    producer.join();
    EXPECT_TRUE(eventually([&] { return sink->handled == 1100; }));
}

// A producer that keeps a queue full meets it full at every push: told when it fills and
// when the worker has caught up, not at every push in between. Only the sink's lines are
// counted: a filter of an earlier case in the process may still tell its own drained queue.
TEST(Filter, AQueueThatStaysFullIsToldWhenItFillsAndWhenItDrains) {
    LogCapture log;
    auto sink = boost::make_shared<SlowSink>();
    sink->set_name("sink");
    sink->process(message());
    ASSERT_TRUE(eventually([&] { return sink->entered.load(); }));
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 1; i < 3000; ++i, ++pushed)
            sink->process(message());
    });
    ASSERT_TRUE(log.contains("Notice: queue in module sink is full"));
    EXPECT_FALSE(log.has("queue in module sink is no longer full"));
    sink->release();
    producer.join();
    ASSERT_TRUE(eventually([&] { return sink->handled == 3000; }));
    ASSERT_TRUE(log.contains("Notice: queue in module sink is no longer full (it was for "));
    std::string const text = log.text();
    EXPECT_EQ(occurrences(text, "Notice: queue in module sink is full"), 1u) << text;
    EXPECT_EQ(occurrences(text, "queue in module sink is no longer full"), 1u) << text;
    EXPECT_LT(text.find("module sink is full"), text.find("module sink is no longer full"));
}

std::vector<MessagePtr> packets_of(size_t count, size_t bytes) {
    std::vector<MessagePtr> packets;
    for (size_t i = 0; i < count; ++i)
        packets.push_back(make_packet(make_video(make_channel()), 0, bytes));
    return packets;
}

// Small decoded pictures of one stream, sharing one frame's buffers.
// Pictures of the test's small size, or of the size given (black, as nothing looks at them).
std::vector<MessagePtr> pictures_of(size_t count, int width = 0, int height = 0) {
    auto frame = make_frame(0, [](int, int, int, int) { return uint8_t{16}; });
    if (width) {
        frame.reset(av_frame_alloc());
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        if (av_frame_get_buffer(frame.get(), 0) < 0)
            throw std::runtime_error("av_frame_get_buffer");
    }
    auto const stream = make_picture_stream(make_channel(), "rawvideo");
    std::vector<MessagePtr> pictures;
    for (size_t i = 0; i < count; ++i)
        pictures.emplace_back(new cmd::MediaFrame(stream, frame.get()));
    return pictures;
}

// Holds a sink's worker in its first message, then pushes from another thread and
// counts how many pushes returned.
class HeldSink {
public:
    explicit HeldSink(size_t budget) {
        sink->set_name("sink");
        sink->set_queue_bytes(budget);
        sink->process(message());
        EXPECT_TRUE(eventually([&] { return sink->entered.load(); }));
    }
    ~HeldSink() {
        sink->release();
        for (auto& t : producers)
            t.join();
    }

    void push(std::vector<MessagePtr> messages) {
        producers.emplace_back([this, messages = std::move(messages)] {
            for (auto const& m : messages) {
                sink->process(m);
                ++pushed;
            }
        });
    }

    boost::shared_ptr<SlowSink> sink = boost::make_shared<SlowSink>();
    std::atomic<int> pushed{0};
    std::vector<std::thread> producers;
};

TEST(Filter, ByteBudgetHoldsMediaAndLetsControlMessagesPass) {
    constexpr size_t mib = 1 << 20;
    LogCapture log;
    HeldSink held(4 * mib);
    held.push(packets_of(10, mib));
    // Four packets fill the budget; the fifth push waits.
    ASSERT_TRUE(eventually([&] { return held.pushed == 4; }));
    EXPECT_TRUE(log.contains("Notice: queue in module sink is full"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a runaway producer
    EXPECT_EQ(held.pushed, 4);

    // Descriptions, ends, stops, cues and commands still enter, and in order.
    auto const video = make_video(make_channel());
    std::vector<MessagePtr> control{video, MessagePtr(new cmd::EndOfStream(video.get())),
                                    MessagePtr(new cmd::Stop(video->channel())), MessagePtr(new cmd::StopAll)};
    std::atomic<bool> ran = false;
    control.emplace_back(new cmd::FilterCommand(held.sink, [&] { ran = true; }));
    held.push(control);
    EXPECT_TRUE(eventually([&] { return held.pushed == 4 + static_cast<int>(control.size()); }));

    held.sink->release();
    // StopAll and the command are the base filter's own.
    EXPECT_TRUE(eventually([&] { return held.sink->handled == 1 + 10 + 3; }));
    EXPECT_TRUE(ran);
}

// Pictures are held to a few per queue, far below the byte budget, and large ones (of a
// megabyte or more) to fewer; sound and coded packets still enter beside them.
TEST(Filter, AQueueHoldsAFewPicturesWhateverTheirSize) {
    struct Case {
        int width;
        int height;
        size_t limit;
    };
    for (Case const c :
         {Case{0, 0, tl::Filter::picture_limit}, Case{640, 360, tl::Filter::picture_limit},
          Case{1280, 720, tl::Filter::large_picture_limit}, Case{1920, 1080, tl::Filter::large_picture_limit}}) {
        SCOPED_TRACE(c.width);
        HeldSink held(tl::Filter::default_queue_bytes);
        held.push(pictures_of(8, c.width, c.height));
        int const limit = static_cast<int>(c.limit);
        ASSERT_TRUE(eventually([&] { return held.pushed == limit; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a runaway producer
        EXPECT_EQ(held.pushed, limit);

        held.push(packets_of(3, 100));
        EXPECT_TRUE(eventually([&] { return held.pushed == limit + 3; }));
        held.sink->release();
        EXPECT_TRUE(eventually([&] { return held.pushed == 11 && held.sink->handled == 1 + 8 + 3; }));
    }
}

// A raw picture copied into a packet (of a decoder or scaler that does not pass frames:
// its stream names no codec) is held to the picture bound as a decoded frame is, however
// much room the byte budget leaves; a coded video packet as heavy is not.
TEST(Filter, AQueueHoldsAFewRawPicturePacketsButCodedPacketsUpToItsBudget) {
    struct Case {
        char const* what;
        char const* codec;
        size_t bytes;
        size_t limit;
    };
    size_t const small = 320 * 240 * 3 / 2;
    size_t const large = 1280 * 720 * 3 / 2;
    for (Case const c : {Case{"small raw pictures", "", small, tl::Filter::picture_limit},
                         Case{"large raw pictures", "", large, tl::Filter::large_picture_limit},
                         Case{"coded packets as heavy as small pictures", "h264", small, 12}}) {
        SCOPED_TRACE(c.what);
        HeldSink held(tl::Filter::default_queue_bytes);
        auto const stream = make_picture_stream(make_channel(), c.codec);
        std::vector<MessagePtr> packets;
        for (int i = 0; i < 12; ++i)
            packets.push_back(make_packet(stream, i, c.bytes));
        held.push(packets);
        int const limit = static_cast<int>(c.limit);
        ASSERT_TRUE(eventually([&] { return held.pushed >= limit; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a runaway producer
        EXPECT_EQ(held.pushed, limit);
        held.sink->release();
        EXPECT_TRUE(eventually([&] { return held.pushed == 12 && held.sink->handled == 1 + 12; }));
    }
}

// The pictures a worker took and has not yet handled count toward the queue's limit, so
// a queue swapped out whole does not take as many again.
TEST(Filter, PicturesInTheWorkersHandsCountTowardTheLimit) {
    auto sink = boost::make_shared<SlowSink>();
    auto pictures = pictures_of(9);
    sink->process(pictures.front());
    ASSERT_TRUE(eventually([&] { return sink->entered.load(); }));
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (size_t i = 1; i < pictures.size(); ++i) {
            sink->process(pictures[i]);
            ++pushed;
        }
    });
    int const room = static_cast<int>(tl::Filter::picture_limit) - 1;
    ASSERT_TRUE(eventually([&] { return pushed == room; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a runaway producer
    EXPECT_EQ(pushed, room);
    sink->release();
    producer.join();
    EXPECT_TRUE(eventually([&] { return sink->handled == 9; }));
}

// Small messages a worker has handled leave the bounds in runs, but at once for a sender
// that waits: the queue never holds more than its limit, counting those in the worker's
// hands, and a waiting sender finds each message handled as room.
TEST(Filter, ASenderWaitingAtAFullQueueFindsRoomAsTheWorkerHandlesEachMessage) {
    auto sink = boost::make_shared<Permitted>();
    auto const stream = make_video(make_channel());
    sink->process(make_packet(stream, 0));
    ASSERT_TRUE(eventually([&] { return sink->began == 1; }));
    int const limit = static_cast<int>(tl::Filter::queue_limit);
    int const total = 1 + 2 * limit;
    std::atomic<int> pushed{1};
    std::thread producer([&] {
        for (int i = 1; i < total; ++i) {
            sink->process(make_packet(stream, i));
            ++pushed;
        }
    });
    int released = 0;
    // Lets the worker finish its first n messages, a few hundred permits at a time.
    auto handle = [&](int n) {
        return poll_until([&] { return sink->handled >= n; },
                          [&] {
                              if (released < n && released - sink->handled < limit / 2) {
                                  int const more = std::min(limit / 2, n - released);
                                  sink->permits.release(more);
                                  released += more;
                              } else {
                                  std::this_thread::yield();
                              }
                          });
    };
    struct Step {
        int handled;
        int queued;
    };
    // The first message alone in hand; then a whole queue taken at once, of which fewer
    // than a run are handled; then a few runs and some.
    for (Step const step : {Step{0, limit}, Step{1, limit + 1}, Step{11, limit + 11}, Step{100, limit + 100}}) {
        SCOPED_TRACE(step.handled);
        ASSERT_TRUE(handle(step.handled));
        ASSERT_TRUE(eventually([&] { return pushed == step.queued; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a runaway producer
        EXPECT_EQ(pushed, step.queued);
    }
    EXPECT_TRUE(handle(total));
    producer.join();
    EXPECT_EQ(sink->handled, total);
}

namespace {

// A held sink whose destination the test declares stalled.
class StallingSink : public SlowSink {
public:
    using tl::Filter::take_discarded;
    static constexpr int poll_ms = stall_poll_ms;
    std::atomic<bool> stall{false};

protected:
    bool stalled() const override { return stall; }
};

}  // namespace

// A full queue holds its senders back while the filter's destination moves; once the
// filter has stalled, the waiting sender and those after it discard their media, counted,
// and control messages still enter.
TEST(Filter, AStalledFiltersSendersDiscardAtAFullQueueInsteadOfWaiting) {
    auto sink = boost::make_shared<StallingSink>();
    sink->set_queue_bytes(4 << 10);
    sink->process(message());
    ASSERT_TRUE(eventually([&] { return sink->entered.load(); }));
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (auto const& m : packets_of(10, 1 << 10)) {
            sink->process(m);
            ++pushed;
        }
    });
    // The packet in the worker's hands weighs too: three more fill the budget.
    ASSERT_TRUE(eventually([&] { return pushed == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * StallingSink::poll_ms));  // room for a runaway
    EXPECT_EQ(pushed, 3);
    EXPECT_EQ(sink->take_discarded(), 0u);

    sink->stall = true;
    EXPECT_TRUE(eventually([&] { return pushed == 10; }));
    producer.join();
    EXPECT_EQ(sink->take_discarded(), 7u);
    EXPECT_EQ(sink->take_discarded(), 0u);
    std::atomic<bool> ran = false;
    sink->schedule([&] { ran = true; });
    sink->release();
    EXPECT_TRUE(eventually([&] { return ran.load() && sink->handled == 1 + 3; }));
}

// The event loop serves every timer, server and monitor command: a control message it
// sends enters a queue that holds its limit of them, where any other thread waits.
TEST(Filter, AControlMessageFromTheEventLoopNeverWaits) {
    HeldSink held(tl::Filter::default_queue_bytes);
    auto const video = make_video(make_channel());
    std::vector<MessagePtr> ends;
    for (size_t i = 0; i < tl::Filter::queue_limit + 1; ++i)
        ends.emplace_back(new cmd::EndOfStream(video.get()));
    held.push(ends);
    ASSERT_TRUE(eventually([&] { return held.pushed == static_cast<int>(tl::Filter::queue_limit); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a runaway producer
    int const waiting = held.pushed;
    EXPECT_EQ(waiting, static_cast<int>(tl::Filter::queue_limit));

    ASSERT_TRUE(utility::reactor::on_loop_thread());
    held.sink->process(MessagePtr(new cmd::Stop(video->channel())));
    held.sink->schedule([] {});
    EXPECT_EQ(held.pushed, waiting);
}

TEST(Filter, AMessageAboveTheBudgetEntersAnEmptyQueue) {
    HeldSink held(1000);
    held.push(packets_of(2, 5000));
    EXPECT_TRUE(eventually([&] { return held.pushed == 1; }));
    held.sink->release();
    EXPECT_TRUE(eventually([&] { return held.pushed == 2 && held.sink->handled == 3; }));
}

TEST(Filter, ScheduledTasksRunOnTheFiltersThread) {
    auto f = boost::make_shared<Recorder>();
    f->process(message());
    ASSERT_TRUE(eventually([&] { return f->size() == 1; }));
    std::promise<std::thread::id> now_ran, later_ran;
    f->schedule([&] { now_ran.set_value(std::this_thread::get_id()); });
    f->schedule([&] { later_ran.set_value(std::this_thread::get_id()); }, 5);
    auto later = later_ran.get_future();
    ASSERT_TRUE(run_loop_until([&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(now_ran.get_future().get(), f->thread());
    EXPECT_EQ(later.get(), f->thread());
    EXPECT_NE(f->thread(), std::this_thread::get_id());
}

// A filter that takes its messages in batches finds a lone message at the end of its
// period; a control message, a quarter of the queue's messages or bytes, or its limit of
// pictures (of large ones, fewer) wakes it at once, even in a period of an hour.
TEST(Filter, BatchesComeAtTheEndOfThePeriodOrAtOnceForControlAndFullBatches) {
    struct Case {
        char const* what;
        std::chrono::milliseconds period;
        size_t packets;
        size_t packet_bytes;    // 0: pictures instead of packets
        int picture_width = 0;  // of 16:9 pictures; 0: small ones
    };
    std::chrono::milliseconds const hour = std::chrono::hours(1);
    for (Case const c : {Case{"a lone packet", std::chrono::milliseconds(50), 1, 100},
                         Case{"a quarter of the messages", hour, tl::Filter::batch_wake_count, 100},
                         Case{"a quarter of the bytes", hour, 1, tl::Filter::default_queue_bytes / 4},
                         Case{"the limit of pictures", hour, tl::Filter::picture_limit, 0},
                         Case{"the limit of large pictures", hour, tl::Filter::large_picture_limit, 0, 1280}}) {
        auto f = boost::make_shared<Recorder>();
        f->take_in_batches(c.period);
        // Once the task has run, the worker waits in batches.
        std::atomic<bool> ran = false;
        f->schedule([&] { ran = true; });
        ASSERT_TRUE(eventually([&] { return ran.load(); })) << c.what;
        auto const sent = c.packet_bytes ? packets_of(c.packets, c.packet_bytes)
                                         : pictures_of(c.packets, c.picture_width, c.picture_width * 9 / 16);
        for (auto const& m : sent)
            f->process(m);
        EXPECT_TRUE(eventually([&] { return f->size() == c.packets; })) << c.what;
        for (auto const& m : sent)
            EXPECT_EQ(f->count(m.get()), 1u) << c.what;
    }
}

TEST(Filter, TimerOfADestroyedFilterDoesNothing) {
    bool ran = false;
    auto f = boost::make_shared<Recorder>();
    f->schedule([&] { ran = true; }, 1);
    f.reset();
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    run_loop_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_FALSE(ran);
}

TEST(Filter, CommandForAnotherFilterIsPassedOn) {
    FilterHarness<Recorder> h;
    auto other = boost::make_shared<Recorder>();
    bool ran = false;
    MessagePtr cmd(new cmd::FilterCommand(other, [&] { ran = true; }));
    h.feed(cmd);
    ASSERT_TRUE(h.emitted.wait_for(1));
    EXPECT_EQ(h.emitted.messages()[0], cmd);
    EXPECT_FALSE(ran);
}

TEST(Filter, LastReferenceDroppedOnItsOwnThreadIsReleasedOnTheEventLoop) {
    std::promise<std::thread::id> died;
    auto f = boost::make_shared<Watched>(died);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    f->schedule([opened] { opened.wait(); });
    f.reset();  // the queued command now holds the filter alone
    gate.set_value();
    auto death = died.get_future();
    ASSERT_TRUE(run_loop_until([&] { return death.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(death.get(), std::this_thread::get_id());
}

TEST(Filter, BeyondTheFirstSlotsEveryFilterStillSeesAMessageOnce) {
    std::vector<boost::shared_ptr<Recorder>> filters;
    for (int i = 0; i < 300; ++i)
        filters.push_back(boost::make_shared<Recorder>());
    auto m = message();
    for (int round = 0; round < 3; ++round)
        for (auto& f : filters)
            f->process(m);
    for (auto& f : filters)
        EXPECT_TRUE(eventually([&] { return f->size() == 1; }));
    auto fresh = message();
    filters.back()->process(fresh);
    EXPECT_TRUE(eventually([&] { return filters.back()->size() == 2; }));
}

TEST(Filter, RegistryFindsLiveFiltersByName) {
    auto a = boost::make_shared<Recorder>();
    a->set_name("enc1");
    EXPECT_EQ(tl::FilterBase::lookup("enc1"), a);
    auto b = boost::make_shared<Recorder>();
    b->set_name("enc1");
    EXPECT_EQ(tl::FilterBase::lookup("enc1"), b);
    b.reset();
    EXPECT_FALSE(tl::FilterBase::lookup("enc1"));
    EXPECT_FALSE(tl::FilterBase::lookup("never named"));
}

TEST(Filter, DefaultHttpAnswerNamesTheModule) {
    auto f = boost::make_shared<Recorder>();
    f->set_name("enc1");
    HttpProbe probe([&](auto const& server) { f->on_http(server); });
    auto answer = probe.request("GET", "/module/enc1/params");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not found\r\n")) << answer;
    EXPECT_NE(answer.find("X-Tessaline-Module: enc1\r\n"), std::string::npos) << answer;
}

TEST(FilterDeathTest, ExceptionInAHandlerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto f = boost::make_shared<Thrower>();
            f->set_name("boom");
            f->process(message());
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(1), "processing message in boom: kaboom");
}

// The job let go once the loop has ended, while a filter's handler still runs: the filter,
// held last by its worker, is destroyed (its destructor's work done) before the process
// ends, not left to a loop that no longer turns.
TEST(FilterDeathTest, AFilterItsWorkerHeldLastIsDestroyedBeforeTheEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<std::thread::id> died;
            auto death = died.get_future();
            auto f = boost::make_shared<Watched>(died);
            std::promise<void> gate;
            std::promise<void> entered;
            auto opened = gate.get_future().share();
            std::thread::id worker;
            f->schedule([opened, &entered, &worker] {
                worker = std::this_thread::get_id();
                entered.set_value();
                opened.wait();
            });
            entered.get_future().wait();
            f.reset();  // the worker, amid the command, holds the filter alone
            utility::reactor::stop();
            gate.set_value();
            tl::Filter::release_held(std::chrono::seconds(5));
            if (death.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                std::_Exit(3);
            // Destroyed on its worker (4) or on another thread (5). A future is read once.
            auto const on = death.get();
            std::_Exit(on == std::this_thread::get_id() ? 0 : on == worker ? 4 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// The same with a source's pool worker amid a step (Lock): the filter, held last by the
// step, is destroyed on the loop, and the end waits for it.
TEST(FilterDeathTest, AFilterASourcesWorkerHeldLastIsDestroyedOnTheLoopBeforeTheEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<std::thread::id> died;
            auto death = died.get_future();
            auto f = boost::make_shared<Watched>(died);
            boost::weak_ptr<Watched> weak = f;
            std::promise<void> gate;
            std::promise<void> entered;
            auto opened = gate.get_future().share();
            std::thread pool_worker([&weak, &entered, opened] {
                auto const held = tl::Lock(weak);
                entered.set_value();
                opened.wait();
            });
            entered.get_future().wait();
            f.reset();  // the step holds the filter alone
            utility::reactor::stop();
            gate.set_value();
            bool const released = tl::Filter::release_held(std::chrono::seconds(5));
            bool const destroyed = death.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            pool_worker.join();
            std::_Exit(!released ? 2 : !destroyed ? 3 : death.get() == std::this_thread::get_id() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// Whether a thread of this process sleeps, and how often it went to sleep of its own accord.
struct Rest {
    bool sleeping = false;
    long sleeps = -1;
    bool operator==(Rest const&) const = default;
};

Rest rest_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    Rest r;
    std::string key;
    while (in >> key)
        if (key == "State:") {
            std::string state;
            in >> state;
            r.sleeping = state == "S";
        } else if (key == "voluntary_ctxt_switches:") {
            in >> r.sleeps;
            break;
        }
    return r;
}

// A worker is back in its wait once it sleeps, has gone to sleep since `since`, and stays
// so from one look to the next (a wake-up that met the lock held sleeps once more).
bool back_in_wait(pid_t tid, long since) {
    Rest last;
    return eventually([&] {
        Rest const now = rest_of(tid);
        bool const resting = now.sleeping && now.sleeps > since && now == last;
        last = now;
        return resting;
    });
}

// A worker already waiting for messages when it is told to take batches takes the next
// ones within its period, not once a quarter of its queue has come.
TEST(Filter, AWorkerToldToTakeBatchesWhileWaitingTakesThemWithinItsPeriod) {
    auto f = boost::make_shared<Permitted>();
    f->permits.release(1000);
    f->process(message());
    ASSERT_TRUE(eventually([&] { return f->handled == 1; }));
    pid_t const worker = f->worker;
    ASSERT_TRUE(back_in_wait(worker, 0));
    long const waiting = rest_of(worker).sleeps;
    f->take_in_batches(std::chrono::milliseconds(5));
    // Woken by the change, it has gone back to a wait before anything comes.
    ASSERT_TRUE(back_in_wait(worker, waiting));
    for (int i = 0; i < 3; ++i)
        f->process(message());
    EXPECT_TRUE(eventually([&] { return f->handled == 4; }));
}

// What a message given now waits counts the messages queued and the one in hand, and
// nothing once all are handled, whether the worker takes them one by one or in batches, and
// when the watch began while a batch was in hand.
TEST(Filter, ExpectedWaitCountsWhatIsQueuedAndInHandAndNothingOnceAllAreHandled) {
    for (bool const batches : {false, true}) {
        SCOPED_TRACE(batches ? "in batches" : "one by one");
        auto f = boost::make_shared<Permitted>();
        if (batches)
            f->take_in_batches(std::chrono::milliseconds(5));
        // Three messages in one batch, the first in hand when the watch begins.
        for (int i = 0; i < 3; ++i)
            f->process(message());
        ASSERT_TRUE(eventually([&] { return f->began == 1; }));
        f->watch_busy();
        f->permits.release(3);
        ASSERT_TRUE(eventually([&] { return f->handled == 3; }));
        EXPECT_EQ(f->expected_wait().count(), 0);
        // One in hand and three queued, then one more: the same time a message takes, by
        // four and by five.
        for (int i = 0; i < 4; ++i)
            f->process(message());
        ASSERT_TRUE(eventually([&] { return f->began == 4; }));
        auto const four = f->expected_wait();
        f->process(message());
        auto const five = f->expected_wait();
        EXPECT_GT(four.count(), 0);
        EXPECT_EQ(five.count() * 4, four.count() * 5);
        f->permits.release(5);
        ASSERT_TRUE(eventually([&] { return f->handled == 8; }));
        EXPECT_EQ(f->expected_wait().count(), 0);
    }
}

// How many messages a filter passes on for each it takes counts those of late, over enough
// of them that one which passes on one of many (a GOP's packets made into one slice) tells
// a part of one, and one that passes on nothing tells nothing once that is what it does.
TEST(Filter, PassedPerTakenTellsHowManyItPassesOnForEachItTookOfLate) {
    auto f = boost::make_shared<OneOf>();
    EXPECT_EQ(f->passed_per_taken(), 1.0);
    f->watch_busy();
    int fed = 0;
    auto const feed = [&](int n) {
        for (int i = 0; i < n; ++i)
            f->process(message());
        fed += n;
        return eventually([&] { return f->handled == fed; });
    };
    ASSERT_TRUE(feed(100));
    EXPECT_EQ(f->passed_per_taken(), 1.0);
    f->per = 50;
    ASSERT_TRUE(feed(2000));
    EXPECT_NEAR(f->passed_per_taken(), 1.0 / 50, 0.005);
    f->per = 0;
    ASSERT_TRUE(feed(10000));
    EXPECT_EQ(f->passed_per_taken(), 0.0);
}
