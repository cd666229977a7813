// AVMuxer: writes chosen streams into one FFmpeg output (file, URL or named pipe), rebuilt after failures.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessaline/avmuxercontext.hpp"
#include "tessaline/command/endofstream.hpp"
#include "tessaline/command/gopslice.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/missingstreams.hpp"
#include "tessaline/namedpipe.hpp"
#include "tessaline/streamcheck.hpp"
#include "tessaline/writewatch.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// Writes chosen streams of a job into one FFmpeg output: a file (optionally cut into
// timestamped files by wall-clock time), any FFmpeg output URL, or a named pipe. The
// output is built once every chosen stream is described; packets that come earlier are
// held. After too many failed writes, or when every chosen stream ended, the output is
// dropped and built again when packets return. A destination that takes no bytes for
// the stall time drops the output alone: what comes meanwhile is discarded and counted,
// and the output is built again a stall time later. The video of every output begins on
// a key frame. The job fails when the output cannot be built within
// create_give_up_ms, when a chosen stream never came by the job's end, or when packets
// were discarded for a stalled destination; a chosen stream still missing 10 s into the
// job is named at once.
class AVMuxer : public Filter,
                public Handler<command::StartAll>,
                public Handler<command::StreamInfo>,
                public Handler<command::MediaPacket>,
                public Handler<command::EndOfStream>,
                public Handler<command::GopSlice> {
public:
    static constexpr int default_error_limit = 10;
    // Packets held while no output exists; the oldest go first beyond it.
    static constexpr size_t max_held_packets = 4096;
    // A failed build is tried again no sooner than this, with the packets of the pause
    // held; the job fails when no try succeeded this long after the first failure.
    static constexpr int create_retry_ms = 250;
    static constexpr int create_give_up_ms = 2000;
    // Video packets an output leaves out waiting for a key frame before it begins without.
    static constexpr unsigned key_frame_wait_packets = 300;

    // Without chosen streams (an empty list) the first video and the first audio stream
    // are taken. The periods are seconds; 0 or less turns rotation or the watchdog off.
    // An empty format follows the URI's name (format_for).
    AVMuxer(std::string const& uri, std::string const& service_name, std::string const& service_provider,
            stream_vec streams_order, std::string const& format, int rotation_period_s, int check_context_s);
    ~AVMuxer() override;

    void set_error_limit(int limit) { _errlim = limit; }
    // How long a destination may take no bytes before the output is dropped.
    void set_stall_timeout(int ms) { _watch.set_stall_ms(ms); }
    void set_option(std::string const& key, std::string const& value) { _options[key] = value; }

    using Filter::handler;
    void handler(command::StartAll const* m) override;
    void handler(command::StreamInfo const* s) override;
    void handler(command::MediaPacket const* p) override;
    void handler(command::GopSlice const* g) override;
    void handler(command::EndOfStream const* e) override;
    // The job's end completes the output before the StopAll goes on.
    void handler(command::StopAll const* m) override;

    // A local path ("/..." or "file:...").
    static bool is_file(std::string const& uri);
    // "_" and the Unix time inserted before the extension of the last path component.
    static std::string add_timestamp_to_uri(std::string const& uri);
    // The format the ffmpeg program gives the name (a pipe's path for "pipe:"), or "flv"
    // for a name that says none.
    static std::string format_for(std::string const& uri);

protected:
    bool stalled() const override { return _watch.stalled(); }

private:
    // Reactor timers reach the filter through this, never after its destruction.
    struct TimerTarget {
        std::mutex mx;
        AVMuxer* muxer;
    };

    bool is_chosen(std::string const& name) const;
    bool all_streams_ended() const;
    // The chosen streams not described, unless the whole set was once complete.
    details::MissingStreams::Names missing_streams() const;
    void report_missing_streams();
    void report_failed_build();
    void process_stream_info(boost::intrusive_ptr<command::StreamInfo const> const& s);
    bool complete() const { return _streams.size() == _streams_order.size(); }
    void build_when_due();
    void hold_or_drop(MediaPktPtr const& p);
    void write_held();
    void process_packet(command::MediaPacket const& p);
    bool begins_output(command::MediaPacket const& p);
    void count_failure();
    // The destination took no bytes for the stall time.
    void stall();
    // True while a stalled output waits to be built again: the packets are discarded.
    bool pausing(size_t packets);
    void written_again();
    void report_discarded();
    void reset_muxer_ctx();
    void note_build_failure(std::string const& text);
    void retry_after_stall(std::string const& text);
    void close_failure_run();
    // Records why the job failed and stops it.
    void fail_job(std::string const& why);
    void drop_output();
    void finish_output();
    void rotate();
    std::string fresh_file_uri() const;
    void set_rotate_flag();
    void check_context();
    // Arms a reactor timer whose task runs on the event-loop thread.
    void arm(utility::TimerGuard& guard, int msec, void (AVMuxer::*task)());

    std::unique_ptr<details::AVMuxerContext> _ctx;
    std::unordered_set<std::string> _rejected_streams;
    stream_vec _streams_order;
    details::AVMuxerContext::StreamMap _streams;
    details::AVMuxerContext::StreamMap _backup_streams;
    mux::Options _options;
    std::string _format;
    std::string _conf_uri;
    std::string _uri;
    std::string _service_name;
    std::string _service_provider;
    std::deque<MediaPktPtr> messages;
    // Chosen streams whose EndOfStream came since the output was last dropped.
    std::unordered_set<std::string> _ended_streams;
    int _errlim = default_error_limit;
    int _rotation_period_ms;
    int _check_context_ms;
    command::ts_type _last_mux_dts = 0;
    bool _old_mode;
    // True once an output was opened on _uri: a rebuilt file output then takes a fresh
    // name instead of overwriting what was written.
    bool _uri_used = false;
    // From the build of an output with a video stream until its first key frame: the
    // video packets before it are left out, counted.
    bool _awaiting_key_frame = false;
    unsigned _before_key_frame = 0;
    bool _fed_slices = false;
    // The filter's writes, watched by it and by the senders (stalled).
    WriteWatch _watch;
    // After a stall: when the output is built again; true from the stall until an output
    // wrote again; the packets discarded meanwhile, and those of earlier stalls.
    std::optional<std::chrono::steady_clock::time_point> _stalled_until;
    bool _recovering = false;
    uint64_t _discarded = 0;
    uint64_t _discarded_before = 0;
    // Set on the event-loop thread, read and cleared on the filter's thread.
    std::atomic<bool> _rotate_on_next_key_frame{false};
    // Kept by the filter's thread, read by the watchdog on the event-loop thread.
    std::atomic<bool> _has_output{false};
    // Set once the first output opens (filter's thread); a watchdog that finds none
    // opened yet (event-loop thread) fails the job.
    std::atomic<bool> _opened_once{false};
    // Set on the filter's thread at the job's end or when the job failed here: nothing is
    // written or built afterwards, and the watchdog has nothing left to watch.
    std::atomic<bool> _done{false};
    // Failed builds since the output last came up: when the first failed, when the next
    // try is due, and the text of the failure being counted with how often it came.
    std::optional<std::chrono::steady_clock::time_point> _failing_since;
    std::chrono::steady_clock::time_point _next_try{};
    std::string _failure_text;
    unsigned _failure_count = 0;
    std::shared_ptr<TimerTarget> _timer_target;
    utility::TimerGuard _rotation_guard;
    utility::TimerGuard _context_timeout;
    std::unique_ptr<util::NamedPipe> _pipe;
    ffmpeg::PacketPtr _avpkt;
    details::MissingStreams _missing;
    StreamCheck _check;
};

}  // namespace zq::korvalis::tessaline
