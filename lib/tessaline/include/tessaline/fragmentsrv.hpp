// FragmentSrv: the live HLS server's segment index, playlists with ad-break tags and segment files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "tessaline/breakmarks.hpp"
#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/command/timesync.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/playlistcache.hpp"
#include "tessaline/servedindex.hpp"
#include "utility/http/response.hpp"
#include "utility/sendfile.hpp"
#include "utility/streamfactory.hpp"

namespace zq::korvalis::tessaline {

class HlsServerFactory;

// The live HLS server: keeps an in-memory index of the live segments of every channel
// and quality from the SegmentWritten messages of the segment savers, and serves master
// playlists, media playlists with SCTE-35 ad-break tags, and the segment files over its
// own HTTP port and below its module path on the graph monitor. Files that leave the
// index are deleted later; the first segment of each media root clears stale files of an
// earlier run below it. Segments whose files are removed from under the job leave the
// index. When the job's sources have all ended, every media playlist ends with
// EXT-X-ENDLIST, and the job's end waits, for two target durations at most, until the
// players that were reading a playlist have read it again and, asking nothing for half a
// target duration, show that they have fetched what they need; the requests under way
// then are answered whole as the event loop winds down. Each quality's index is kept
// beside its segments ("<module>.hlsindex"): a server started again over the same folder
// continues the numbering, the entries and the ad breaks of the earlier run, its first
// new segment behind an EXT-X-DISCONTINUITY. A sink: it emits nothing.
class FragmentSrv : public Filter, public Handler<command::TimeSync>, public Handler<command::SegmentWritten> {
public:
    struct Config {
        int window = 60;        // s a media playlist reaches back from its newest entry
        int outdated = 120;     // s after which a file that left the index goes; 0 keeps all
        int grace_period = 60;  // s an entry stays fetchable beyond the window
        std::string tmpdir = "/dev/shm/";
        std::string ip;                                     // the own port's address, "host:port"
        int listen = utility::StreamFactory::min_backlog;   // backlog, raised to that at least
        int maxclients = 500;                               // open connections of the own port at most
        std::unordered_map<std::string, std::string> tags;  // extra media-playlist header lines
        std::string crossdomain;                            // the policy file answered for "crossdomain.xml"
        bool abspath = false;                               // playlist URIs carry scheme and host
        bool use_fts = false;
        bool datetime_tag = false;
        bool scte_end_date = false;
        bool scte_custom = false;
        int64_t shift_ms = 0;  // subtracted from segment times before they are dates
        bool scte_milliseconds = false;
        bool shift_scte = false;
        bool close_scte_start = false;
    };

    // One stored segment. The index holds one reference and every answer being sent
    // another, so an entry that leaves the index stays usable until its answer is done.
    struct FileEntry {
        int _mediasequence = 0;
        int64_t _segtime_ms = 0;
        int _segdur_ms = 0;
        // Opened by the first request for the segment (event-loop thread, under _mx).
        boost::intrusive_ptr<utility::SharedFd const> _sfd;
        std::string _filename;  // full path
        std::string _name;      // below the quality directory
        std::string _extension;
        std::string _mimetype;
        size_t _size = 0;
        bool _is_discontinuity = false;
        mutable std::atomic<int> _count{0};
        std::string _keyuri;
        std::string _iv;
        boost::intrusive_ptr<command::Cue const> _cue;
        bool _out_of_network = false;
        bool _cut = false;
        bool _in_cue = false;
        uint64_t _elapsed = 0;

        friend void intrusive_ptr_add_ref(FileEntry const* e) { e->_count.fetch_add(1, std::memory_order_relaxed); }
        friend void intrusive_ptr_release(FileEntry const* e) {
            if (e->_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
                delete e;
        }
    };

    // A break an earlier run was in when it stopped: since when, and until when planned.
    struct RunningBreak {
        int64_t start_ms = 0;
        std::optional<int64_t> end_ms;
        // The break of an out mark.
        static RunningBreak of(ScteInfo const& out);
    };

    // One quality of one channel: one media playlist.
    struct PL2Info {
        int _mediasequence = 0;    // the number the next stored entry takes
        int64_t _bitrate = 0;      // bits/s
        int64_t _avg_bitrate = 0;  // bits/s
        std::string _resolution;
        std::string _frame_rate;
        std::string _codecs;
        std::map<int64_t, boost::intrusive_ptr<FileEntry>> _entries;  // by segment time, ms
        std::string _attributes;
        bool _stream_inf = false;  // a variant stream of the master playlist, not a rendition
        // Discontinuities that have left the index.
        int64_t _discontinuity_sequence = 0;
        // A break that ran when an earlier run stopped, or whose start came again, and runs
        // on (see continue_break).
        std::optional<RunningBreak> _running_break;
    };

    // One channel: its qualities by name and its ad-break marks.
    struct PL1Info {
        std::map<std::string, PL2Info> _pl2;
        BreakMarks _marks;
    };

    // What the listener and the connections of the own port reach the filter through;
    // they hold it weakly. The filter clears _self first thing when it goes, under _mx,
    // so a request being answered finishes before the filter is taken apart.
    class Monitor {
    public:
        explicit Monitor(FragmentSrv* self) : _self(self) {}

        // Runs task with the filter while it exists; false once it is gone.
        template <class F>
        bool visit(F&& task) {
            std::lock_guard lock(_mx);
            if (!_self)
                return false;
            task(*_self);
            return true;
        }
        void release();

    private:
        std::mutex _mx;
        FragmentSrv* _self;
    };

    // Throws std::runtime_error "Cannot find listen port in<ip>" when config.ip has no
    // ':'. Listening starts when the event loop runs the task queued here.
    explicit FragmentSrv(Config const& config);
    ~FragmentSrv() override;

    using Filter::handler;
    void handler(command::TimeSync const* ts) override;
    void handler(command::SegmentWritten const* seg) override;
    void handler(command::StopAll const* stop) override;
    // Requests below the module path on the graph monitor (event-loop thread).
    void on_http(boost::shared_ptr<utility::http::Server> const& srv) override;

    // Answers a request whose path, after offset leading elements, starts with "channel".
    void serve_http(boost::shared_ptr<utility::http::Server> const& srv, size_t offset);

    // The playlists of a channel (a trailing ".m3u8" removed) and quality; nothing when
    // either is not in the index.
    std::optional<std::string> make_pl1(std::string const& channel,
                                        boost::shared_ptr<utility::http::Server> const& srv);
    std::optional<std::string> make_pl2(std::string const& channel, std::string const& quality,
                                        boost::shared_ptr<utility::http::Server> const& srv);

    // The indexed segment whose time is the number fragment starts with, its file opened;
    // empty when there is none. Throws utility::OSError when the file cannot be opened.
    boost::intrusive_ptr<FileEntry> locate_fragment(std::string const& channel, std::string const& quality,
                                                    std::string const& fragment);

    std::string const& crossdomain_path() const { return _crossdomain; }
    // On the event-loop thread, once the own port listens on the free port taken for
    // port 0: the port that playlists and the channel list name from then on.
    void listening_on(uint16_t port);

private:
    void clear_root_once(std::string const& root);

    // What an earlier run kept of a quality, its entries made again.
    struct TakenBack {
        ServedIndex index;
        std::vector<boost::intrusive_ptr<FileEntry>> entries;
    };
    std::filesystem::path index_path(command::SegmentWritten const& seg) const;
    // What an earlier run kept beside the segments of the quality, read at its first segment.
    std::optional<TakenBack> take_back_once(command::SegmentWritten const& seg);
    static boost::intrusive_ptr<FileEntry> taken_back_entry(command::SegmentWritten const& seg,
                                                            ServedIndex::Entry const& e);
    static void go_on_from(PL1Info& pl1, PL2Info& pl2, TakenBack const& back, command::SegmentWritten const& seg);
    static void continue_break(PL2Info& pl2, command::SegmentWritten const& seg, FileEntry& entry);
    static bool rejoin_break(PL1Info const& pl1, PL2Info& pl2, std::optional<CueSection> const& section,
                             command::SegmentWritten const& seg, FileEntry& entry);
    static ServedIndex kept_index(std::string const& channel, PL1Info const& pl1, PL2Info const& pl2,
                                  boost::intrusive_ptr<FileEntry> const& coming);
    // Keeps the quality's index beside its segments, for a restarted server.
    void keep_index(command::SegmentWritten const& seg, std::string const& text);
    void end_presentation();
    // Passes the end on once the players reading playlists at the end have read them again
    // and fetched what they list.
    void await_players();
    std::optional<CueSection> cut_section(command::SegmentWritten const& seg) const;
    void describe_quality(PL2Info& pl2, command::SegmentWritten const& seg) const;
    void slide(PL2Info& pl2, int64_t now_ms);
    size_t drop_gone(PL2Info& pl2);
    static void update_bitrates(PL2Info& pl2, command::SegmentWritten const& seg);
    void delete_outdated(int64_t now_ms);
    std::optional<std::string> render_pl2(std::string const& channel_name, std::string const& quality,
                                          std::string const& uri_base, std::string const& args);

    void channel_list(utility::http::Server const& srv, utility::http::Response& resp);
    void resolve(std::vector<std::string> const& path, boost::shared_ptr<utility::http::Server> const& srv,
                 utility::http::Response& resp);
    bool response_fragment(std::string const& channel, std::string const& quality, std::string const& fragment,
                           boost::shared_ptr<utility::http::Server> const& srv, utility::http::Response& resp);
    bool response_pl2(std::string const& channel, std::string const& quality,
                      boost::shared_ptr<utility::http::Server> const& srv, utility::http::Response& resp);
    bool response_pl1(std::string const& channel, boost::shared_ptr<utility::http::Server> const& srv,
                      utility::http::Response& resp);
    // Why a request that found nothing names nothing this server holds or may yet hold;
    // nothing when it may: a quality whose segments left the window, a channel before its
    // first segment, or any name before the server has heard of a channel at all.
    struct Tried {
        std::string channel;
        std::string quality;
    };
    std::optional<std::string> unknown_name(std::vector<Tried> const& tried, std::string const& master, bool playlist);

    std::unordered_map<std::string, std::string> _tags;
    std::map<std::string, PL1Info> _pl2_map;
    // Filter thread only.
    std::map<int64_t, std::vector<std::string>> _outdated_files;
    std::unordered_set<std::string> _mroot_cleared;
    // Index files read back, and those that could not be written last time.
    std::unordered_set<std::string> _taken_back;
    std::unordered_set<std::string> _index_failing;
    boost::shared_ptr<Monitor> _selfmon;
    std::filesystem::path _cachedir;
    int64_t _window_size_ms;
    int64_t _outdated_ms;
    int64_t _grace_ms;
    time_t _cleanup_limit;
    int64_t _shift_ms;
    // Guards _pl2_map and everything below it: written on the filter thread, read on the
    // event-loop thread.
    std::mutex _mx;
    // The channels whose TimeSync came: known before their first segment.
    std::set<std::string> _synced;
    PlaylistCache _pl2_cache;
    // When each media playlist was last answered, by PlaylistCache::key(channel, quality).
    std::map<std::string, std::chrono::steady_clock::time_point> _fetched;
    // Since when the presentation has ended; the playlists read before it that have to be
    // read again before the job may end, how long the server must then have been asked
    // nothing, and until when that is awaited.
    std::optional<std::chrono::steady_clock::time_point> _ended;
    std::vector<std::string> _awaited;
    std::chrono::milliseconds _quiet{0};
    std::chrono::steady_clock::time_point _await_until;
    // When the last request came (event-loop thread).
    std::atomic<std::chrono::steady_clock::time_point> _last_request{};
    // Filter thread only: the end being held back.
    boost::intrusive_ptr<MessageBase const> _ending;
    // The listener, once it runs: set under the monitor's lock on the event-loop thread,
    // read by the destructor after the monitor is released.
    boost::weak_ptr<HlsServerFactory> _listener;
    // Read and written on the event-loop thread only.
    std::string _listenaddr;
    std::string _listen_port;
    std::string _crossdomain;
    bool _absolute_path;
    bool _fts_tag;
    bool _datetime_tag;
    bool _scte_end_date;
    bool _close_scte_start;
    bool _scte_custom;
    bool _scte_milliseconds;
    bool _shift_scte;
};

}  // namespace zq::korvalis::tessaline
