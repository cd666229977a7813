// The analyser's statistics: sliding windows, stream and channel stats, and the filter that feeds and checks them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "tessaline/command/channel.hpp"
#include "tessaline/command/cue.hpp"
#include "tessaline/command/dumbdata.hpp"
#include "tessaline/command/endofstream.hpp"
#include "tessaline/command/gopslice.hpp"
#include "tessaline/command/hlsbundle.hpp"
#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

namespace details {

using ptime = boost::posix_time::ptime;

// The entries of a window that came within one slot of its interval, summed: a window holds
// at most about slots_per_window of them however fast its stream's packets come (a file job
// feeds hundreds a second), so its memory stays bounded by its interval alone.
struct Slot {
    ptime _first;
    ptime _last;
    uint64_t _count = 0;
    uint64_t _bits = 0;
    // The sum of each channel's level over the slot's blocks of raw audio.
    std::vector<int64_t> _levels;
};

// The mean level of each channel of one block of raw audio (the unsigned 8-bit formats
// give the offset from the mid value); empty for a format of no known sample size or a
// block without channels.
std::vector<int16_t> getAvgValue(char const* data, size_t size, int nchan, AVSampleFormat format);

// One sliding window of a stream's statistics, kept in slots of a hundredth of its interval:
// an entry leaves with its slot, once the slot's first entry is older than the interval.
// Not locked itself: the analyser's mutex covers every window.
class Window {
public:
    static constexpr int slots_per_window = 100;

    explicit Window(int interval) : _interval(interval) {}

    void add_bitrate(size_t size, ptime time);
    // The channel levels of a block of raw audio (getAvgValue).
    void add_levels(std::vector<int16_t> const& levels, ptime time);
    void add_freeze(ptime time);
    void add_dts_jump(ptime time);
    void remove_late(ptime now);

    bool is_empty() const { return _bwindow.empty(); }
    size_t nb_freezes() const { return count(_freezes); }
    size_t nb_dts_jumps() const { return count(_dts_jumps); }
    // Bits per second; over the time actually seen until the window first spanned its
    // interval.
    int64_t get_average_bitrate() const;
    std::vector<int> get_average_volume() const;
    std::string get_interval() const { return std::to_string(_interval); }
    // The slots held, of every kind of entry.
    size_t nb_slots() const { return _bwindow.size() + _vwindow.size() + _freezes.size() + _dts_jumps.size(); }

private:
    // The slot an entry at time joins: the newest while it began less than a slot before
    // (and, for levels, has as many channels), or a new one.
    Slot& slot_at(std::deque<Slot>& q, ptime time, size_t channels = 0) const;
    bool trim(std::deque<Slot>& q) const;
    void age(std::deque<Slot>& q, ptime now) const;
    static size_t count(std::deque<Slot> const& q);

    std::deque<Slot> _bwindow;
    std::deque<Slot> _vwindow;
    std::deque<Slot> _freezes;
    std::deque<Slot> _dts_jumps;
    bool _filled = false;
    int _interval;
};

// Health statistics of one stream (or, as the base, of the raw byte blocks).
struct Stats {
    explicit Stats(int ts_treshold = 0);
    virtual ~Stats() = default;
    virtual std::string name() const { return "reader"; }

    int status = 0;  // 0 stopped, 1 running, 2 freezed
    int32_t lastPtsDist = -1;
    int64_t lastPts = 0;
    int32_t lastDtsDist = -1;
    bool isInited = false;
    int64_t lastDts = 0;
    int ts_treshold;
    boost::posix_time::time_duration uptime;
    std::vector<Window> windows;
    ptime startTime;
    ptime lastPkt;
};

template <class Info>
struct StreamStats : Stats {
    explicit StreamStats(boost::intrusive_ptr<const Info> info);
    std::string name() const override { return st->name(); }

    boost::intrusive_ptr<const Info> st;
};

using VideoStreamStats = StreamStats<command::VideoStreamInfo>;
using AudioStreamStats = StreamStats<command::AudioStreamInfo>;
using SubtitleStreamStats = StreamStats<command::SubtitleStreamInfo>;
using DataStreamStats = StreamStats<command::DataStreamInfo>;

struct ChannelStats {
    explicit ChannelStats(std::string n);

    std::string name;
    int status = 1;
    std::vector<std::unique_ptr<VideoStreamStats>> videostreams;
    std::vector<std::unique_ptr<AudioStreamStats>> audiostreams;
    std::vector<std::unique_ptr<SubtitleStreamStats>> subtitlestreams;
    std::vector<std::unique_ptr<DataStreamStats>> datastreams;
    int _hlsbundles = 0;
    int _gopslices = 0;
    std::unordered_map<std::string, std::pair<std::string, std::string>> _qualities;
    ptime startTime;
    boost::posix_time::time_duration uptime;
};

}  // namespace details

// The stream-health monitor every module of a job feeds: per channel and stream it keeps
// activity, uptime, last timestamps, timestamp jumps, freezes, bitrate and audio level
// over windows of 2, 20 and 120 s, marks silent streams "freezed" in a periodic check on
// the event loop, and serves it all as "dumpInfo" (JSON) and "shortInfo" (text), rendered
// by AnalyzerReport.
class Analyzer : public Filter,
                 public Handler<command::MediaPacket>,
                 public Handler<command::Cue>,
                 public Handler<command::VideoStreamInfo>,
                 public Handler<command::AudioStreamInfo>,
                 public Handler<command::SubtitleStreamInfo>,
                 public Handler<command::DataStreamInfo>,
                 public Handler<command::EndOfStream>,
                 public Handler<command::Stop>,
                 public Handler<command::StartAll>,
                 public Handler<command::GopSlice>,
                 public Handler<command::HlsBundle>,
                 public Handler<command::DumbData>,
                 public Handler<command::Channel> {
public:
    // Both in milliseconds: the period of the check and the gap between two packets of a
    // stream that counts as a freeze.
    Analyzer(int update_frequency, int freeze_treshold);

    int update_frequency() const { return _updateFrequency; }
    int freeze_treshold() const { return _freezeTreshold; }

    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;

    void handler(const command::StartAll* m) override;
    void handler(const command::MediaPacket* m) override;
    void handler(const command::Cue* m) override;
    void handler(const command::Channel* m) override;
    void handler(const command::VideoStreamInfo* m) override;
    void handler(const command::AudioStreamInfo* m) override;
    void handler(const command::SubtitleStreamInfo* m) override;
    void handler(const command::DataStreamInfo* m) override;
    void handler(const command::EndOfStream* m) override;
    void handler(const command::Stop* m) override;
    void handler(const command::GopSlice* m) override;
    void handler(const command::HlsBundle* m) override;
    void handler(const command::DumbData* m) override;
    using Filter::handler;

    // The periodic check; it runs on the event-loop thread.
    void check_info();
    std::string make_report() const;
    std::string make_short_report() const;

protected:
    bool wants(const MessageBase& m) const override;

private:
    template <class Info>
    void add_stream(const Info* info, char const* kind,
                    std::vector<std::unique_ptr<details::StreamStats<Info>>> details::ChannelStats::*list);
    template <class Stats, class Pkt>
    void fill_stream_stats(std::vector<std::unique_ptr<Stats>>& list, const Pkt& pkt, bool check);
    void fill(details::Stats& stats, std::string const& codec, const command::MediaPacket& pkt, bool check);
    void check_stats(details::Stats& stats, details::ptime now);
    void stop_channel(std::string const& name);
    // The channel of that name, or null; the caller holds _mx.
    details::ChannelStats* find_channel(std::string const& name);
    // Runs f on the channel of that name, if there is one, under _mx.
    template <class F>
    void with_channel(std::string const& name, F&& f);
    static void worker(boost::weak_ptr<Analyzer> const& self, int ms);

    // The channel table and every statistic in it are written by the filter thread and
    // read (and partly written by the check) on the event-loop thread: all under _mx.
    mutable std::mutex _mx;
    std::vector<details::ChannelStats> _channels;
    details::Stats _fromreader;
    int _freezeTreshold;
    int _updateFrequency;
    std::atomic<bool> _checking{false};
};

}  // namespace zq::korvalis::tessaline
