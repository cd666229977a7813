#pragma once

// Shared helpers of the engine tests: a harness that builds a filter and collects what
// it emits, makers of channels, streams and packets, and a capture of the log.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"

namespace tessaline_test {

namespace tl = zq::korvalis::tessaline;
namespace cmd = zq::korvalis::tessaline::command;
using MessagePtr = boost::intrusive_ptr<const tl::MessageBase>;

constexpr auto deadline = std::chrono::seconds(10);

// The main thread owns the event loop, as in every program of the engine: it is made
// before any test runs, so no filter thread can become the loop's owner.
class MainReactor : public ::testing::Environment {
public:
    void SetUp() override { utility::reactor::get(); }
};
inline ::testing::Environment* const main_reactor = ::testing::AddGlobalTestEnvironment(new MainReactor);

// Runs the event loop on the calling (main) thread until pred holds; false when the
// deadline passes first. A short timer keeps each pass from waiting long for events.
template <class Pred>
bool run_loop_until(Pred pred) {
    auto const until = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        utility::reactor::set_timer([] {}, 5);
        utility::reactor::get()->wait();
    }
    return true;
}

template <class T>
std::string text_of(T const& m) {
    std::ostringstream os;
    m.output(os);
    return os.str();
}

// Collects the messages a node emits, on whatever thread emits them.
class Emitted {
public:
    void add(const tl::MessageBase* m) {
        std::lock_guard lock(_mx);
        _msgs.emplace_back(m);
        _cv.notify_all();
    }

    // Waits until at least n messages arrived; false when the deadline passes first.
    bool wait_for(size_t n) {
        std::unique_lock lock(_mx);
        return _cv.wait_for(lock, deadline, [&] { return _msgs.size() >= n; });
    }

    std::vector<MessagePtr> messages() {
        std::lock_guard lock(_mx);
        return _msgs;
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto const& m : messages())
            out.push_back(text_of(*m));
        return out;
    }

    void connect_to(tl::FilterBase& node) {
        node.get_signal()->connect([this](const tl::MessageBase* m) { add(m); });
    }

private:
    std::mutex _mx;
    std::condition_variable _cv;
    std::vector<MessagePtr> _msgs;
};

// One filter under test, fed through process and watched on its output signal.
template <class F>
class FilterHarness {
public:
    template <class... Args>
    explicit FilterHarness(Args&&... args) : filter(boost::make_shared<F>(std::forward<Args>(args)...)) {
        emitted.connect_to(*filter);
    }

    void feed(MessagePtr const& m) { filter->process(m); }

    Emitted emitted;
    boost::shared_ptr<F> filter;
};

// Waits until pred holds; false when the deadline passes first.
template <class Pred>
bool eventually(Pred pred) {
    auto const until = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline boost::intrusive_ptr<cmd::Channel const> make_channel(std::string const& name = "ch", cmd::ts_type start = 0,
                                                             cmd::timebase_type tb = {1, 1000000}) {
    return new cmd::ChannelImpl(name, start, tb);
}

inline boost::intrusive_ptr<cmd::VideoStreamInfo const> make_video(boost::intrusive_ptr<cmd::Channel const> c,
                                                                   std::string const& name = "video",
                                                                   cmd::timebase_type tb = {1, 90000}) {
    return new cmd::VideoStreamInfoImpl(std::move(c), name, "h264", 100000, tb, "", 640, 360, {25, 1}, {16, 9},
                                        AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
}

inline boost::intrusive_ptr<cmd::AudioStreamInfo const> make_audio(boost::intrusive_ptr<cmd::Channel const> c,
                                                                   std::string const& name = "audio") {
    return new cmd::AudioStreamInfoImpl(std::move(c), name, "aac", 16000, {1, 48000}, "", 48000,
                                        cmd::AudioLayout("stereo"), AV_SAMPLE_FMT_FLTP, {}, nullptr);
}

inline boost::intrusive_ptr<cmd::MediaPacketImpl> make_packet(boost::intrusive_ptr<cmd::StreamInfo const> s,
                                                               cmd::ts_type dts, size_t size = 4, bool kf = false,
                                                               cmd::ts_offset_type pts_offset = 0) {
    return new cmd::MediaPacketImpl(std::move(s), size, dts, kf, pts_offset);
}

// Sends the log to a file of its own for the test's life and reads it back.
class LogCapture {
public:
    LogCapture() : _path(std::filesystem::temp_directory_path() / ("tessaline-log-" + std::to_string(::getpid()) + "-" + std::to_string(++_count))) {
        redirect(_path.c_str());
    }
    ~LogCapture() {
        redirect("/dev/stderr");
        std::filesystem::remove(_path);
    }

    // Everything logged so far.
    std::string text() {
        utility::logger::flush();
        std::ifstream in(_path);
        std::stringstream buf;
        buf << in.rdbuf();
        return buf.str();
    }

    bool contains(std::string const& piece) {
        return eventually([&] { return text().find(piece) != std::string::npos; });
    }

private:
    static void redirect(char const* path) {
        utility::logger::reopen(path);
        utility::logger::flush();
    }

    static inline int _count = 0;
    std::filesystem::path _path;
};

}  // namespace tessaline_test
