// Filter: the standard graph node with one bounded input queue and one worker thread for its handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/filterbase.hpp"
#include "tessaline/handlerbase.hpp"
#include "tessaline/idelement.hpp"
#include "tessaline/placementwatch.hpp"
#include "utility/timerguard.hpp"

namespace utility {
class TimerInfo;
}

namespace zq::korvalis::tessaline {

class DropPoint;

// The standard graph node: one bounded input queue and one worker thread that hands the
// queued messages to the filter's typed handlers, so all handlers of a filter run on its
// own thread, one at a time. Emitting calls each following node's process on the
// emitting thread; a full queue blocks the producer (back-pressure). A queue is full at
// queue_limit messages (a decoder's at fewer) or at its byte budget, whichever comes first; control messages
// wait only behind a queue_limit of other control messages, and never on the event-loop
// thread, which must not wait on a filter. A filter whose destination has stalled (see
// stalled) makes the senders that find its queue full discard their media instead. A
// decoder or encoder fed by a live source has a drop point at its door (see set_drop_point).
class Filter : public FilterBase,
               public HandlerBase,
               public Handler<command::FilterCommand>,
               public Handler<command::StopAll> {
public:
    static constexpr size_t queue_limit = 1000;
    // Decoded pictures a queue holds, however small they are (see default_queue_bytes).
    static constexpr size_t picture_limit = 4;
    // Of large ones (a 720p picture or bigger) it holds fewer: each costs megabytes, and
    // two keep the next module busy as well as four do.
    static constexpr size_t large_picture_limit = 2;
    static constexpr size_t large_picture_bytes = 1 << 20;
    static constexpr size_t picture_limit_of(size_t bytes) {
        return bytes >= large_picture_bytes ? large_picture_limit : picture_limit;
    }
    // A sender that waits this long for a queue whose worker hands on nothing meanwhile
    // has found the graph locked up: the process ends, unless a live source feeds the
    // job (see fed_by_live_source), which then goes on.
    static constexpr int blocked_limit_sec = 30;
    // How long a filter fed by several nodes waits for the StopAll of the others once
    // one has sent it; each arrival starts the wait again.
    static constexpr int stop_wait_ms = 10000;
    // The byte budget of a queue unless the module's "queue_bytes" says otherwise.
    static size_t const default_queue_bytes;
    // A decoder's budget: coded media is small, and a file source held to a second or so
    // ahead of its decoders keeps no more of it, nor of the sound decoded meanwhile. A
    // megabyte still holds several of the largest key frames; each packet queued beyond
    // what the decoder needs is memory the ladder's peak carries.
    static constexpr size_t coded_queue_bytes = 1 << 20;
    // And its count of packets: at a low bitrate a megabyte is many seconds of pictures (the
    // whole of a 30 s 720p test file), which a file source then reads at once, the sound
    // running as far ahead of the pictures, decoded and encoded, to wait for them at the
    // muxer. 64 packets are 2.5 s of 25 fps video and 1.3 s of AAC.
    static constexpr size_t coded_queue_messages = 64;

    Filter();
    ~Filter() override;

    // For the end of the process, once the event loop has ended and the job was let go:
    // runs the loop's last tasks until no worker holds its filter, for at most limit. A
    // worker that held the last reference hands it to the loop, so a filter whose handler
    // still ran when the job was let go is destroyed, its destructor's work done, before
    // the process ends. False when workers still held filters at the limit.
    static bool release_held(std::chrono::milliseconds limit);

    // A filter held for one step by a thread that is not its worker (a source reading on
    // a pool): counted as a worker's hold from before it is taken, and, when it is the
    // last reference, let go on the event loop as a worker's is. Without it, the job let
    // go while such a thread held its source would be destroyed on that thread, unseen
    // by release_held, and the process would end in the middle of the outputs' ends.
    class PoolHold {
    public:
        PoolHold();
        ~PoolHold();
        PoolHold(PoolHold const&) = delete;
        PoolHold& operator=(PoolHold const&) = delete;
        void keep(boost::shared_ptr<FilterBase> filter) { _filter = std::move(filter); }

    private:
        boost::shared_ptr<FilterBase> _filter;
    };

    // The job has a live source: no wait for a full queue ends the process, since what
    // the source sends beyond the job's pace is dropped at its drop points instead.
    static void fed_by_live_source();
    static bool live_fed();

    boost::shared_ptr<FilterBase> connect(const boost::shared_ptr<FilterBase>& next) override;
    void add_input() override;
    void process(const boost::intrusive_ptr<const MessageBase>& m) override;
    // Callers attach their own slots to it; from then on every emission goes through it.
    signal_type* get_signal() override;

    void handler(const command::StopAll* m) override;
    void handler(const command::FilterCommand* c) override;

    // Emits m to every connected node and slot, in the order they were connected, on the
    // calling thread.
    void pass_command(const boost::intrusive_ptr<const MessageBase>& m);

    // Runs the task on this filter's thread after the messages already queued.
    template <class F>
    void schedule(F&& task) {
        process(
            boost::intrusive_ptr<const MessageBase>(new command::FilterCommand(self<Filter>(), std::forward<F>(task))));
    }

    // Runs the task on this filter's thread after msec milliseconds, unless the filter
    // is gone by then; the handle can be held in a utility::TimerGuard.
    boost::shared_ptr<utility::TimerInfo> schedule(boost::function<void()>&& task, int msec);

    // The byte budget of the input queue (and of any further queue the filter keeps).
    void set_queue_bytes(size_t bytes) { _queue_bytes.store(bytes, std::memory_order_relaxed); }
    size_t queue_bytes() const { return _queue_bytes.load(std::memory_order_relaxed); }
    // The media messages the input queue holds, queue_limit unless the filter says fewer.
    void set_queue_messages(size_t messages) { _queue_messages.store(messages, std::memory_order_relaxed); }
    size_t queue_messages() const { return _queue_messages.load(std::memory_order_relaxed); }

    // From now on the worker is not woken by each message: it takes its queue every
    // period, or at once when a control message comes or the queue reaches a quarter of
    // its limits (batch_wake_count messages or a quarter of its bytes) or picture_limit
    // pictures. For a filter that
    // watches rather than carries media, this spares a thread wake-up per message of the
    // whole job.
    void take_in_batches(std::chrono::milliseconds period);
    static constexpr size_t batch_wake_count = queue_limit / 4;

    // The filter watches the media rather than carries it: in a job fed by a live source,
    // the media it cannot take in time is its loss, not the channel's delay.
    void only_watches() { _only_watches.store(true, std::memory_order_relaxed); }

    // The nodes joined by connect, in order.
    std::vector<boost::shared_ptr<FilterBase>> outputs() const;
    // How many filters send to this one.
    unsigned inputs() const;

    // From now on every message passes the drop point before it is handled, and the worker
    // tells it how long it waited for the message with nothing queued. The first drop point set stays; false
    // when one was set already.
    bool set_drop_point(std::shared_ptr<DropPoint> const& point);

    // From now on the worker counts the time its handlers take, less what they wait for
    // room in other queues: how busy the filter is, for telling which module is slowest,
    // and how long it takes for a message, for expected_wait.
    void watch_busy();
    std::chrono::nanoseconds busy() const { return std::chrono::nanoseconds(_busy_ns.load(std::memory_order_relaxed)); }
    // How long a message given now would wait before it is handled, by the messages queued
    // or in hand and the time a message took of late (0 until watch_busy).
    std::chrono::nanoseconds expected_wait() const;
    // Its two parts: the messages queued or in hand, and the time a message took of late.
    uint64_t waiting() const;
    std::chrono::nanoseconds time_per_message() const {
        return std::chrono::nanoseconds(_service_ns.load(std::memory_order_relaxed));
    }
    // How many messages it passed on for each it took of late (1 until watch_busy and its
    // first message): the messages queued in front of it are that many in front of the next
    // module, in that one's units. A module that makes a slice of a GOP's packets passes on
    // a small part of one; a decoder or an encoder about one.
    double passed_per_taken() const { return _passed_per_taken.load(std::memory_order_relaxed); }

    // True once the filter has handled a StopAll: whatever it held before it is done with.
    bool finished() const { return _finished.load(std::memory_order_acquire); }

    // The delivery test: true when this filter already received the message.
    bool seen(const boost::intrusive_ptr<const MessageBase>& m) const { return m->seenby(_id); }

    // The job's StopAll handed to this module by the stop itself (to the sources first, to
    // every other module once the time for what they read to drain through is up): it
    // counts as one more input's. When it is the one that ends the wait of a module fed by
    // others, what the inputs still to stop send is lost, and the module tells it.
    void hand_job_stop();

protected:
    // Tells once when, 10 s after the first message it was given, nothing came that the
    // module works on: takes says what that is and where it comes from.
    void watch_placement(std::string takes, PlacementWatch::Test works_on) {
        _placement = std::make_unique<PlacementWatch>(std::move(takes), std::move(works_on));
    }

    // Whether a message is queued at all: one that the handlers drop whatever their state
    // need not wake the worker. It runs on the sender's thread, so it reads the message
    // alone, never the filter's state.
    virtual bool wants(const MessageBase&) const { return true; }
    // True while what the filter is given cannot go anywhere: an output whose destination
    // has taken no bytes for its stall time. A sender that finds the queue full then
    // discards its media message instead of waiting; those that wait already ask again
    // every stall_poll_ms. It runs on the senders' threads with the queue's lock held, so
    // it reads atomics only.
    virtual bool stalled() const { return false; }
    static constexpr int stall_poll_ms = 100;
    // The media packets senders discarded since the last call (a slice counts its packets).
    size_t take_discarded() { return _discarded.exchange(0); }

private:
    void runner();
    void enqueue(const boost::intrusive_ptr<const MessageBase>& m);
    // handed: the job's stop hands it over itself, rather than an input passing it on.
    bool admit_stop(const boost::intrusive_ptr<const MessageBase>& m, bool handed = false);
    void admit_waiting_stops();
    // picture_room: the pictures the queue may hold with this one, 0 for other messages.
    bool is_full(bool control, size_t picture_room) const;
    struct Queued;
    // last: the batch's last message, after which nothing of it is held.
    void settle(Queued const& e, bool last);
    static constexpr size_t settle_run = 16;
    bool wakes_worker(size_t queued, bool control, size_t picture_room) const;
    // False when the message is to be discarded: the filter has stalled.
    bool wait_for_room(std::unique_lock<std::mutex>& lock, bool control, size_t picture_room);
    // A worker whose last message came soon after its queue emptied looks for the next
    // one a little while before it sleeps: a run of messages a little apart then costs no
    // wake-up each, and a worker fed at a picture's pace never spins.
    void look_for_message(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point emptied);
    void hand(MessageBase const& m, std::chrono::steady_clock::duration idle);
    // On the worker, after a watched message was handled: counts what was passed on meanwhile.
    void count_passing();
    bool found_full();
    std::optional<std::chrono::steady_clock::time_point> tell_drained(std::unique_lock<std::mutex>& lock);
    static void release(boost::shared_ptr<FilterBase>&& keep);

    using Outputs = std::vector<boost::shared_ptr<FilterBase>>;
    static constexpr size_t cache_line = 64;

    signal_type _sig;
    // The nodes joined by connect, also connected to _sig in the same order. While no
    // one has asked for the signal, emitting walks the current list instead of the
    // signal's heavier machinery. connect publishes a longer copy; earlier copies stay
    // until the filter goes, so an emitter never needs a lock or a reference count.
    std::vector<std::unique_ptr<const Outputs>> _output_lists;
    std::atomic<const Outputs*> _outputs{nullptr};
    std::mutex _outputs_mx;
    std::atomic<bool> _signal_shared{false};
    IdElement _id;
    std::shared_ptr<DropPoint> _drop_owner;
    std::atomic<DropPoint*> _drop_point{nullptr};
    std::atomic<bool> _watched{false};
    std::atomic<bool> _only_watches{false};
    std::thread::id _worker_id;
    std::atomic<size_t> _queue_bytes{default_queue_bytes};
    std::atomic<size_t> _queue_messages{queue_limit};
    std::chrono::milliseconds _batch_period{0};
    // Set by the worker when it starts; the destructor raises the flag it points to when
    // it runs on the worker itself, which then returns without touching the filter.
    bool* _destroyed_on_worker = nullptr;
    std::atomic<bool> _finished{false};
    std::unique_ptr<PlacementWatch> _placement;
    // Senders waiting for room: raised and lowered under _mx, read by settle without it
    // for every message, so it lies apart from what senders write for every message.
    std::atomic<unsigned> _blocked{0};

    // What the senders write and what the worker writes lie on cache lines of their own,
    // apart from the fields above that both only read: each message queued would otherwise
    // take a line from the worker's core and give it back.

    // _q with its weight, control and picture counts, the _held counts, the exchange of _q
    // and _qb, _active, _blocked, _batch_period, _full_since, _last_full and _drop_owner are
    // guarded by _mx; _qb is the worker's alone.
    // A null entry is the stop marker.
    // What the bounds count of a message is taken once, when it is queued.
    struct Queued {
        boost::intrusive_ptr<const MessageBase> m;
        size_t bytes = 0;
        bool control = false;
        bool picture = false;
    };
    alignas(cache_line) std::mutex _mx;
    std::vector<Queued> _q;
    size_t _q_bytes = 0;
    size_t _q_control = 0;
    size_t _q_pictures = 0;
    bool _active = true;
    // Those of the _blocked senders that wait with a control message, which the worker's
    // taking of the queue lets in.
    unsigned _blocked_control = 0;
    // Since when the queue has been told full (unset once told drained), and when a push
    // last found it full.
    std::optional<std::chrono::steady_clock::time_point> _full_since;
    std::chrono::steady_clock::time_point _last_full{};
    std::condition_variable _got;
    std::condition_variable _full;
    std::atomic<size_t> _discarded{0};

    // Messages queued, and handed to the handlers: a sender waiting for room sees the
    // worker move, and what is queued and in hand is the difference, whenever the watch
    // began (a count begun then would miss a batch the worker held). A worker that looks
    // for a message before it sleeps watches _queued, on a line of its own so that it
    // does not take the lock's from the senders as it looks.
    alignas(cache_line) std::atomic<uint64_t> _queued{0};

    alignas(cache_line) std::vector<Queued> _qb;
    std::atomic<uint64_t> _handed{0};
    // The media messages of _qb the worker has not yet handled, with their weight: set
    // under _mx when the worker takes its queue, lowered by the worker without it.
    std::atomic<size_t> _held_messages{0};
    std::atomic<size_t> _held_bytes{0};
    std::atomic<size_t> _held_pictures{0};
    // What the worker has handled of them and not yet taken off the held counts.
    struct Settling {
        size_t messages = 0;
        size_t bytes = 0;
        size_t pictures = 0;
    };
    Settling _settling;
    // How long the worker's queue stayed empty the last time it found it so: the worker's alone.
    std::chrono::steady_clock::duration _last_gap = std::chrono::steady_clock::duration::max();
    std::atomic<int64_t> _busy_ns{0};
    // The time a message took of late, since watch_busy (a moving mean).
    std::atomic<int64_t> _service_ns{0};
    // Messages passed on since watch_busy, and what passed_per_taken tells. The worker counts
    // over two spans of its own: the one it is in and the last, each ending once it passed
    // on passing_span messages or took taking_span, so that a module that passes on one
    // of many still counts whole ones.
    std::atomic<uint64_t> _passed{0};
    std::atomic<double> _passed_per_taken{1.0};
    struct PassingSpan {
        uint64_t took = 0;
        uint64_t passed = 0;
    };
    PassingSpan _passing_last;
    PassingSpan _passing_now;
    uint64_t _passed_at_span = 0;
    static constexpr uint64_t passing_span = 8;
    static constexpr uint64_t taking_span = 4096;

    // A graph that splits and joins again brings each StopAll once per joined branch;
    // it is handled when the last has come, so the slower branch's tail is not cut off.
    // The few latest StopAll messages are counted apart. Guarded by _stop_mx.
    struct StopArrivals {
        boost::intrusive_ptr<const MessageBase> stop;
        unsigned count = 0;
        bool admitted = false;
    };
    mutable std::mutex _stop_mx;
    unsigned _inputs = 0;
    std::vector<StopArrivals> _stops;
    utility::TimerGuard _stop_wait;
    boost::shared_ptr<boost::thread> _thread;
};

}  // namespace zq::korvalis::tessaline
