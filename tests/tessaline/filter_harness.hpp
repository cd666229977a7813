#pragma once

// Shared helpers of the engine tests: a harness that builds a filter and collects what
// it emits, makers of channels, streams and packets, and a capture of the log.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/dict.h>
}

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "utility/logger.hpp"
#include "utility/http/server.hpp"
#include "utility/reactor.hpp"
#include "utility/sockaddr.hpp"
#include "utility/streamfactory.hpp"

#include "../utility/brief_turn.hpp"
#include "scratchdir.hpp"

namespace tessaline_test {

namespace tl = zq::korvalis::tessaline;
namespace cmd = zq::korvalis::tessaline::command;
using MessagePtr = boost::intrusive_ptr<const tl::MessageBase>;

// Generous for a loaded two-core machine; a passing run never waits for it.
constexpr auto deadline = std::chrono::seconds(30);

// The main thread owns the event loop, as in every program of the engine: it is made
// before any test runs, so no filter thread can become the loop's owner.
class MainReactor : public ::testing::Environment {
public:
    void SetUp() override { utility::reactor::get(); }
};
inline ::testing::Environment* const main_reactor = ::testing::AddGlobalTestEnvironment(new MainReactor);

// Repeats step until pred holds; false when the deadline passes first.
template <class Pred, class Step>
bool poll_until(Pred pred, Step step) {
    auto const until = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        step();
    }
    return true;
}

// Waits until pred holds; false when the deadline passes first.
template <class Pred>
bool eventually(Pred pred) {
    return poll_until(pred, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
}

// Runs the event loop on the calling (main) thread until pred holds; a short timer keeps
// each pass from waiting long for events.
template <class Pred>
bool run_loop_until(Pred pred) {
    return poll_until(pred, [] { utility::test::brief_turn(5); });
}

template <class T>
std::string text_of(T const& m) {
    std::ostringstream os;
    m.output(os);
    return os.str();
}

// The emitted messages of one type, in order.
template <class T>
std::vector<boost::intrusive_ptr<T const>> of_type(std::vector<MessagePtr> const& msgs) {
    std::vector<boost::intrusive_ptr<T const>> out;
    for (auto const& m : msgs)
        if (auto const* t = dynamic_cast<T const*>(m.get()))
            out.emplace_back(t);
    return out;
}

// A logger category's level, changed for the life of the object.
class LogLevel {
public:
    LogLevel(char const* name, int level) : _name(name), _old(utility::logger::getlevel(name)) {
        utility::logger::adjust_category(name, level);
    }
    ~LogLevel() { utility::logger::adjust_category(_name, _old); }
    LogLevel(LogLevel const&) = delete;
    LogLevel& operator=(LogLevel const&) = delete;

private:
    char const* _name;
    int _old;
};

// The entries of an FFmpeg dictionary as stream metadata.
inline cmd::metadata_type metadata_of(AVDictionary const* d) {
    cmd::metadata_type m;
    AVDictionaryEntry const* e = nullptr;
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        m.emplace(e->key, e->value);
    return m;
}

// The body of an HTTP answer.
inline std::string body_of(std::string const& answer) {
    auto const at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Collects the messages a node emits, on whatever thread emits them. The node's slot
// shares the collection: a filter let go of while its worker still runs a batch is
// destroyed only after that batch, and goes on emitting after the test has ended.
class Emitted {
public:
    // Waits until at least n messages arrived; false when the deadline passes first.
    bool wait_for(size_t n) {
        std::unique_lock lock(_state->mx);
        return _state->cv.wait_for(lock, deadline, [&] { return _state->msgs.size() >= n; });
    }

    std::vector<MessagePtr> messages() {
        std::lock_guard lock(_state->mx);
        return _state->msgs;
    }

    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto const& m : messages())
            out.push_back(text_of(*m));
        return out;
    }

    void connect_to(tl::FilterBase& node) {
        node.get_signal()->connect([state = _state](const tl::MessageBase* m) { state->add(m); });
    }

private:
    struct State {
        void add(const tl::MessageBase* m) {
            std::lock_guard lock(mx);
            msgs.emplace_back(m);
            cv.notify_all();
        }

        std::mutex mx;
        std::condition_variable cv;
        std::vector<MessagePtr> msgs;
    };

    std::shared_ptr<State> _state = std::make_shared<State>();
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

// A sink that blocks in its first handler until released: what is sent after that
// stays queued.
class SlowSink : public tl::Filter {
public:
    void default_handler(const tl::MessageBase*) override {
        entered = true;
        _release.wait();
        ++handled;
    }
    void release() {
        std::call_once(_released, [this] { _gate.set_value(); });
    }

    std::atomic<bool> entered{false};
    std::atomic<int> handled{0};

private:
    std::once_flag _released;
    std::promise<void> _gate;
    std::shared_future<void> _release = _gate.get_future().share();
};

// Releases a held sink after a while from a thread of its own: a request that would wait
// on the sink's sender is then answered late, and measured, instead of never.
class ReleaseLater {
public:
    ReleaseLater(SlowSink& sink, std::chrono::milliseconds after)
        : _thread([&sink, after, this] {
              std::unique_lock lock(_mx);
              _cv.wait_for(lock, after, [this] { return _now; });
              sink.release();
          }) {}
    ~ReleaseLater() { now(); }
    ReleaseLater(ReleaseLater const&) = delete;
    ReleaseLater& operator=(ReleaseLater const&) = delete;

    // Releases the sink at once and waits for it.
    void now() {
        {
            std::lock_guard lock(_mx);
            _now = true;
        }
        _cv.notify_all();
        if (_thread.joinable())
            _thread.join();
    }

private:
    std::mutex _mx;
    std::condition_variable _cv;
    bool _now = false;
    std::thread _thread;
};

// The time a call takes.
template <class F>
std::chrono::steady_clock::duration time_of(F&& f) {
    auto const start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
}

// How many times piece stands in text.
inline size_t occurrences(std::string const& text, std::string const& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

// Sends the log to a file of its own for the test's life and reads it back. The file is
// in a folder of its own (mkdtemp): named by process id, it could be one that a process of
// the same id had left, and the log, opened for appending, began with that one's lines.
class LogCapture {
public:
    // Lines held back before go to the previous file: a capture starts with no kind of
    // line quiet.
    LogCapture() {
        utility::logger::release_held();
        redirect(_path.c_str());
    }
    ~LogCapture() { redirect("/dev/stderr"); }

    // Everything logged so far.
    std::string text() {
        utility::logger::flush();
        std::ifstream in(_path);
        std::stringstream buf;
        buf << in.rdbuf();
        return buf.str();
    }

    // Whether piece is logged, waiting for it up to the deadline.
    bool contains(std::string const& piece) {
        return eventually([&] { return has(piece); });
    }

    // Whether piece is logged now: for what must not have been told, which contains()
    // would wait the whole deadline for.
    bool has(std::string const& piece) { return text().find(piece) != std::string::npos; }

private:
    static void redirect(char const* path) {
        utility::logger::reopen(path);
        utility::logger::flush();
    }

    tessaline_test::ScratchDir _dir{"tessaline-log"};
    std::filesystem::path _path = _dir / "log";
};

// Serves HTTP on a local socket; every request goes to the handler on the event-loop
// (main) thread, as the graph monitor hands requests to a module's on_http.
class HttpProbe {
public:
    using Handler = std::function<void(boost::shared_ptr<utility::http::Server> const&)>;

    explicit HttpProbe(Handler handler)
        : _path(std::filesystem::temp_directory_path() / ("tessaline-http-" + std::to_string(::getpid()) + ".sock")),
          _factory(boost::make_shared<Factory>(std::move(handler))) {
        utility::SockAddr addr;
        addr.init(_path.c_str());
        _factory->run(addr, 5);
    }
    ~HttpProbe() {
        _factory->kill();
        std::filesystem::remove(_path);
    }

    // The whole answer to one request (with its body), read while the main thread runs
    // the event loop.
    std::string request(std::string const& method, std::string const& target, std::string const& body = "") {
        std::string answer;
        std::atomic<bool> done{false};
        std::thread client([&] {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::strncpy(sa.sun_path, _path.c_str(), sizeof(sa.sun_path) - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
                std::string req = method + " " + target +
                                  " HTTP/1.0\r\nHost: probe\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\n\r\n" + body;
                if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
                    char buf[4096];
                    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
                        answer.append(buf, static_cast<size_t>(n));
                }
            }
            ::close(fd);
            done = true;
        });
        run_loop_until([&] { return done.load(); });
        client.join();
        return answer;
    }

private:
    class Connection : public utility::http::Server {
    public:
        explicit Connection(Handler const& h) : _handler(h) {}
        void on_request_end() override { _handler(self<utility::http::Server>()); }

    private:
        Handler const& _handler;
    };

    class Factory : public utility::StreamFactory {
    public:
        explicit Factory(Handler h) : _handler(std::move(h)) {}
        utility::Protocol::sptr create(sockaddr*, size_t) override { return boost::make_shared<Connection>(_handler); }

    private:
        Handler _handler;
    };

    std::filesystem::path _path;
    boost::shared_ptr<Factory> _factory;
};

}  // namespace tessaline_test
