// Filter: the standard graph node with one bounded input queue and one worker thread for its handlers.
#include "tessaline/filter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tessaline/command/gopslice.hpp"
#include "tessaline/droppoint.hpp"
#include "tessaline/fatal.hpp"
#include "tessaline/jobstop.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// The module the job's stop is handing its StopAll to on this thread, through the
// module's own process (a module may take its messages its own way).
thread_local Filter const* handed_stop_to = nullptr;

utility::logger::category log_filter("filter");

// A queue told full is told drained once its worker has caught up and no push has found
// it full for this long: a producer faster than its consumer meets the limit at every
// batch (a file source at its slowest consumer's pace), which is one condition, not many.
constexpr auto full_quiet = std::chrono::seconds(5);

std::atomic<bool> live_source_fed{false};

// What the handlers running on this thread waited for room in other filters' queues.
thread_local int64_t waited_for_room_ns = 0;

// Workers that hold their filter, or are about to: counted before the hold is taken, so
// that none holds one unseen once this reads 0.
std::atomic<int> workers_holding{0};

struct WorkerHold {
    WorkerHold() { workers_holding.fetch_add(1); }
    ~WorkerHold() { workers_holding.fetch_sub(1); }
    WorkerHold(WorkerHold const&) = delete;
    WorkerHold& operator=(WorkerHold const&) = delete;
};

// A slice counts as the packets it carries.
size_t packets_in(MessageBase const& m) {
    auto const* slice = dynamic_cast<command::GopSlice const*>(&m);
    return slice ? slice->_packets.size() : 1;
}

// How soon after its queue emptied a worker's last message must have come for it to look
// for the next before it sleeps, and how long it looks: about what a sleep and a wake-up
// cost the two threads.
constexpr std::chrono::microseconds spin_limit{10};

// Tells the core that this thread waits in a loop for another.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Every line written on a filter's thread carries the module name in braces.
class WorkerScope : public utility::logger::Scope {
public:
    explicit WorkerScope(FilterBase const* f) : _f(f) {}
    void print(std::ostream& os) const override {
        if (!_f->name().empty())
            os << '{' << _f->name() << '}';
    }

private:
    FilterBase const* _f;
};

}  // namespace

// Enough for a few 1080p pictures per queue, and smaller pictures are held to as few by
// picture_limit: a file source then runs only a little ahead of the slowest encoder,
// whatever the length of its input, and the decoders' picture pools recycle their buffers
// instead of growing (memory first touched costs a page fault per page).
size_t const Filter::default_queue_bytes = 16 << 20;

Filter::Filter() : _thread(boost::make_shared<boost::thread>(&Filter::runner, this)) {}

Filter::~Filter() {
    if (!_thread)
        return;
    try {
        bool on_worker = boost::this_thread::get_id() == _thread->get_id();
        {
            std::lock_guard lock(_mx);
            _active = false;
            _q.push_back({});
            _got.notify_one();
            _full.notify_all();
        }
        if (on_worker) {
            // The worker released the last reference; it must not be joined from itself.
            *_destroyed_on_worker = true;
            _thread->detach();
        } else {
            _thread->join();
        }
    } catch (...) {
    }
}

boost::shared_ptr<FilterBase> Filter::connect(const boost::shared_ptr<FilterBase>& next) {
    std::lock_guard lock(_outputs_mx);
    auto outputs =
        _output_lists.empty() ? std::make_unique<Outputs>() : std::make_unique<Outputs>(*_output_lists.back());
    outputs->push_back(next);
    _output_lists.push_back(std::move(outputs));
    _outputs.store(_output_lists.back().get(), std::memory_order_release);
    _sig.connect([next](const MessageBase* m) { next->process(m); });
    next->add_input();
    return next;
}

void Filter::fed_by_live_source() {
    live_source_fed.store(true, std::memory_order_relaxed);
}

bool Filter::live_fed() {
    return live_source_fed.load(std::memory_order_relaxed);
}

std::vector<boost::shared_ptr<FilterBase>> Filter::outputs() const {
    if (auto const* outputs = _outputs.load(std::memory_order_acquire))
        return *outputs;
    return {};
}

void Filter::watch_busy() {
    _watched.store(true, std::memory_order_relaxed);
}

// The handed count is read first: a message is counted as queued before it is handed.
uint64_t Filter::waiting() const {
    uint64_t const handed = _handed.load();
    uint64_t const queued = _queued.load();
    return queued > handed ? queued - handed : 0;
}

std::chrono::nanoseconds Filter::expected_wait() const {
    return static_cast<int64_t>(waiting()) * time_per_message();
}

bool Filter::set_drop_point(std::shared_ptr<DropPoint> const& point) {
    std::lock_guard lock(_mx);
    if (_drop_owner || !point)
        return false;
    _drop_owner = point;
    _drop_point.store(point.get(), std::memory_order_release);
    return true;
}

void Filter::add_input() {
    std::lock_guard lock(_stop_mx);
    ++_inputs;
}

unsigned Filter::inputs() const {
    std::lock_guard lock(_stop_mx);
    return _inputs;
}

// True when this StopAll is the one to handle: every input has sent it. Otherwise, for a
// StopAll raised inside one branch, the wait for the others starts again; when it runs
// out the filter stops all the same, so such a StopAll still ends the job. The job's own
// StopAll comes from every input in the end: each source passes it when its input ends,
// and a stop of the job hands it to every module.
bool Filter::admit_stop(const boost::intrusive_ptr<const MessageBase>& m, bool handed) {
    constexpr size_t remembered = 8;
    std::lock_guard lock(_stop_mx);
    auto it = std::find_if(_stops.begin(), _stops.end(), [&](StopArrivals const& s) { return s.stop == m; });
    if (it == _stops.end()) {
        if (_stops.size() == remembered)
            _stops.erase(_stops.begin());
        it = _stops.insert(_stops.end(), StopArrivals{m});
    }
    if (it->admitted)
        return false;
    if (++it->count >= std::max(_inputs, 1u)) {
        it->admitted = true;
        // Inputs that passed on a StopAll of their own (a module that ends its output
        // with one) have stopped as well.
        unsigned stopped = 0;
        for (auto const& s : _stops)
            stopped += &s == &*it ? s.count - 1 : s.count;
        if (handed && stopped < _inputs)
            utility::logger::log(log_filter, utility::logger::WARNING, "StopAll in module ", name(), ": ", stopped,
                                 " of ", _inputs,
                                 " inputs stopped when the time for the stop ran out; what the others still send "
                                 "is lost");
        return true;
    }
    if (m != job_stop())
        _stop_wait.reset(
            boost::weak_ptr<FilterBase>(shared_from_this()), [this] { admit_waiting_stops(); }, stop_wait_ms);
    return false;
}

void Filter::hand_job_stop() {
    handed_stop_to = this;
    process(job_stop());
    handed_stop_to = nullptr;
}

void Filter::admit_waiting_stops() {
    std::vector<boost::intrusive_ptr<const MessageBase>> due;
    {
        std::lock_guard lock(_stop_mx);
        for (auto& s : _stops)
            if (!s.admitted && s.stop != job_stop()) {
                s.admitted = true;
                due.push_back(s.stop);
                utility::logger::log(log_filter, utility::logger::WARNING, "StopAll in module ", name(), ": ", s.count,
                                     " of ", _inputs, " inputs stopped; stopping all the same");
            }
    }
    for (auto const& m : due)
        enqueue(m);
}

FilterBase::signal_type* Filter::get_signal() {
    _signal_shared.store(true);
    return &_sig;
}

void Filter::pass_command(const boost::intrusive_ptr<const MessageBase>& m) {
    if (_watched.load(std::memory_order_relaxed))
        _passed.fetch_add(1, std::memory_order_relaxed);
    if (_signal_shared.load(std::memory_order_acquire)) {
        _sig(m.get());
        return;
    }
    if (auto const* outputs = _outputs.load(std::memory_order_acquire))
        for (auto const& next : *outputs)
            next->process(m);
}

void Filter::process(const boost::intrusive_ptr<const MessageBase>& m) {
    if (!m || !wants(*m))
        return;
    // StopAll is counted, not merely seen: it comes once per input.
    if (command::is_stop_all(*m)) {
        if (admit_stop(m, handed_stop_to == this && m == job_stop()))
            enqueue(m);
        return;
    }
    if (!seen(m))
        enqueue(m);
}

void Filter::enqueue(const boost::intrusive_ptr<const MessageBase>& m) {
    bool const control = m->is_control();
    bool const picture = !control && m->is_picture();
    size_t const bytes = control ? 0 : m->queue_bytes();
    size_t const picture_room = picture ? picture_limit_of(bytes) : 0;
    size_t n;
    bool notice;
    bool wake;
    {
        std::unique_lock lock(_mx);
        if (!_active)
            return;
        // The event loop serves every timer, server and monitor command: a control message
        // it sends is taken at once, beyond the limit.
        if (is_full(control, picture_room) && !(control && utility::reactor::on_loop_thread()) &&
            !wait_for_room(lock, control, picture_room)) {
            _discarded += packets_in(*m);
            return;
        }
        n = _q.size();
        _q.push_back({m, bytes, control, picture});
        // Counted under _mx alone, so a store will do.
        _queued.store(_queued.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        _q_control += control;
        _q_pictures += picture;
        bool const own = std::this_thread::get_id() == _worker_id;
        size_t const weight = _q_bytes + (own ? 0 : _held_bytes.load());
        bool const reached_budget = weight < queue_bytes() && weight + bytes >= queue_bytes();
        _q_bytes += bytes;
        notice = (n + (own ? 0 : _held_messages.load()) + 1 >= queue_messages() || reached_budget) && found_full();
        wake = wakes_worker(n + 1, control, picture_room);
    }
    // Woken with the lock still held, the worker would at once wait for it again.
    if (wake)
        _got.notify_one();
    if (notice)
        utility::logger::limited(log_filter, utility::logger::WARNING, "Notice: queue in module ", name(), " is full");
}

// A push found the queue full: whether that begins the condition, which is then told.
bool Filter::found_full() {
    _last_full = std::chrono::steady_clock::now();
    if (_full_since)
        return false;
    _full_since = _last_full;
    return true;
}

// With _mx held, which the line is written without: a queue told full whose worker has
// caught up is told drained once the quiet time has passed, else it is due then.
std::optional<std::chrono::steady_clock::time_point> Filter::tell_drained(std::unique_lock<std::mutex>& lock) {
    if (!_full_since || !_q.empty())
        return std::nullopt;
    auto const now = std::chrono::steady_clock::now();
    if (now < _last_full + full_quiet)
        return _last_full + full_quiet;
    double const full_s = std::chrono::duration<double>(_last_full - *_full_since).count();
    _full_since.reset();
    lock.unlock();
    utility::logger::limited(log_filter, utility::logger::WARNING, "Notice: queue in module ", name(),
                             " is no longer full (it was for ", ext::seconds_text(full_s), " s)");
    lock.lock();
    return std::nullopt;
}

// The worker waits only while the queue is empty; one that takes batches waits until its
// period ends, unless the queue holds a control message, a quarter of its message or byte
// limits, or its limit of pictures (whose senders would otherwise wait out the period).
bool Filter::wakes_worker(size_t queued, bool control, size_t picture_room) const {
    if (!_batch_period.count())
        return queued == 1;
    return control || queued >= batch_wake_count || _q_bytes >= queue_bytes() / 4 ||
           _q_pictures >= (picture_room ? picture_room : picture_limit);
}

void Filter::take_in_batches(std::chrono::milliseconds period) {
    std::lock_guard lock(_mx);
    _batch_period = period;
    // A worker already waiting for its first message starts counting the period.
    _got.notify_one();
}

// A queue always takes one message, however heavy: a message above the budget must not
// wait for ever.
// The media of the batch the worker still works on counts too: a queue swapped out whole
// would otherwise take as much again while the worker holds the last one. The worker's own
// sends count its queue alone, since its batch cannot shrink while it waits.
bool Filter::is_full(bool control, size_t picture_room) const {
    if (control)
        return _q_control >= queue_limit;
    bool const own = std::this_thread::get_id() == _worker_id;
    size_t const messages = _q.size() + (own ? 0 : _held_messages.load());
    size_t const bytes = _q_bytes + (own ? 0 : _held_bytes.load());
    size_t const pictures = _q_pictures + (own ? 0 : _held_pictures.load());
    return messages >= queue_messages() || (messages > 0 && bytes >= queue_bytes()) ||
           (picture_room && pictures >= picture_room);
}

// A media message of the batch is done with: its weight leaves the queue's bounds. Small
// messages leave them in runs of settle_run, or at the end of the batch, unless a sender
// waits: each change is a cache line the senders read taken from them. A sender waiting
// for room is woken once half of every bound is free, or the batch is done, so that it
// sends a run of messages per wake-up rather than one; that the worker still moves it sees
// for itself, as it looks every stall_poll_ms.
void Filter::settle(Queued const& e, bool last) {
    if (!e.control) {
        ++_settling.messages;
        _settling.bytes += e.bytes;
        _settling.pictures += e.picture;
    }
    if (!_settling.messages)
        return;
    // A sender reads the held counts under the lock, and raises _blocked before it reads
    // them, so either it sees them lowered or this sees it waiting: the first time it
    // looks, or at the end of the batch, where they are lowered before it looks.
    if (!last && !_settling.pictures && _settling.messages < settle_run &&
        _settling.bytes < queue_bytes() / settle_run && _blocked.load(std::memory_order_relaxed) == 0)
        return;
    size_t const messages = _held_messages.fetch_sub(_settling.messages) - _settling.messages;
    _held_bytes.fetch_sub(_settling.bytes);
    _held_pictures.fetch_sub(_settling.pictures);
    _settling = {};
    if (_blocked.load() == 0)
        return;
    bool wake;
    {
        std::lock_guard lock(_mx);
        wake = messages == 0 ||
               (2 * (_q.size() + messages) <= queue_messages() && 2 * (_q_bytes + _held_bytes) <= queue_bytes() &&
                2 * (_q_pictures + _held_pictures) <= (e.picture ? picture_limit_of(e.bytes) : picture_limit));
    }
    if (wake)
        _full.notify_all();
}

// Waits until the worker takes the queue. A worker that hands on messages, however
// slowly (a decoder whose every picture waits for a slow encoder), still moves: only one
// that hands on nothing for the whole limit means the graph is locked up, which ends the
// process, unless a live source feeds the job: its drop points keep the source going, and
// the wait goes on. A media message gives up instead once the filter has stalled: its
// output goes nowhere, and the sender has other outputs to keep on time.
bool Filter::wait_for_room(std::unique_lock<std::mutex>& lock, bool control, size_t picture_room) {
    using std::chrono::steady_clock;
    auto const limit = std::chrono::seconds(blocked_limit_sec);
    auto const began = steady_clock::now();
    auto deadline = began + limit;
    uint64_t handed = _handed.load(std::memory_order_relaxed);
    bool room = true;
    ++_blocked;
    _blocked_control += control;
    while (is_full(control, picture_room) && _active) {
        if (!control && (stalled() || (_only_watches.load(std::memory_order_relaxed) && live_fed()))) {
            room = false;
            break;
        }
        _full.wait_until(lock, std::min(deadline, steady_clock::now() + std::chrono::milliseconds(stall_poll_ms)));
        auto const now = steady_clock::now();
        if (uint64_t const moved = _handed.load(std::memory_order_relaxed); moved != handed) {
            handed = moved;
            deadline = now + limit;
        } else if (now >= deadline && is_full(control, picture_room) && _active) {
            if (!live_fed()) {
                utility::logger::log(log_filter, utility::logger::ERROR, name(), ": threading is locked more than to ",
                                     blocked_limit_sec, " sec, abort...");
                exit_after_pause(2);
            }
            utility::logger::log(log_filter, utility::logger::WARNING, name(), ": its queue has been full for ",
                                 blocked_limit_sec,
                                 " s and its worker handed nothing on; the job goes on, as a live source feeds it");
            deadline = now + limit;
        }
    }
    --_blocked;
    _blocked_control -= control;
    waited_for_room_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - began).count();
    return room;
}

// Outside the lock, until a message is queued or the spin limit has passed since the
// queue was found empty: a sender then finds the worker awake and has no one to wake.
void Filter::look_for_message(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point emptied) {
    uint64_t const seen = _queued.load(std::memory_order_relaxed);
    lock.unlock();
    // A yield would count as a switch each time another thread waits for the core.
    while (_queued.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() - emptied < spin_limit)
        for (int i = 0; i < 16; ++i)
            spin_pause();
    lock.lock();
}

// The busy time of a watched filter leaves out what its handler waited for room in other
// queues: a module that waits for a slower one is not the slow one.
void Filter::hand(MessageBase const& m, std::chrono::steady_clock::duration idle) {
    bool const watched = _watched.load(std::memory_order_relaxed);
    if (auto* point = _drop_point.load(std::memory_order_acquire);
        !point || point->take(m, *this, idle, std::chrono::steady_clock::now())) {
        if (!watched) {
            m.pass_to(this);
        } else {
            int64_t const waited_before = waited_for_room_ns;
            auto const start = std::chrono::steady_clock::now();
            m.pass_to(this);
            auto const took =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
            int64_t const busy = took.count() - (waited_for_room_ns - waited_before);
            _busy_ns.fetch_add(busy, std::memory_order_relaxed);
            int64_t const mean = _service_ns.load(std::memory_order_relaxed);
            _service_ns.store(mean ? mean + (busy - mean) / 8 : std::max<int64_t>(busy, 1), std::memory_order_relaxed);
            count_passing();
        }
    }
    // The worker alone counts it: a store, not a locked sum.
    _handed.store(_handed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// On the worker, after a message it took: what it passed on meanwhile counts, whichever
// thread passed it on.
void Filter::count_passing() {
    uint64_t const passed = _passed.load(std::memory_order_relaxed);
    ++_passing_now.took;
    _passing_now.passed = passed - _passed_at_span;
    uint64_t const took = _passing_last.took + _passing_now.took;
    _passed_per_taken.store(static_cast<double>(_passing_last.passed + _passing_now.passed) / took,
                            std::memory_order_relaxed);
    if (_passing_now.passed >= passing_span || _passing_now.took >= taking_span) {
        _passing_last = std::exchange(_passing_now, {});
        _passed_at_span = passed;
    }
}

void Filter::runner() {
    WorkerScope scope(this);
    {
        std::lock_guard lock(_mx);
        _worker_id = std::this_thread::get_id();
    }
    bool destroyed = false;
    _destroyed_on_worker = &destroyed;
    try {
        for (;;) {
            // How long the worker waited with nothing queued, for the drop point.
            std::chrono::steady_clock::duration idle{};
            bool wake_control;
            {
                std::unique_lock lock(_mx);
                auto drained_due = tell_drained(lock);
                auto const queued = [this] { return !_q.empty(); };
                bool const empty = _q.empty();
                auto const began = empty ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
                // Told to take batches while waiting, it must start counting the period:
                // batches wake it only once a quarter of the queue has come.
                if (!_batch_period.count()) {
                    if (empty && _last_gap < spin_limit)
                        look_for_message(lock, began);
                    auto const woken = [&] { return queued() || _batch_period.count(); };
                    // A queue due to be told drained is told on time, however long it stays empty.
                    while (drained_due && !_got.wait_until(lock, *drained_due, woken))
                        drained_due = tell_drained(lock);
                    _got.wait(lock, woken);
                } else
                    _got.wait_for(lock, _batch_period, queued);
                if (!queued())
                    continue;
                if (empty) {
                    idle = std::chrono::steady_clock::now() - began;
                    _last_gap = idle;
                }
                _q.swap(_qb);
                _held_messages = _qb.size() - _q_control;
                _held_bytes = _q_bytes;
                _held_pictures = _q_pictures;
                _q_bytes = 0;
                _q_control = 0;
                _q_pictures = 0;
                // Only control messages find room now: media counts the batch in hand too.
                wake_control = _blocked_control > 0;
            }
            if (wake_control)
                _full.notify_all();
            // Holding the filter while its handlers run keeps its destruction from
            // starting under them; once destruction has begun nothing is dispatched.
            WorkerHold const hold;
            boost::shared_ptr<FilterBase> keep = weak_from_this().lock();
            bool stop = false;
            for (auto& e : _qb) {
                if (!e.m) {
                    stop = true;
                    break;
                }
                if (keep) {
                    if (_placement)
                        _placement->saw(*e.m, name());
                    hand(*e.m, idle);
                    if (command::is_stop_all(*e.m))
                        _finished.store(true, std::memory_order_release);
                }
                // Let go at once: a picture handed on is held by the queues after this one.
                settle(e, &e == &_qb.back());
                e.m.reset();
            }
            _qb.clear();
            if (stop)
                return;
            release(std::move(keep));
            if (destroyed)
                return;
        }
    } catch (std::exception const& e) {
        utility::logger::log(log_filter, utility::logger::ERROR, "processing message in ", name(), ": ", e.what());
    } catch (...) {
        utility::logger::log(log_filter, utility::logger::ERROR, "processing message in ", name(),
                             ": unknown exception");
    }
    exit_after_pause(2);
}

// When the worker holds the last reference, the filter is released on the event loop, so
// it is never joined from its own thread. Should another holder let go at the same moment,
// the destructor finds itself on the worker and does not join.
void Filter::release(boost::shared_ptr<FilterBase>&& keep) {
    if (keep && keep.use_count() == 1) {
        // The task is made in a statement of its own: boost::function takes the lambda by
        // value, and a parameter lives to the end of the call's statement, so a lambda
        // made in the call would still hold the filter here after the loop had run the
        // task, and its end would destroy the filter on this worker.
        utility::task_type task = [last = std::move(keep)] {};
        utility::reactor::schedule(std::move(task));
        utility::reactor::wakeup();
    }
    keep.reset();
}

// Done after two turns in a row with no worker holding before or after: a release that
// a turn ran may leave a worker the last holder, whose own release the next turn runs.
bool Filter::release_held(std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    for (int quiet = 0;;) {
        bool const none = workers_holding.load() == 0;
        // A stopped loop's turn runs what is queued (the releases handed over) and waits
        // for nothing.
        utility::reactor::get()->wait();
        quiet = none && workers_holding.load() == 0 ? quiet + 1 : 0;
        if (quiet == 2)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Filter::PoolHold::PoolHold() {
    workers_holding.fetch_add(1);
}

// The release is handed over before the count falls, so that release_held finds it.
Filter::PoolHold::~PoolHold() {
    Filter::release(std::move(_filter));
    workers_holding.fetch_sub(1);
}

void Filter::handler(const command::StopAll* m) {
    pass_command(m);
}

void Filter::handler(const command::FilterCommand* c) {
    if (c->_target.get() == this)
        c->_task();
    else
        pass_command(c);
}

boost::shared_ptr<utility::TimerInfo> Filter::schedule(boost::function<void()>&& task, int msec) {
    boost::weak_ptr<Filter> weak = self<Filter>();
    return utility::reactor::set_timer(
        [weak, task = std::move(task)] {
            if (auto f = weak.lock())
                f->process(boost::intrusive_ptr<const MessageBase>(new command::FilterCommand(f, task)));
        },
        msec);
}

}  // namespace zq::korvalis::tessaline
