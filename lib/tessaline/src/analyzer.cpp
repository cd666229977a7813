// The stream-health analyser: per-channel and per-stream statistics fed by every module, checked on the event loop.
#include "tessaline/analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "tessaline/analyzerreport.hpp"
#include "tessaline/command/mediaframe.hpp"
#include "tessaline/command/timesync.hpp"
#include "tessaline/httpanswer.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;
using details::ptime;

namespace {

// Gathers live figures on each channel and its streams from the messages that pass through a job,
// and answers HTTP requests with them. A Channel message creates an entry, a stream description
// adds a stream to it, and packets then update the stream that holds their description; anything
// that matches no entry is ignored, so they have to arrive in that order. Each stream keeps its
// recent past in several time windows made of slots. A repeating timer, first set by StartAll,
// ages those windows and marks silent streams as frozen. Handlers, timer and reports share the
// statistics under _mx.
utility::logger::category log_analyzer("analyzer");

// Window lengths in seconds. Each Stats object gets one Window per entry, so every packet is
// entered in all of them.
int const intervals[] = {2, 20, 120};

// The longest the analyser lets messages wait for their batch.
int const max_batch_period_ms = 50;

ptime now_time() {
    return boost::posix_time::microsec_clock::local_time();
}

// Drops the fraction, so 1999 microseconds count as 1 ms; the result is negative when the second
// time is the earlier one.
int64_t ms_between(ptime from, ptime to) {
    return (to - from).total_microseconds() / 1000;
}

// Ticks of 5 ms in the time base; a time base of zero tolerates nothing rather than
// ending the job.
int five_ms_ticks(command::timebase_type tb) {
    if (tb.numerator() == 0)
        return 0;
    // A time base of 1/90000 gives 90000 / 200 = 450 ticks and 1/1000 gives 5. The cast rounds
    // down, so a base coarser than 5 ms, such as 1/25, gives 0 and then any deviation counts.
    return static_cast<int>(boost::rational_cast<double>(boost::rational<int64_t>(1, 200) /
                                                         boost::rational<int64_t>(tb.numerator(), tb.denominator())));
}

// Only video and audio descriptions get a tolerance. Subtitle and data streams take 0, which has
// no effect because their packets are filled in with the timestamp checks off.
template <class Info>
int threshold_of(Info const& info) {
    if constexpr (std::is_same_v<Info, command::VideoStreamInfo> || std::is_same_v<Info, command::AudioStreamInfo>)
        return five_ms_ticks(info.tb());
    else
        return 0;
}

// Sum of the magnitudes of one channel's samples, by sample type.
template <class T, class Sum>
Sum magnitude_sum(char const* data, size_t first, size_t step, size_t count) {
    Sum sum = 0;
    for (size_t k = 0; k < count; ++k) {
        T v;
        // The buffer is plain bytes with no promise of alignment for T, so each sample is copied
        // out rather than read through a cast pointer. Both first and step count samples, not
        // bytes.
        std::memcpy(&v, data + (first + k * step) * sizeof(T), sizeof(T));
        if constexpr (std::is_floating_point_v<T>)
            sum += std::fabs(v);
        else
            sum += v < 0 ? -static_cast<Sum>(v) : static_cast<Sum>(v);
    }
    return sum;
}

}  // namespace

namespace details {

// Gives one level per channel on a 16-bit scale, whatever the sample format. An unusable channel
// count or format gives an empty list, which callers have to accept as "no levels".
std::vector<int16_t> getAvgValue(char const* data, size_t size, int nchan, AVSampleFormat format) {
    int const bps = av_get_bytes_per_sample(format);
    if (nchan <= 0 || bps <= 0)
        return {};
    // Samples per channel: 4096 bytes of 16-bit stereo give 4096 / 2 / 2 = 1024. Bytes left over
    // from the division are not read.
    size_t const samples = (size / static_cast<size_t>(nchan)) / static_cast<size_t>(bps);
    bool const planar = av_sample_fmt_is_planar(format);
    std::vector<int16_t> out;
    for (int i = 0; i < nchan; ++i) {
        // Planar sound is expected as one plane after another in the same buffer, so channel 1
        // starts at index samples and moves by 1. Interleaved stereo starts it at index 1 and
        // moves by 2.
        size_t const first = planar ? i * samples : static_cast<size_t>(i);
        size_t const step = planar ? 1 : static_cast<size_t>(nchan);
        int value = 0;
        // Planar and interleaved variants fold into one case here, since first and step already
        // carry the difference in layout.
        switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_U8: {
                // Unsigned bytes have their midpoint at 128. An empty block takes the lowest
                // value, while the other formats leave it at 0.
                if (!samples) {
                    value = -32768;
                    break;
                }
                int64_t sum = 0;
                for (size_t k = 0; k < samples; ++k)
                    sum += static_cast<uint8_t>(data[first + k * step]);
                // The mean of the raw bytes is moved by the midpoint and widened to 16 bits: a
                // mean of 192 gives (192 - 128) * 256 = 16384.
                value = static_cast<int>((sum / static_cast<int64_t>(samples) - 128) * 256);
                break;
            }
            case AV_SAMPLE_FMT_S16:
                if (samples)
                    value = magnitude_sum<int16_t, int>(data, first, step, samples) / static_cast<int>(samples);
                break;
            // The sum is kept in 64 bits because two or three loud 32-bit samples would already
            // overflow an int. The shift brings the mean to the 16-bit scale: 1073741824 becomes
            // 16384.
            case AV_SAMPLE_FMT_S32:
                if (samples)
                    value = static_cast<int>(
                        (magnitude_sum<int32_t, int64_t>(data, first, step, samples) / static_cast<int64_t>(samples)) >>
                        16);
                break;
            // Full scale is 1.0 here, so a mean magnitude of 0.5 becomes 16383 after the cast
            // drops the fraction.
            case AV_SAMPLE_FMT_FLT:
                if (samples)
                    value = static_cast<int>(magnitude_sum<float, float>(data, first, step, samples) /
                                             static_cast<float>(samples) * 32767.0f);
                break;
            case AV_SAMPLE_FMT_DBL:
                if (samples)
                    value = static_cast<int>(magnitude_sum<double, double>(data, first, step, samples) /
                                             static_cast<double>(samples) * 32767.0);
                break;
            default:
                return {};
        }
        out.push_back(static_cast<int16_t>(value));
    }
    return out;
}

// Finds the slot an entry at this time belongs to and counts the entry in it. A new slot opens
// when the queue is empty, when the newest one has covered its share of the window (interval /
// slots_per_window), or when the channel count differs, because one slot's level sums must all
// have the same size. The comparison multiplies instead of dividing, so no fraction of a
// millisecond is lost.
Slot& Window::slot_at(std::deque<Slot>& q, ptime time, size_t channels) const {
    if (q.empty() || ms_between(q.back()._first, time) * slots_per_window >= _interval * 1000LL ||
        q.back()._levels.size() != channels)
        q.push_back({time, time, 0, 0, std::vector<int64_t>(channels, 0)});
    auto& slot = q.back();
    // A time earlier than the last one must not shorten the slot, since trim and the bitrate span
    // both read _last.
    slot._last = std::max(slot._last, time);
    ++slot._count;
    return slot;
}

// Drops whole slots from the old end, measured against the newest entry rather than the clock, so
// it only has work to do after an add. The result tells add_bitrate that the data has outgrown the
// window.
bool Window::trim(std::deque<Slot>& q) const {
    bool dropped = false;
    while (!q.empty() && ms_between(q.front()._first, q.back()._last) > _interval * 1000LL) {
        q.pop_front();
        dropped = true;
    }
    return dropped;
}

// Does against the clock what trim does against the newest entry, for streams that have gone
// silent. A slot leaves by the time of its first entry, so a window can become empty while its
// very last entry is still slightly younger than the interval.
void Window::age(std::deque<Slot>& q, ptime now) const {
    if (q.empty())
        return;
    if (ms_between(q.back()._last, now) > _interval * 1000LL) {
        q.clear();
        return;
    }
    while (!q.empty() && ms_between(q.front()._first, now) > _interval * 1000LL)
        q.pop_front();
}

// Counts entries, not slots: packets for the bitrate queue, blocks for the level queue.
size_t Window::count(std::deque<Slot> const& q) {
    size_t n = 0;
    for (auto const& slot : q)
        n += slot._count;
    return n;
}

void Window::add_levels(std::vector<int16_t> const& levels, ptime time) {
    // The slot is sure to have one sum per level, because slot_at opens a new one when the sizes
    // differ. It has to be used before trim, which may remove slots from the same queue.
    auto& slot = slot_at(_vwindow, time, levels.size());
    for (size_t i = 0; i < levels.size(); ++i)
        slot._levels[i] += levels[i];
    trim(_vwindow);
}

void Window::add_bitrate(size_t size, ptime time) {
    slot_at(_bwindow, time)._bits += static_cast<uint64_t>(size) * 8;
    // Once a slot has fallen out here, the stream has covered the whole window, and the average is
    // from then on taken over the full interval. Ageing by the clock does not set this.
    if (trim(_bwindow))
        _filled = true;
}

void Window::add_freeze(ptime time) {
    slot_at(_freezes, time);
    trim(_freezes);
}

void Window::add_dts_jump(ptime time) {
    slot_at(_dts_jumps, time);
    trim(_dts_jumps);
}

// Adding trims a queue only when something arrives; without this call a silent stream would show
// its last figures for good.
void Window::remove_late(ptime now) {
    age(_bwindow, now);
    age(_vwindow, now);
    age(_freezes, now);
    age(_dts_jumps, now);
}

// Bits per second. A filled window divides by its full length: 4,000,000 bits in the 2-second
// window give 2,000,000. Before that the real span is used, so 500,000 bits over 250 ms also give
// 2,000,000 instead of a figure that is far too low. Fewer than two entries have no span and give
// 0.
int64_t Window::get_average_bitrate() const {
    double sum = 0;
    for (auto const& slot : _bwindow)
        sum += static_cast<double>(slot._bits);
    if (_filled)
        return static_cast<int64_t>(sum / _interval);
    if (count(_bwindow) < 2)
        return 0;
    // Entries within one millisecond give no span to average over.
    auto const span = ms_between(_bwindow.front()._first, _bwindow.back()._last);
    return span > 0 ? static_cast<int64_t>(sum / (static_cast<double>(span) / 1000.0)) : 0;
}

// Over every block in the window, the channels of the oldest.
std::vector<int> Window::get_average_volume() const {
    if (_vwindow.empty())
        return {};
    std::vector<int64_t> sums(_vwindow.front()._levels.size(), 0);
    // A slot with fewer channels than the oldest adds only those it has, and extra channels are
    // left out; every block still counts in the divisor.
    for (auto const& slot : _vwindow)
        for (size_t i = 0; i < sums.size() && i < slot._levels.size(); ++i)
            sums[i] += slot._levels[i];
    // Cannot be zero: the queue is not empty, and slot_at counts an entry in each slot it opens.
    auto const n = static_cast<int64_t>(count(_vwindow));
    std::vector<int> out;
    for (auto const v : sums)
        out.push_back(static_cast<int>(v / n));
    return out;
}

// lastPkt starts at the creation time, so the first packet's gap is measured from there. startTime
// has to be declared before lastPkt, as members are initialised in order of declaration.
Stats::Stats(int treshold) : ts_treshold(treshold), startTime(now_time()), lastPkt(startTime) {
    for (int i : intervals)
        windows.emplace_back(i);
}

template <class Info>
StreamStats<Info>::StreamStats(boost::intrusive_ptr<const Info> info)
    : Stats(threshold_of(*info)), st(std::move(info)) {}

ChannelStats::ChannelStats(std::string n) : name(std::move(n)), startTime(now_time()) {}

}  // namespace details

// The analyser watches every message of the job: woken for each, it would cost the job a
// thread wake-up per message. It takes them in batches instead, often enough that a
// batch shifts the arrival times it measures by a tenth of the freeze threshold at most.
Analyzer::Analyzer(int update_frequency, int freeze_treshold)
    : _freezeTreshold(freeze_treshold), _updateFrequency(update_frequency) {
    // A threshold of 200 ms gives batches of 20 ms; from 500 ms up the cap of 50 ms applies, and a
    // negative threshold gives 0.
    take_in_batches(std::chrono::milliseconds(std::clamp(freeze_treshold / 10, 0, max_batch_period_ms)));
    only_watches();
}

// Every module feeds the statistics, but decoded pictures and sound carry nothing they
// read: queued here, they would only hold the decoders' buffers and make the modules that
// send them wait for this queue. Time synchronisations carry nothing they read either, and
// the audio resampler sends one before every block: as control messages, each would wake
// the worker out of its batch.
bool Analyzer::wants(const MessageBase& m) const {
    return !dynamic_cast<command::MediaFrame const*>(&m) && !dynamic_cast<command::TimeSync const*>(&m);
}

// Only the first StartAll sets the timer. A second one would start another chain of checks beside
// the first, as every run arms its own successor.
void Analyzer::handler(const command::StartAll*) {
    if (_checking.exchange(true))
        return;
    boost::weak_ptr<Analyzer> self = boost::static_pointer_cast<Analyzer>(shared_from_this());
    worker(self, 1000);
}

// The task holds the analyser weakly, so a job that lets it go ends the checks too.
void Analyzer::worker(boost::weak_ptr<Analyzer> const& self, int ms) {
    utility::reactor::get()->set_timer(
        [self] {
            // The strong pointer keeps the analyser alive until this run ends. When the lock
            // fails, no new timer is set and the chain stops.
            auto analyzer = self.lock();
            if (!analyzer)
                return;
            analyzer->check_info();
            worker(self, analyzer->_updateFrequency);
        },
        ms);
}

// Channel names are unique: the Channel handler adds a name once.
details::ChannelStats* Analyzer::find_channel(std::string const& name) {
    auto const it = std::find_if(_channels.begin(), _channels.end(),
                                 [&name](details::ChannelStats const& c) { return c.name == name; });
    return it == _channels.end() ? nullptr : &*it;
}

// Runs f with _mx held for its whole length; an unknown name does nothing. The reference f
// receives must not be stored.
template <class F>
void Analyzer::with_channel(std::string const& name, F&& f) {
    std::lock_guard lock(_mx);
    if (auto* const c = find_channel(name))
        f(*c);
}

void Analyzer::handler(const command::Channel* m) {
    auto const name = m->name();
    std::lock_guard lock(_mx);
    if (find_channel(name))
        return;
    log(log_analyzer, VERBOSE, "new channel ", name);
    _channels.emplace_back(name);
}

// The member pointer picks the list, so one body serves all four kinds of stream.
template <class Info>
void Analyzer::add_stream(const Info* info, char const* kind,
                          std::vector<std::unique_ptr<details::StreamStats<Info>>> details::ChannelStats::*list) {
    auto const channel = info->channel() ? info->channel()->name() : std::string();
    std::lock_guard lock(_mx);
    auto* const c = find_channel(channel);
    // A stream described anew (a decoder opened anew, a source read again from its map)
    // keeps its one entry and its statistics: an entry for each description would keep
    // every description a damaged source made, and its windows, for the job's life.
    if (c)
        for (auto const& s : c->*list) {
            if (s->st.get() == info)
                return;
            // Packets are matched by the address of their description, so the entry has to take
            // over the new one; otherwise the packets that follow it would find no stream.
            if (s->st->name() == info->name()) {
                s->st = info;
                return;
            }
        }
    // A stream of an unknown channel is still logged, but gets no entry. A new entry holds a
    // counted reference to the description, which therefore outlives the message.
    log(log_analyzer, VERBOSE, "new ", kind, " stream ", info->name(), " in channel ", channel);
    if (c)
        (c->*list).push_back(std::make_unique<details::StreamStats<Info>>(info));
}

void Analyzer::handler(const command::VideoStreamInfo* m) {
    add_stream(m, "video", &details::ChannelStats::videostreams);
}
void Analyzer::handler(const command::AudioStreamInfo* m) {
    add_stream(m, "audio", &details::ChannelStats::audiostreams);
}
void Analyzer::handler(const command::SubtitleStreamInfo* m) {
    add_stream(m, "subtitle", &details::ChannelStats::subtitlestreams);
}
void Analyzer::handler(const command::DataStreamInfo* m) {
    add_stream(m, "Data", &details::ChannelStats::datastreams);
}

// Compares the packet with the previous one, then stores it as the new previous one, so the tests
// must come before the last* fields are overwritten. Call it with _mx held. With check off, only
// status, timestamps and windows are updated.
void Analyzer::fill(details::Stats& s, std::string const& codec, const command::MediaPacket& pkt, bool check) {
    auto const now = now_time();
    int64_t const dts = pkt.dts();
    int64_t const pts = dts + pkt.pts_offset();
    // Presentation times are compared for raw streams only, and only once a positive one has been
    // stored. With a tolerance of 450, a step of 4000 after 3600 is accepted, while 7200 is
    // logged.
    if (check && codec.empty() && s.lastPts > 0 && pts - s.lastPts != s.lastPtsDist) {
        if (pts == s.lastPts)
            log(log_analyzer, NOTICE, "Duplicate packet in ", s.name(), " with pts ", s.lastPts);
        else if (std::llabs(pts - s.lastPts - s.lastPtsDist) > s.ts_treshold)
            log(log_analyzer, NOTICE, "New pts diff in ", s.name(), ": new pts ", pts, ", last pts ", s.lastPts,
                ", diff ", pts - s.lastPts);
        // The new distance is stored even when it lies within the tolerance, so a slow drift is
        // followed without a log line. After a duplicate it is 0, and the next ordinary step is
        // logged as new.
        s.lastPtsDist = static_cast<int32_t>(pts - s.lastPts);
    }
    // The first step after a positive dts becomes the reference, so it cannot itself count as a
    // jump just below.
    if (!s.isInited && s.lastDts > 0) {
        s.lastDtsDist = static_cast<int32_t>(dts - s.lastDts);
        s.isInited = true;
    }
    // Here the reference moves only on a jump. With a reference of 3600 and a tolerance of 450,
    // one step of 7200 counts as a jump and becomes the reference, so going back to 3600 counts as
    // a second one.
    if (check && s.isInited && std::llabs(dts - s.lastDts - s.lastDtsDist) > s.ts_treshold) {
        s.lastDtsDist = static_cast<int32_t>(dts - s.lastDts);
        for (auto& w : s.windows)
            w.add_dts_jump(now);
        log(log_analyzer, NOTICE, "New dts diff in ", s.name(), ": new dts ", dts, ", last dts ", s.lastDts, ", diff ",
            s.lastDtsDist);
    }
    if (check) {
        // This measures arrival, not timestamps, and sees a freeze only when the packet that ends
        // it comes in. While the silence lasts, check_stats is what marks the stream.
        auto const gap = ms_between(s.lastPkt, now);
        if (gap > _freezeTreshold) {
            log(log_analyzer, NOTICE, "Freeze in stream ", s.name(), ": ", gap, "ms");
            for (auto& w : s.windows)
                w.add_freeze(now);
        }
    }
    // Any packet brings a frozen or stopped stream back to running.
    s.status = 1;
    s.lastDts = dts;
    s.lastPkt = now;
    s.lastPts = pts;
    auto const [data, size] = pkt.data();
    // Raw sound's levels are worked out once for all windows.
    auto const* audio = dynamic_cast<const command::AudioStreamInfo*>(pkt.stream().get());
    // Stays unset for compressed sound, whose bytes are not samples, so such streams get no level
    // entries at all.
    std::optional<std::vector<int16_t>> levels;
    if (audio && audio->codec().empty())
        levels = details::getAvgValue(data, size, static_cast<int>(audio->layout().nchannels()),
                                      static_cast<AVSampleFormat>(audio->sample_fmt()));
    for (auto& w : s.windows) {
        w.add_bitrate(size, now);
        if (levels)
            w.add_levels(*levels, now);
    }
}

template <class Stats, class Pkt>
void Analyzer::fill_stream_stats(std::vector<std::unique_ptr<Stats>>& list, const Pkt& pkt, bool check) {
    auto const stream = pkt.stream();
    for (auto& s : list)
        if (s->st.get() == stream.get())
            fill(*s, s->st->codec(), pkt, check);
}

void Analyzer::handler(const command::MediaPacket* m) {
    auto const channel = m->channel();
    if (!channel)
        return;
    // A packet is offered to all four lists, and only the stream holding its description takes it.
    // Subtitle and data packets skip the jump and freeze tests, though check_stats can still mark
    // their streams frozen.
    with_channel(channel->name(), [&](details::ChannelStats& c) {
        fill_stream_stats(c.videostreams, *m, true);
        fill_stream_stats(c.audiostreams, *m, true);
        fill_stream_stats(c.subtitlestreams, *m, false);
        fill_stream_stats(c.datastreams, *m, false);
    });
}

void Analyzer::handler(const command::Cue* m) {
    auto const channel = m->channel();
    if (!channel)
        return;
    auto const stream = m->stream();
    auto const now = now_time();
    with_channel(channel->name(), [&](details::ChannelStats& c) {
        for (auto& s : c.datastreams) {
            if (s->st.get() != stream.get())
                continue;
            s->status = 1;
            // A cue has a single time, which serves as both timestamps; it bypasses fill and so
            // its distance tests.
            s->lastPts = s->lastDts = m->time();
            s->lastPkt = now;
            for (auto& w : s->windows)
                w.add_bitrate(m->raw_cue().second, now);
        }
    });
}

void Analyzer::handler(const command::DumbData* m) {
    auto const now = now_time();
    std::lock_guard lock(_mx);
    // Reader data belongs to no channel, so it goes to one Stats object shared by the whole job.
    _fromreader.status = 1;
    for (auto& w : _fromreader.windows)
        w.add_bitrate(m->data().second, now);
    _fromreader.lastPkt = now;
}

void Analyzer::handler(const command::GopSlice* m) {
    if (m->_packets.empty() || !m->_packets.front()->channel())
        return;
    // The first packet's channel stands for the whole slice.
    with_channel(m->_packets.front()->channel()->name(), [](details::ChannelStats& c) { ++c._gopslices; });
}

void Analyzer::handler(const command::HlsBundle* m) {
    if (m->_chunks.empty())
        return;
    auto const& first = m->_chunks.begin()->second;
    // The channel comes from the first chunk, from its video if it has any and otherwise from its
    // audio.
    auto const channel = first._video ? first._video->channel() : first._audio ? first._audio->channel() : nullptr;
    if (!channel)
        return;
    with_channel(channel->name(), [m](details::ChannelStats& c) {
        // Quality names are taken from the channel's first bundle only; later bundles just raise
        // the counter. A chunk without video or audio leaves that name empty.
        if (c._hlsbundles == 0)
            for (auto const& [quality, chunk] : m->_chunks)
                c._qualities[quality] = {chunk._video ? chunk._video->name() : std::string(),
                                         chunk._audio ? chunk._audio->name() : std::string()};
        ++c._hlsbundles;
    });
}

// Changes the channel's own status only; its streams keep theirs. Repeated stops are logged once.
void Analyzer::stop_channel(std::string const& name) {
    with_channel(name, [&name](details::ChannelStats& c) {
        if (c.status == 0)
            return;
        c.status = 0;
        log(log_analyzer, INFO, "stopping channel ", name);
    });
}

void Analyzer::handler(const command::Stop* m) {
    if (auto const channel = m->channel())
        stop_channel(channel->name());
}

void Analyzer::handler(const command::EndOfStream* m) {
    auto const channel = m->channel();
    if (!channel)
        return;
    auto const name = channel->name();
    auto const stream = m->stream();
    // Matches by description address, as the packets do. The status test keeps a repeated end of
    // stream from being logged again.
    auto stop = [&](auto& list, char const* kind) {
        for (auto& s : list)
            if (s->st.get() == stream.get() && s->status != 0) {
                s->status = 0;
                log(log_analyzer, INFO, "stopping ", kind, "stream ", s->name(), " from channel ", name);
            }
    };
    with_channel(name, [&stop](details::ChannelStats& c) {
        stop(c.audiostreams, "audio");
        stop(c.videostreams, "video");
        stop(c.subtitlestreams, "subtitle");
    });
}

void Analyzer::check_stats(details::Stats& s, ptime now) {
    // A stopped stream is left as it is, so its uptime stays at the last value computed while it
    // ran.
    if (s.status == 0)
        return;
    s.uptime = now - s.startTime;
    bool empty = false;
    for (auto& w : s.windows) {
        w.remove_late(now);
        // One empty window is enough, so the shortest interval decides how soon a stream counts as
        // frozen. The loop still runs to the end, because every window has to be aged.
        empty = empty || w.is_empty();
    }
    if (empty) {
        // Stays 2 until data arrives or the stream is stopped, and the notice is repeated at each
        // check until then.
        s.status = 2;
        log(log_analyzer, NOTICE, s.name(), " freezed for ", (now - s.lastPkt).total_microseconds() / 1000000,
            " seconds");
    }
}

void Analyzer::check_info() {
    auto const now = now_time();
    std::lock_guard lock(_mx);
    for (auto& c : _channels) {
        // A stopped channel keeps its last uptime, while its streams are still checked by their
        // own status.
        if (c.status != 0)
            c.uptime = now - c.startTime;
        check_stats(_fromreader, now);
        for (auto& s : c.audiostreams)
            check_stats(*s, now);
        for (auto& s : c.videostreams)
            check_stats(*s, now);
        for (auto& s : c.subtitlestreams)
            check_stats(*s, now);
        for (auto& s : c.datastreams)
            check_stats(*s, now);
    }
}

std::string Analyzer::make_report() const {
    auto const now = now_time();
    // Held until the text is complete, so no handler can change the figures halfway through a
    // report.
    std::lock_guard lock(_mx);
    return AnalyzerReport(_fromreader, _channels).json(now);
}

std::string Analyzer::make_short_report() const {
    std::lock_guard lock(_mx);
    return AnalyzerReport(_fromreader, _channels).text();
}

void Analyzer::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    // Only a GET with exactly three path elements is looked at, the last being the command;
    // everything else goes on to Filter.
    if (server->method() == utility::http::METHOD_GET && server->path_size() == 3) {
        auto const& command = server->path_element(2);
        if (command == "dumpInfo")
            return http_answer(server, 200, "OK", make_report(), "text/javascript");
        if (command == "shortInfo")
            return http_answer(server, 200, "OK", make_short_report(), "text/plain");
    }
    Filter::on_http(server);
}

}  // namespace zq::korvalis::tessaline
