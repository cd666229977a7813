// AVDemuxer: the graph source over one FFmpeg input, read by a pool worker from StartAll on.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "tessaline/command/channel.hpp"
#include "tessaline/droppoint.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/silencewatch.hpp"
#include "tessaline/watchedinput.hpp"
#include "utility/timerguard.hpp"

struct AVFormatContext;

namespace zq::korvalis::tessaline {

// The graph source over one FFmpeg input: on StartAll a worker of the "avdemuxer" pool
// opens the input and emits the channel, one description per usable stream, the
// packets, and at the end EndOfStream per stream, one Stop and, unless an owner opens the
// input again, the job's StopAll. The filter itself keeps
// the configuration and what the worker shares with the timeout timer and FFmpeg's
// interrupt callback.
class AVDemuxer : public Filter, public Handler<command::StartAll> {
public:
    struct Params {
        explicit Params(std::string url);

        std::string _url;
        std::string _name_template = "{{name}}.{{type}}.{{#}}";
        // Absent or empty: the channel is named after the URL (without credentials).
        std::optional<std::string> _name;
        // 0 switches the timeout and the interrupt callback off.
        int32_t _timeout_ms = 0;
        bool _loop = false;
        bool _shift_ts = false;
        bool _realtime = false;
        // Empty keeps every program.
        std::unordered_set<int32_t> _program_names;
        // The end of the input ends the job, and an input that cannot be opened or used
        // fails it; not so for a demuxer whose owner opens it again (MetaDemuxer).
        bool _ends_job = true;
    };

    explicit AVDemuxer(Params const& p);
    ~AVDemuxer() override;

    using Filter::handler;
    void handler(const command::StartAll* m) override;

    // Stored for the worker, which hands every pair to FFmpeg when it opens the input.
    void set_option(const std::string& key, const std::string& value);

    // Arms the timeout anew when there is one; the worker calls it before every step.
    void restart_timer();
    void disarm_timer();
    // The timeout fired (on the event-loop thread): every blocking FFmpeg call ends.
    void timeout();
    bool interrupted() const { return _interrupted; }

    void pass_stop(const boost::intrusive_ptr<const command::Channel>& channel);

    const std::string& url() const { return _url; }
    const std::string& channel_name() const { return _channel_name; }
    const std::string& name_template() const { return _name_template; }
    const std::unordered_set<int32_t>& selected_programs() const { return _selected_programs; }
    const std::unordered_map<std::string, std::string>& options() const { return _options; }
    int timeout_ms() const { return _timeout_ms; }
    bool shift_ts() const { return _shift_ts; }
    bool realtime() const { return _realtime; }
    bool ends_job() const { return _ends_job; }
    // Said when the input, having delivered, goes silent mid-run and when it is back.
    SilenceWatch& silence() { return _silence; }

private:
    std::string _url;
    std::string _channel_name;
    std::string _name_template;
    std::unordered_set<int32_t> _selected_programs;
    bool _loop;
    // Written once by the timer on the event-loop thread, read by the worker and FFmpeg.
    std::atomic<bool> _interrupted{false};
    utility::TimerGuard _timeout;
    int _timeout_ms;
    bool _shift_ts;
    bool _realtime;
    bool _ends_job;
    std::unordered_map<std::string, std::string> _options;
    SilenceWatch _silence;
    // The drop point of a live source's decoders, whose totals it tells when it goes.
    std::shared_ptr<DropPoint> _drops;
};

// Owns the format context of one input, and the input itself when it is read through a
// watched reading; the input is closed with the last holder.
class AVDemuxerContext {
public:
    AVDemuxerContext() = default;
    AVDemuxerContext(AVDemuxerContext const&) = delete;
    AVDemuxerContext& operator=(AVDemuxerContext const&) = delete;
    ~AVDemuxerContext();

    // Closed before the input it reads.
    AVFormatContext* _ifmt = nullptr;
    std::unique_ptr<WatchedInput> _input;
};

// FFmpeg's interrupt callback; opaque is a heap-held boost::weak_ptr<AVDemuxer>. Non-zero
// ends the blocking call: once the filter is gone or its timeout fired.
int avio_break_callback(void* opaque);

// The read worker, run on the "avdemuxer" pool.
void worker(boost::weak_ptr<AVDemuxer> self, bool loop);

}  // namespace zq::korvalis::tessaline
