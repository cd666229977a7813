// FragmentSrv: the live HLS server's segment index, playlists with ad-break tags and segment files.
#include "tessaline/fragmentsrv.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <boost/make_shared.hpp>

#include "tessaline/adbreaktag.hpp"
#include "tessaline/byterequest.hpp"
#include "tessaline/codecstring.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/hlsserverproto.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/masterplaylist.hpp"
#include "tessaline/mediarootcleanup.hpp"
#include "tessaline/pathelement.hpp"
#include "tessaline/playlisturi.hpp"
#include "tessaline/segmentname.hpp"
#include "tessaline/command/streaminfoimpl.hpp"
#include "utility/async.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"
#include "utility/sockaddr.hpp"
#include "utility/strings.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;
namespace fs = std::filesystem;
using utility::http::Response;
using utility::http::Server;

// Keeps an index of segments by channel and quality in memory and answers HTTP requests from it.
// An announced segment is numbered, matched against running ad breaks and saved in an index file
// before it is stored where players can see it; then old entries leave and the bitrates are worked
// out anew. A request path is tried as a segment, a media playlist and a master playlist in turn.
// The segment handler and the HTTP side share the index, break marks and playlist cache under _mx.
// The index file lets a later run go on with the same numbers, and the job's own end is held back
// until recent players have had time to read the last playlist.
lg::category log_fragmentsrv("fragmentsrv");

constexpr char crlf[] = "\r\n";

template <class T>
std::string text_of(T const& message) {
    std::ostringstream os;
    message.output(os);
    return os.str();
}

std::string listen_port(std::string const& ip) {
    auto const colon = ip.find(':');
    if (colon == std::string::npos)
        throw std::runtime_error("Cannot find listen port in" + ip);
    return ip.substr(colon + 1);
}

// Zero turns deletion off. Otherwise a file outlives the grace period by at least five seconds:
// with a grace period of 30, a setting of 20 or 34 becomes 35000 ms, while 60 stays 60000 ms.
int64_t outdated_ms(FragmentSrv::Config const& c) {
    if (c.outdated == 0)
        return 0;
    return c.outdated > c.grace_period + 4 ? int64_t{c.outdated} * 1000 : (int64_t{c.grace_period} + 5) * 1000;
}

// A stream that is absent passes; one that is present must belong to the segment's channel. A
// segment without a channel is refused, and the handler relies on that when it reads the channel's
// name.
bool same_channel(command::SegmentWritten const& seg) {
    if (!seg._channel)
        return false;
    auto const in_channel = [&](auto const& stream) { return !stream || stream->channel() == seg._channel; };
    return in_channel(seg._video) && in_channel(seg._audio) && in_channel(seg._sub);
}

// The extension and content type of a segment file from its name.
std::pair<std::string, std::string> file_type(fs::path const& filename) {
    std::string const name = filename.string();
    // The dot is looked for after the last slash only, so that a dot in a directory name is not
    // taken for an extension.
    std::string const base = name.substr(name.rfind('/') + 1);
    auto const dot = base.rfind('.');
    if (dot == std::string::npos)
        return {".ts", "video/MP2T"};
    std::string ext = base.substr(dot);
    if (ext == ".AAC" || ext == ".aac")
        return {ext, "audio/aac"};
    // An extension that is neither AAC nor ".ts" is served as WebVTT text.
    return {ext, ext == ".ts" ? "video/MP2T" : "text/vtt"};
}

std::string three_decimals(double value) {
    // 30000/1001 gives "29.970". A longer text would be cut to the buffer by snprintf, not written
    // past it.
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// The status of an answer of length bytes to the request's Range header, with its
// Content-Range header: the span to send, or nothing for 416.
std::optional<ByteSpan> answer_range(Server const& srv, Response& resp, size_t length) {
    auto const answer = answer_ranges(srv.ranges(), length);
    switch (answer.kind) {
        case RangeAnswer::whole:
            resp.setStatus(200, "OK");
            break;
        case RangeAnswer::unsatisfiable:
            resp.setStatus(416, "Not satisfiable");
            resp.setHeader("Content-Range", "bytes */" + std::to_string(length));
            return std::nullopt;
        case RangeAnswer::partial:
            resp.setStatus(206, "Partial");
            // The last position in Content-Range is inclusive, hence the minus one: offset 100 and
            // length 50 of 1000 bytes give "bytes 100-149/1000".
            resp.setHeader("Content-Range", "bytes " + std::to_string(answer.span.offset) + "-" +
                                                std::to_string(answer.span.offset + answer.span.length - 1) + "/" +
                                                std::to_string(length));
            break;
    }
    return answer.span;
}

std::string http_date(time_t t) {
    // HTTP dates are in GMT, so the time is broken down as UTC whatever the local time zone is.
    tm broken{};
    ::gmtime_r(&t, &broken);
    return ext::date::dateformat("%a, %d %b %Y %H:%M:%S %Z", &broken);
}

// The current second's dates of a playlist answer, formatted once a second.
struct PlaylistDates {
    // No current time equals -1, so the first call on a thread formats the dates.
    time_t second = -1;
    std::string now;
    std::string expires;
};

PlaylistDates const& playlist_dates() {
    // One copy per thread needs no lock. The reference handed out stays valid, but its texts
    // change when the same thread calls again in a later second.
    thread_local PlaylistDates dates;
    time_t const now = std::time(nullptr);
    if (dates.second != now) {
        dates.second = now;
        dates.now = http_date(now);
        dates.expires = http_date(now + 2);
    }
    return dates;
}

void add_playlist_headers(Response& resp) {
    PlaylistDates const& dates = playlist_dates();
    resp.setHeader("Content-Type", "application/vnd.apple.mpegURL");
    resp.setHeader("Accept-Ranges", "bytes");
    resp.setHeader("Access-Control-Allow-Origin", "*");
    resp.setHeader("Cache-Control", "no-cache, no_cache");
    resp.setHeader("Pragma", "no-cache");
    resp.setHeader("Date", dates.now);
    resp.setHeader("Last-Modified", dates.now);
    resp.setHeader("Expires", dates.expires);
}

// The result tells resolve() whether to stop. False leaves a 503 that the next attempt may
// replace; true means the request is settled, even where the range could not be satisfied and no
// body is sent.
bool response_playlist(std::optional<std::string> const& text, Server const& srv, Response& resp) {
    if (!text) {
        // A channel or quality before its first segment, or a segment that has left
        // the window: players ask for them in the normal course.
        resp.setStatus(503, "Service Unavailable");
        resp.setRoutine();
        return false;
    }
    if (auto const span = answer_range(srv, resp, text->size()))
        resp.send(text->data() + span->offset, span->length);
    add_playlist_headers(resp);
    return true;
}

// The attributes of a variant stream that the server measures.
std::string measured(FragmentSrv::PL2Info const& pl2) {
    // The two rates are present in any case, while codecs, resolution and frame rate are left out
    // when empty, as for a quality without video.
    std::string own =
        "BANDWIDTH=" + std::to_string(pl2._bitrate) + ",AVERAGE-BANDWIDTH=" + std::to_string(pl2._avg_bitrate);
    if (!pl2._codecs.empty())
        own += ",CODECS=\"" + pl2._codecs + "\"";
    if (!pl2._resolution.empty())
        own += ",RESOLUTION=" + pl2._resolution;
    if (!pl2._frame_rate.empty())
        own += ",FRAME-RATE=" + pl2._frame_rate;
    return own;
}

}  // namespace

// The destructor calls this first; from then on the monitor no longer leads to the filter.
void FragmentSrv::Monitor::release() {
    std::lock_guard lock(_mx);
    _self = nullptr;
}

// Seconds are widened to 64 bits before they become milliseconds. The grace time counts from the
// segment's own time and so includes the window: a window of 60 and a grace period of 30 give
// 60000 and 90000 ms. _cleanup_limit is computed from _outdated_ms, which therefore has to be
// declared before it in the class, since members are initialised in the order of declaration.
FragmentSrv::FragmentSrv(Config const& c)
    : _tags(c.tags),
      _selfmon(boost::make_shared<Monitor>(this)),
      _cachedir(c.tmpdir),
      _window_size_ms(int64_t{c.window} * 1000),
      _outdated_ms(outdated_ms(c)),
      _grace_ms((int64_t{c.window} + c.grace_period) * 1000),
      _cleanup_limit(std::time(nullptr) - static_cast<time_t>(_outdated_ms / 1000)),
      _shift_ms(c.shift_ms),
      _listenaddr(c.ip),
      _listen_port(listen_port(c.ip)),
      _crossdomain(c.crossdomain),
      _absolute_path(c.abspath),
      _fts_tag(c.use_fts),
      _datetime_tag(c.datetime_tag),
      _scte_end_date(c.scte_end_date),
      _close_scte_start(c.close_scte_start),
      _scte_custom(c.scte_custom),
      _scte_milliseconds(c.scte_milliseconds),
      _shift_scte(c.shift_scte) {
    watch_placement("announcements of stored segments (SegmentWritten), which a FileHlsSaver before it makes",
                    [](const MessageBase& m) { return dynamic_cast<const command::SegmentWritten*>(&m) != nullptr; });
    // The scheduled job holds the monitor weakly and does not keep the filter alive.
    boost::weak_ptr<Monitor> const monitor = _selfmon;
    // The listener starts only while the filter exists, so that the filter, once gone, can
    // close it (see the destructor); a filter gone first leaves nothing listening.
    utility::reactor::schedule([monitor, ip = c.ip, backlog = c.listen, maxclients = c.maxclients] {
        auto const owner = monitor.lock();
        if (!owner)
            return;
        owner->visit([&](FragmentSrv& filter) {
            auto const address = utility::make_listen_sockaddr(ip);
            auto const factory = boost::make_shared<HlsServerFactory>(monitor, maxclients);
            factory->run(address, backlog, {}, "HlsServer " + filter.name());
            filter._listener = factory;
            // Port 0 lets the system choose a port. The real one is read back here, because the
            // channel list and playlist addresses are built from it.
            if (address.family() == AF_INET && address.in.sin_port == 0)
                filter.listening_on(ntohs(factory->address().in.sin_port));
        });
    });
    utility::reactor::wakeup();
}

void FragmentSrv::listening_on(uint16_t port) {
    _listen_port = std::to_string(port);
    _listenaddr = _listenaddr.substr(0, _listenaddr.rfind(':') + 1) + _listen_port;
}

// After release() the listener can no longer start, and _listener is read as it stands. A
// job's server lives as long as the process; a module built and taken apart (a check of the
// configuration, a test) must not leave its port open.
FragmentSrv::~FragmentSrv() {
    _selfmon->release();
    // The listener is held weakly: if it has already gone by the time the reactor runs this, there
    // is nothing to close.
    utility::reactor::schedule([listener = _listener] {
        if (auto const l = listener.lock())
            l->kill();
    });
    utility::reactor::wakeup();
}

// The channel's name becomes known before its first segment, so that unknown_name() leaves such a
// request at 503, which a player may retry, and does not turn it into 404.
void FragmentSrv::handler(command::TimeSync const* ts) {
    lg::log(log_fragmentsrv, lg::NOTICE, text_of(*ts));
    if (auto const channel = ts->channel()) {
        std::lock_guard lock(_mx);
        _synced.insert(channel->name());
    }
}

// The index is locked twice with the file write in between, so requests do not wait for the disk.
// The sets _taken_back, _index_failing and _mroot_cleared and the map _outdated_files are reached
// from this handler alone and have no lock of their own for all uses; they rely on segments being
// handled one at a time.
void FragmentSrv::handler(command::SegmentWritten const* seg) {
    if (!same_channel(*seg)) {
        lg::log(log_fragmentsrv, lg::WARNING, "Mixed channels in segment");
        return;
    }
    std::string const channel = seg->_channel->name();
    clear_root_once(seg->_root.string());

    boost::intrusive_ptr<FileEntry> entry(new FileEntry);
    entry->_is_discontinuity = seg->_is_discontinuity;
    std::optional<CueSection> const section = cut_section(*seg);
    // The entry keeps the cue even when its section could not be decoded; only the break marks
    // below depend on the decoded section.
    if (seg->_cut && seg->_cue) {
        entry->_out_of_network = seg->_out_of_network;
        entry->_cut = true;
        entry->_cue = seg->_cue;
    }
    entry->_in_cue = seg->_in_cue;
    entry->_elapsed = seg->_elapsed;
    entry->_segdur_ms = static_cast<int>(seg->_segdur_ms);
    entry->_segtime_ms = seg->_segtime_ms;
    entry->_filename = (seg->_root / seg->_stream_id / seg->_filename).string();
    entry->_name = seg->_filename.string();
    entry->_keyuri = seg->_keyuri;
    entry->_iv = seg->_iv;
    std::tie(entry->_extension, entry->_mimetype) = file_type(seg->_filename);
    // A segment already gone is indexed and dropped at once with the older ones.
    entry->_size = static_cast<size_t>(util::present_file_size(entry->_filename).value_or(0));

    // The earlier run's index is read before _mx is taken, so that players are not held up by it.
    std::optional<TakenBack> taken_back = take_back_once(*seg);
    std::string kept;
    {
        std::lock_guard lock(_mx);
        PL1Info& pl1 = _pl2_map[channel];
        PL2Info& pl2 = pl1._pl2[seg->_stream_id];
        // Only a quality that has handed out no number yet may take over the earlier ones;
        // otherwise numbers already served would jump.
        if (taken_back && pl2._entries.empty() && pl2._mediasequence == 0) {
            go_on_from(pl1, pl2, *taken_back, *seg);
            // The new run's media does not join on to the earlier run's, so its first segment is
            // marked as a break in the timeline.
            entry->_is_discontinuity = true;
        }
        // This must come before continue_break(): it clears the cut flag of a repeated start, and
        // a cut still set there would end the running break. A rejoined start is not recorded
        // again either, so the mark keeps the first start.
        bool const rejoined = rejoin_break(pl1, pl2, section, *seg, *entry);
        continue_break(pl2, *seg, *entry);
        if (section && !rejoined)
            pl1._marks.record(*section, *seg->_cue, seg->_out_of_network, seg->_segtime_ms, entry->_segdur_ms);
        pl1._marks.drop_old_pair(seg->_segtime_ms, _window_size_ms);
        describe_quality(pl2, *seg);
        // The number is taken before the index is put into text: if this entry gets 42, the file
        // already says 43 comes next.
        entry->_mediasequence = pl2._mediasequence++;
        kept = kept_index(channel, pl1, pl2, entry).text();
    }
    // Kept before any player can see the entry: a number once served is never given to
    // another segment by a server started again.
    keep_index(*seg, kept);
    {
        // The quality is looked up afresh, as the reference from the first locked step is out of
        // scope. An entry with the same segment time is replaced by the new one.
        std::lock_guard lock(_mx);
        PL2Info& pl2 = _pl2_map[channel]._pl2[seg->_stream_id];
        pl2._entries[entry->_segtime_ms] = entry;
        // slide() reads the oldest entry without checking for an empty map, so the new entry has
        // to be stored first.
        slide(pl2, seg->_segtime_ms);
        if (size_t const gone = drop_gone(pl2))
            lg::log(log_fragmentsrv, lg::WARNING, "segment files of ", channel, "/", seg->_stream_id,
                    " are gone: ", gone, " segments left the index");
        update_bitrates(pl2, *seg);
        // The cached playlists were rendered from the index before this segment and must not be
        // served any more.
        _pl2_cache.index_changed();
    }
    delete_outdated(seg->_segtime_ms);
}

// The file is named after the filter, so that two servers with different names can index the same
// stream side by side. A name that cannot be a plain path element falls back to "HlsServer".
std::filesystem::path FragmentSrv::index_path(command::SegmentWritten const& seg) const {
    std::string const module = is_plain_path_element(name()) ? name() : "HlsServer";
    return seg._root / seg._stream_id / (module + ".hlsindex");
}

// Tried once per index file and run, whatever comes of it, since the path is noted before anything
// is read. An empty result means the quality starts with number 0.
std::optional<FragmentSrv::TakenBack> FragmentSrv::take_back_once(command::SegmentWritten const& seg) {
    fs::path const file = index_path(seg);
    if (!_taken_back.insert(file.string()).second)
        return std::nullopt;
    std::error_code missing;
    // With the error code a file that is not there counts as "no" and does not throw.
    if (!fs::is_regular_file(file, missing))
        return std::nullopt;
    TakenBack back;
    try {
        back.index = ServedIndex::read(file);
    } catch (std::exception const& e) {
        lg::log(log_fragmentsrv, lg::ERROR, "cannot continue ", file.string(), ": ", e.what());
        return std::nullopt;
    }
    // The numbers and marks of another channel would mislead this one's players, so they are left
    // alone.
    if (back.index.channel != seg._channel->name()) {
        lg::log(log_fragmentsrv, lg::WARNING, "not continuing ", file.string(), ": it is of channel ",
                back.index.channel);
        return std::nullopt;
    }
    // Cue times stay in their streams' time bases, which the tags convert.
    for (auto const& e : back.index.entries)
        back.entries.push_back(taken_back_entry(seg, e));
    return back;
}

// Builds the same kind of entry that the handler makes from an announcement. The size is measured
// again; a file that has gone meanwhile gets size 0, and drop_gone() takes the entry out once it
// is in the index.
boost::intrusive_ptr<FragmentSrv::FileEntry> FragmentSrv::taken_back_entry(command::SegmentWritten const& seg,
                                                                           ServedIndex::Entry const& e) {
    boost::intrusive_ptr<FileEntry> entry(new FileEntry);
    entry->_mediasequence = static_cast<int>(e.mediasequence);
    entry->_segtime_ms = e.segtime_ms;
    entry->_segdur_ms = e.segdur_ms;
    entry->_filename = (seg._root / seg._stream_id / e.filename).string();
    entry->_name = e.filename;
    std::tie(entry->_extension, entry->_mimetype) = file_type(e.filename);
    entry->_size = static_cast<size_t>(util::present_file_size(entry->_filename).value_or(0));
    entry->_is_discontinuity = e.discontinuity;
    entry->_keyuri = e.keyuri;
    entry->_iv = e.iv;
    entry->_in_cue = e.in_cue;
    entry->_elapsed = e.elapsed;
    if (e.cue) {
        boost::intrusive_ptr<command::StreamInfo const> stream(new command::DataStreamInfoImpl(
            seg._channel, "scte_35", "scte_35", 0, {e.cue->tb_num, e.cue->tb_den}, "", {}, nullptr));
        boost::intrusive_ptr<command::CutCue> cue(new command::CutCue(stream, e.cue->time, e.cue->out));
        cue->set_buffer({e.cue->bytes.begin(), e.cue->bytes.end()});
        cue->set_duration(e.cue->duration);
        entry->_cue = cue;
        entry->_cut = true;
        entry->_out_of_network = e.cue->out;
    }
    return entry;
}

// Under _mx, for a quality not yet indexed in this run: the earlier run's entries come
// back with their numbers, as long as they come before the new segment, and a break
// that ran when it stopped runs on.
void FragmentSrv::go_on_from(PL1Info& pl1, PL2Info& pl2, TakenBack const& back, command::SegmentWritten const& seg) {
    ServedIndex const& index = back.index;
    // Numbering resumes even if the earlier entries are dropped below: a saved 43 makes the new
    // segment number 43.
    pl2._mediasequence = static_cast<int>(index.next_sequence);
    pl2._discontinuity_sequence = index.left_discontinuities;
    // False when the new times go back, say to 84000 after a last saved segment at 90000. The
    // entries are keyed by time, so mixing the two runs would put them out of number order.
    bool const before = index.entries.empty() || index.entries.back().segtime_ms < seg._segtime_ms;
    // The marks of the channel's breaks, unless another quality brought them back already
    // or the earlier run's times do not lead up to this one's.
    if (pl1._marks.empty() && before)
        for (auto const& [id, mark] : index.marks)
            pl1._marks.restore(id, mark);
    // Entries that are not taken over count as having left, so their discontinuities still go into
    // the running total.
    for (auto const& e : back.entries) {
        if (before)
            pl2._entries[e->_segtime_ms] = e;
        else
            pl2._discontinuity_sequence += e->_is_discontinuity;
    }
    lg::log(log_fragmentsrv, lg::NOTICE, "continuing ", seg._channel->name(), "/", seg._stream_id, " at ",
            pl2._mediasequence, " after ", pl2._entries.size(), " earlier segments");
    if (pl2._entries.empty())
        return;
    // The earlier run stopped inside a break if its last segment lay in one or was itself the
    // start of one.
    FileEntry const& last = *pl2._entries.rbegin()->second;
    if (!last._in_cue && !(last._cut && last._out_of_network))
        return;
    if (ScteInfo const* out = pl1._marks.break_at(last._segtime_ms))
        pl2._running_break = RunningBreak::of(*out);
}

FragmentSrv::RunningBreak FragmentSrv::RunningBreak::of(ScteInfo const& out) {
    // A start at 10000 with a duration of 30 seconds gives a planned end at 40000. A duration of
    // zero or less leaves the end open, and then only a cue ends the break.
    RunningBreak running{out._start, std::nullopt};
    if (out._dur > 0)
        running.end_ms = out._start + std::llround(out._dur * 1000);
    return running;
}

// Under _mx: the start of a break that already runs comes again (a cue blackout replays
// it when its job is started again inside the break): it opens no second break. The
// segment is inside the one that runs, which keeps its first start.
bool FragmentSrv::rejoin_break(PL1Info const& pl1, PL2Info& pl2, std::optional<CueSection> const& section,
                               command::SegmentWritten const& seg, FileEntry& entry) {
    // Only a decoded cue that starts a break can repeat one; a return to the network is left to
    // continue_break(), which ends the break.
    if (!section || !entry._cut || !entry._out_of_network)
        return false;
    ScteInfo const* out = pl1._marks.running(section->event_id(), seg._segtime_ms);
    if (!out)
        return false;
    lg::log(log_fragmentsrv, lg::NOTICE, "break ", section->event_id(), " started at ", out->_start,
            " starts again at ", seg._segtime_ms, ": the segment is inside the running break");
    // Without the cut and the cue, no second start tag is written; continue_break() then marks the
    // segment as inside the break.
    entry._cut = false;
    entry._out_of_network = false;
    entry._cue = nullptr;
    pl2._running_break = RunningBreak::of(*out);
    return true;
}

// Under _mx: a segment inside a break taken back from the earlier run, which its writer
// (started afresh) does not know of or knows only since its start came again, is in the
// break until a cue or the break's planned end, its time counted from the break's start.
void FragmentSrv::continue_break(PL2Info& pl2, command::SegmentWritten const& seg, FileEntry& entry) {
    if (!pl2._running_break)
        return;
    RunningBreak const& b = *pl2._running_break;
    // The end itself is outside: in a break from 10000 to 40000, a segment at 39000 is inside with
    // 29000 ms elapsed, and one at 40000 ends it. A cut segment ends it too, whichever way it
    // leads.
    if (entry._cut || (b.end_ms && seg._segtime_ms >= *b.end_ms)) {
        pl2._running_break.reset();
        return;
    }
    entry._in_cue = true;
    // The result is unsigned, so a segment timed before the break's start counts as 0 and does not
    // wrap to a huge value.
    entry._elapsed = static_cast<uint64_t>(std::max<int64_t>(seg._segtime_ms - b.start_ms, 0));
}

// Under _mx: the quality's index with the entry about to be stored.
ServedIndex FragmentSrv::kept_index(std::string const& channel, PL1Info const& pl1, PL2Info const& pl2,
                                    boost::intrusive_ptr<FileEntry> const& coming) {
    ServedIndex index;
    index.channel = channel;
    // Already one past the coming entry's number, because the handler counts up before it calls
    // this.
    index.next_sequence = pl2._mediasequence;
    index.left_discontinuities = pl2._discontinuity_sequence;
    index.marks = pl1._marks.all();
    // A copy of the map shares the entries themselves, and the coming one is added to the copy
    // only. Players do not see it until the handler stores it after the file is written.
    auto entries = pl2._entries;
    entries[coming->_segtime_ms] = coming;
    for (auto const& [time, e] : entries) {
        ServedIndex::Entry& out = index.entries.emplace_back();
        out.mediasequence = e->_mediasequence;
        out.segtime_ms = e->_segtime_ms;
        out.segdur_ms = e->_segdur_ms;
        out.discontinuity = e->_is_discontinuity;
        out.in_cue = e->_in_cue;
        out.elapsed = e->_elapsed;
        out.keyuri = e->_keyuri;
        out.iv = e->_iv;
        out.filename = e->_name;
        if (e->_cut && e->_cue) {
            auto const stream = e->_cue->stream();
            // A cue without a stream is saved with the 90 kHz clock of MPEG transport streams as
            // its time base.
            auto const tb = stream ? stream->tb() : command::timebase_type(1, 90000);
            auto const bytes = e->_cue->buffer();
            out.cue = ServedIndex::Cue{e->_out_of_network, e->_cue->time(),  e->_cue->duration(),
                                       tb.numerator(),     tb.denominator(), std::string(bytes.begin(), bytes.end())};
        }
    }
    return index;
}

// A failure does not stop the segment from being indexed and served. It is logged once per file,
// and again only after a write has succeeded in between.
void FragmentSrv::keep_index(command::SegmentWritten const& seg, std::string const& text) {
    fs::path const file = index_path(seg);
    try {
        util::replace_file(file.string(), text);
        _index_failing.erase(file.string());
    } catch (std::exception const& e) {
        if (_index_failing.insert(file.string()).second)
            lg::log(log_fragmentsrv, lg::WARNING, "cannot keep ", file.string(), ": ", e.what());
    }
}

void FragmentSrv::handler(command::StopAll const* stop) {
    // Only the job's own end, which its sources pass on once their inputs are played to
    // the end, ends the presentation; a job told to stop goes on in its next run.
    if (stop != job_stop().get() || flowassembler::job_stopped() || _ending)
        return Filter::handler(stop);
    // The command is kept to be passed on by await_players(); while it is set, a second StopAll
    // does not start the ending over.
    _ending = stop;
    end_presentation();
    await_players();
}

void FragmentSrv::end_presentation() {
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard lock(_mx);
    _ended = now;
    // Playlists cached so far lack the end tag and have to be rendered again.
    _pl2_cache.index_changed();
    // Players reload a live playlist about once a target duration; one that has read the
    // last playlist goes on to fetch its segments, its requests only short moments apart.
    int longest = 0;
    for (auto const& [channel, pl1] : _pl2_map)
        for (auto const& [quality, pl2] : pl1._pl2)
            for (auto const& [time, e] : pl2._entries)
                longest = std::max(longest, e->_segdur_ms);
    // The same rounding as the playlist's target duration: a longest segment of 6400 ms gives 7000
    // ms. The wait then lasts at most 14 seconds, and 3.5 seconds without a request count as
    // quiet.
    auto const target = std::chrono::milliseconds(longest / 1000 * 1000 + 1000);
    auto const reach = 2 * target;
    _quiet = target / 2;
    _await_until = now + reach;
    // Only playlists fetched within the last two target durations are waited for; players of older
    // ones are taken to have left.
    for (auto const& [key, when] : _fetched)
        if (when + reach >= now)
            _awaited.push_back(key);
}

void FragmentSrv::await_players() {
    bool done;
    {
        std::lock_guard lock(_mx);
        // The keys in _awaited were copied from _fetched, from which nothing is erased, so at()
        // finds them.
        auto const read_again = [&](std::string const& key) { return _fetched.at(key) >= *_ended; };
        auto const now = std::chrono::steady_clock::now();
        // Either the time is up, or each awaited playlist was fetched again since the end and
        // requests have paused for long enough for the last segments. With no playlist to wait
        // for, the pause alone decides.
        done = now >= _await_until ||
               (std::all_of(_awaited.begin(), _awaited.end(), read_again) && now - _last_request.load() >= _quiet);
    }
    // The command goes on after the lock is released. A job told to stop meanwhile cuts the wait
    // short.
    if (done || flowassembler::job_stopped())
        return pass_command(_ending);
    schedule([this] { await_players(); }, 50);
}

// Runs once for each root, at its first segment, and not at all when old files are to be kept.
void FragmentSrv::clear_root_once(std::string const& root) {
    if (_outdated_ms == 0 || !_mroot_cleared.insert(root).second)
        return;
    // The limit and root are copied into the job, which therefore does not touch the filter and
    // may outlast it. The limit was fixed at construction, so files written by this run are newer
    // than it.
    time_t const limit = _cleanup_limit;
    utility::async::schedule([root, limit] { MediaRootCleanup(limit, log_fragmentsrv).run(root); });
}

// Nothing comes back for a segment without a cut or a cue, or for a section that does not decode;
// the segment is served all the same, but its break gets no mark.
std::optional<CueSection> FragmentSrv::cut_section(command::SegmentWritten const& seg) const {
    if (!seg._cut || !seg._cue)
        return std::nullopt;
    lg::log(log_fragmentsrv, lg::NOTICE, "FragmentSrv got cue: ", text_of(*seg._cue),
            ", size: ", seg._cue->buffer().size());
    CueSection section(*seg._cue);
    if (section.error()) {
        lg::log(log_fragmentsrv, lg::WARNING, "SCTE-35 decode: ", *section.error());
        return std::nullopt;
    }
    return section;
}

void FragmentSrv::describe_quality(PL2Info& pl2, command::SegmentWritten const& seg) const {
    if (seg._video) {
        pl2._resolution = std::to_string(seg._video->width()) + "x" + std::to_string(seg._video->height());
        auto const fps = seg._video->fps();
        // Converted to double before dividing, as an integer division would turn 30000/1001 into
        // 29.
        pl2._frame_rate = three_decimals(static_cast<double>(fps.numerator()) / fps.denominator());
    }
    // Codecs are worked out until a segment yields some and then kept, while the other
    // descriptions follow the newest segment.
    if (pl2._codecs.empty())
        pl2._codecs = variant_codecs(seg._video.get(), seg._audio.get());
    pl2._attributes = seg._attributes;
    pl2._stream_inf = seg._stream_inf;
}

// Called for the quality that received a segment at now_ms, under _mx: the oldest entry
// leaves once the grace period is over, one per segment.
void FragmentSrv::slide(PL2Info& pl2, int64_t now_ms) {
    auto const oldest = pl2._entries.begin();
    // With a grace time of 90000 ms, an entry at 100000 leaves with the first segment later than
    // 190000.
    if (oldest->first + _grace_ms >= now_ms)
        return;
    FileEntry const& e = *oldest->second;
    lg::log(log_fragmentsrv, lg::VERBOSE, "erasing from playlist: ", e._filename, " ms=", oldest->first,
            " grace=", _grace_ms, " ms+grace=", oldest->first + _grace_ms, " current=", now_ms);
    // The file is only queued here; delete_outdated() removes it later, so a player with an older
    // playlist in hand can have time to finish.
    if (_outdated_ms != 0)
        _outdated_files[oldest->first].push_back(e._filename);
    // Counted before the entry is erased, because players need the number of discontinuities that
    // lie before the playlist's start.
    pl2._discontinuity_sequence += e._is_discontinuity;
    pl2._entries.erase(oldest);
}

// Under _mx: segment files removed from under the job (their folder deleted, say) leave
// the index with the older ones, so that no playlist lists a segment that cannot be
// served and the numbers run on without gaps; one already opened can still be served.
// The count that left.
size_t FragmentSrv::drop_gone(PL2Info& pl2) {
    auto& entries = pl2._entries;
    // The search runs from the newest entry back, and everything up to the first one found missing
    // leaves: if the third of five files is gone, the first three go and two stay. Taking out the
    // third alone would leave a hole in the numbers.
    auto const newest_gone = std::find_if(entries.rbegin(), entries.rend(), [](auto const& item) {
        return !item.second->_sfd && !util::present_file_size(item.second->_filename);
    });
    // base() of a reverse iterator points just behind the element found. When no file is missing
    // it equals begin(), so nothing is erased and the count is 0.
    auto const end = newest_gone.base();
    auto const gone = static_cast<size_t>(std::distance(entries.begin(), end));
    for (auto it = entries.begin(); it != end; ++it) {
        pl2._discontinuity_sequence += it->second->_is_discontinuity;
        // Older files of the range may still be on disk, so they are queued for deletion like
        // those that slide out.
        if (_outdated_ms != 0)
            _outdated_files[it->first].push_back(it->second->_filename);
    }
    entries.erase(entries.begin(), end);
    return gone;
}

// The bitrates of the entries left; an entry without duration has no rate and is not
// counted. Without a rate, the streams' own bitrates (bytes/s) with 5 % for the
// transport stream stand in for the average.
void FragmentSrv::update_bitrates(PL2Info& pl2, command::SegmentWritten const& seg) {
    double highest = 0;
    double sum = 0;
    size_t counted = 0;
    for (auto const& [time, e] : pl2._entries) {
        if (e->_segdur_ms <= 0)
            continue;
        // Bytes to bits over seconds: 750000 bytes in 6000 ms are 1000000 bit/s.
        double const rate = static_cast<double>(e->_size) * 8 / (e->_segdur_ms / 1000.0);
        highest = std::max(highest, std::trunc(rate));
        sum += rate;
        ++counted;
    }
    if (counted != 0) {
        // The peak gets 1000 bit/s on top, and the average is the plain mean of the segments'
        // rates, not weighted by duration. Rates of 1000000 and 2000000 give 2001000 and 1500000.
        pl2._bitrate = static_cast<int64_t>(highest) + 1000;
        pl2._avg_bitrate = static_cast<int64_t>(sum / static_cast<double>(counted));
        return;
    }
    double const streams = (seg._video ? seg._video->bitrate() : 0.0) + (seg._audio ? seg._audio->bitrate() : 0.0);
    pl2._bitrate = 1000;
    // Streams of 500000 bytes/s together give about 4200000 bit/s.
    pl2._avg_bitrate = static_cast<int64_t>(streams * 8 * 1.05);
}

void FragmentSrv::delete_outdated(int64_t now_ms) {
    if (_outdated_ms == 0)
        return;
    auto it = _outdated_files.begin();
    // The map is ordered by segment time, so the loop can stop at the first file that is still
    // young enough. With 60000 ms, a file of 100000 is deleted once a segment later than 160000
    // arrives.
    for (; it != _outdated_files.end() && it->first + _outdated_ms < now_ms; ++it) {
        for (std::string const& file : it->second) {
            ::unlink(file.c_str());
            lg::log(log_fragmentsrv, lg::NOTICE, "unlink ", file);
            // A directory that has vanished or cannot be removed is logged, and the remaining
            // files are still handled.
            try {
                fs::path const dir = fs::path(file).parent_path();
                if (fs::is_empty(dir) && fs::remove(dir))
                    lg::log(log_fragmentsrv, lg::NOTICE, "remove directory \"", dir.string(), "\"");
            } catch (fs::filesystem_error const& e) {
                lg::log(log_fragmentsrv, lg::WARNING, "exception: ", e.what());
            }
        }
    }
    // The loop stopped at the first entry to keep, so exactly the handled ones are erased.
    _outdated_files.erase(_outdated_files.begin(), it);
}

// Two path elements stand before "channel" when the request comes in through the filter's own HTTP
// path.
void FragmentSrv::on_http(boost::shared_ptr<Server> const& srv) {
    serve_http(srv, 2);
}

void FragmentSrv::serve_http(boost::shared_ptr<Server> const& srv, size_t offset) {
    // await_players() measures its quiet time from here, so a request counts whatever its answer
    // turns out to be.
    _last_request = std::chrono::steady_clock::now();
    Response resp;
    auto const method = srv->method();
    if (method != utility::http::METHOD_GET && method != utility::http::METHOD_HEAD) {
        resp.setStatus(405, "Not allowed");
    } else if (offset >= srv->path_size() || srv->path_element(offset) != "channel") {
        resp.setStatus(404, "Not found");
    } else {
        std::vector<std::string> path;
        for (size_t i = offset + 1; i < srv->path_size(); ++i)
            path.push_back(srv->path_element(i));
        // Checked before any element is used in a lookup or repeated in an answer; one bad element
        // refuses the whole path.
        if (!std::all_of(path.begin(), path.end(), is_plain_path_element)) {
            lg::log(log_fragmentsrv, lg::WARNING, "Refused path: ", srv->fullpath());
            resp.setStatus(404, "Not found");
        } else if (path.empty())
            channel_list(*srv, resp);
        else
            resolve(path, srv, resp);
    }
    // Every branch above only fills in the response; it is sent in this one place.
    srv->send_response(&resp);
}

void FragmentSrv::channel_list(Server const& srv, Response& resp) {
    std::string host = url_host(srv, _listenaddr);
    // A port in the host is cut off, because the listening port is added to each address below.
    host = host.substr(0, host.find(':'));
    std::string const scheme = srv.scheme() == utility::http::UrlParser::SCHEME_HTTPS ? " https://" : " http://";
    std::string body;
    {
        std::lock_guard lock(_mx);
        body = std::to_string(_pl2_map.size()) + crlf;
        // The scheme text starts with a blank, which separates the channel's name from its
        // address. The first line of the body is the number of channels.
        for (auto const& [name, pl1] : _pl2_map)
            body += name + scheme + host + ":" + _listen_port + "/channel/" + encoder_url(name) + ".m3u8" + crlf;
    }
    resp.setStatus(200, "OK");
    resp.setHeader("Content-Type", "text/plain");
    resp.send(body.data(), body.size());
}

// The channel name may span several path elements; the attempts go from a segment to a
// media playlist to a master playlist, each taking one more element into the name.
void FragmentSrv::resolve(std::vector<std::string> const& path, boost::shared_ptr<Server> const& srv, Response& resp) {
    // For a/b/c/d the attempts are segment "d" of quality "c" in channel "a/b", then playlist "d"
    // of channel "a/b/c", then the master playlist of "a/b/c/d". With a single element the first
    // attempt is skipped, and "a.m3u8" ends up as a master playlist.
    size_t const r = path.size();
    std::string channel = path[0];
    for (size_t i = 1; i + 2 < r; ++i)
        channel += "/" + path[i];
    std::vector<Tried> tried;
    if (r >= 2) {
        if (response_fragment(channel, path[r - 2], path[r - 1], srv, resp))
            return;
        tried.push_back({channel, path[r - 2]});
    }
    if (r >= 3)
        channel += "/" + path[r - 2];
    if (response_pl2(channel, path[r - 1], srv, resp))
        return;
    tried.push_back({channel, snip_ext(path[r - 1], ".m3u8")});
    if (r >= 2)
        channel += "/" + path[r - 1];
    if (response_pl1(channel, srv, resp))
        return;
    // A failed response_pl1() has left a 503 behind. It is replaced by a 404 with an explanation
    // only when the name is certainly unknown.
    if (auto const why = unknown_name(tried, snip_ext(channel, ".m3u8"), path[r - 1].ends_with(".m3u8"))) {
        resp.setStatus(404, "Not found");
        resp.setHeader("Content-Type", "text/plain");
        resp.send(why->data(), why->size());
    }
}

std::optional<std::string> FragmentSrv::unknown_name(std::vector<Tried> const& tried, std::string const& master,
                                                     bool playlist) {
    std::lock_guard lock(_mx);
    // A server that has heard of no channel yet cannot call a name wrong, so the 503 stands.
    if (_pl2_map.empty() && _synced.empty())
        return std::nullopt;
    if (_synced.contains(master) && !_pl2_map.contains(master))
        return std::nullopt;
    // The quality a playlist path names is the last one tried; a segment's, the first.
    std::optional<std::string> why;
    for (auto const& t : tried) {
        auto const pl1 = _pl2_map.find(t.channel);
        if (pl1 == _pl2_map.end()) {
            if (_synced.contains(t.channel))
                return std::nullopt;
            continue;
        }
        // Channel and quality exist, so just the segment is missing, perhaps because it has left
        // the index; this is no wrong name.
        if (pl1->second._pl2.contains(t.quality))
            return std::nullopt;
        if (!why || playlist) {
            std::string qualities;
            for (auto const& [name, pl2] : pl1->second._pl2)
                qualities += (qualities.empty() ? "" : ", ") + name;
            why = "channel \"" + t.channel + "\" has no quality \"" + t.quality + "\" (its qualities: " + qualities +
                  ")\n";
        }
    }
    if (why)
        return why;
    // The set merges channels known from time signals with those that have segments, sorted and
    // without duplicates.
    std::set<std::string> known(_synced);
    for (auto const& [name, pl1] : _pl2_map)
        known.insert(name);
    std::string channels;
    for (auto const& name : known)
        channels += (channels.empty() ? "" : ", ") + name;
    // The channel a path of several elements names first: its quality or segment follow.
    std::string const& named = tried.size() >= 2 ? tried.front().channel : master;
    return "no channel \"" + named + "\" in this server (its channels: " + channels + ")\n";
}

bool FragmentSrv::response_fragment(std::string const& channel, std::string const& quality, std::string const& fragment,
                                    boost::shared_ptr<Server> const& srv, Response& resp) {
    // The counted reference keeps the entry alive after _mx is released, even if the handler drops
    // it from the index while the answer is being made.
    boost::intrusive_ptr<FileEntry const> const entry = locate_fragment(channel, quality, fragment);
    if (!entry) {
        resp.setStatus(404, "Not found");
        resp.setRoutine();
        return false;
    }
    lg::log(log_fragmentsrv, lg::VERBOSE, fragment, " located");
    // The length is the one measured when the segment was indexed, not asked of the file again.
    auto const span = answer_range(*srv, resp, entry->_size);
    resp.setHeader("Content-Type", entry->_mimetype);
    resp.setHeader("Accept-Ranges", "bytes");
    resp.setHeader("Access-Control-Allow-Origin", "*");
    // The 416 status is a complete answer, so the request is reported as settled and no file is
    // sent.
    if (!span)
        return true;
    lg::log(log_fragmentsrv, lg::VERBOSE, "sendfile(", entry->_filename, ", ", span->offset, ", ", span->length, ")");
    resp.send(new utility::SharedSendFile(entry->_sfd, static_cast<off_t>(span->offset), span->length));
    lg::log(log_fragmentsrv, lg::VERBOSE, "sendfile(", entry->_filename, ") ok");
    return true;
}

bool FragmentSrv::response_pl2(std::string const& channel, std::string const& quality,
                               boost::shared_ptr<Server> const& srv, Response& resp) {
    return response_playlist(make_pl2(channel, quality, srv), *srv, resp);
}

bool FragmentSrv::response_pl1(std::string const& channel, boost::shared_ptr<Server> const& srv, Response& resp) {
    return response_playlist(make_pl1(channel, srv), *srv, resp);
}

boost::intrusive_ptr<FragmentSrv::FileEntry> FragmentSrv::locate_fragment(std::string const& channel,
                                                                          std::string const& quality,
                                                                          std::string const& fragment) {
    // Reads the leading digits, so "7000.ts" looks up 7000 and the extension plays no part. A name
    // without leading digits gives 0, which finds nothing unless a segment has that time.
    int64_t const segtime = std::strtoll(fragment.c_str(), nullptr, 10);
    std::lock_guard lock(_mx);
    auto const pl1 = _pl2_map.find(channel);
    if (pl1 == _pl2_map.end())
        return {};
    auto const pl2 = pl1->second._pl2.find(quality);
    if (pl2 == pl1->second._pl2.end())
        return {};
    auto const found = pl2->second._entries.find(segtime);
    if (found == pl2->second._entries.end())
        return {};
    FileEntry& entry = *found->second;
    // The file is opened at its first request and stays open with the entry. drop_gone() relies on
    // this: an entry already open remains servable after its file is deleted.
    if (!entry._sfd)
        entry._sfd = new utility::SharedFd(entry._filename);
    return found->second;
}

std::optional<std::string> FragmentSrv::make_pl1(std::string const& channel_name,
                                                 boost::shared_ptr<Server> const& srv) {
    // The name, address prefix and arguments are prepared before the lock, as they depend on the
    // request and settings and not on the index.
    std::string const channel = snip_ext(channel_name, ".m3u8");
    std::string const base = make_prefix(*srv, _absolute_path, _listenaddr) + encoder_url(channel) + "/";
    std::string const args = make_args_string(*srv);
    std::lock_guard lock(_mx);
    auto const pl1 = _pl2_map.find(channel);
    if (pl1 == _pl2_map.end())
        return std::nullopt;
    MasterPlaylist master(crlf);
    // Renditions are added in a pass of their own, because the subtitle group asked for afterwards
    // must already be complete, whatever order the qualities have in the map.
    for (auto const& [quality, pl2] : pl1->second._pl2)
        if (MasterPlaylist::is_rendition(pl2._stream_inf, pl2._attributes))
            master.add_rendition(pl2._attributes, base + encoder_url(quality) + ".m3u8" + args);
    if (auto const subtitles = master.group("SUBTITLES"))
        lg::log(log_fragmentsrv, lg::NOTICE, "Subtitles sub-group: ", *subtitles);
    // A quality without stream information is not listed as a variant.
    for (auto const& [quality, pl2] : pl1->second._pl2)
        if (pl2._stream_inf)
            master.add_variant(measured(pl2), pl2._attributes, base + encoder_url(quality) + ".m3u8" + args);
    return master.text();
}

std::optional<std::string> FragmentSrv::make_pl2(std::string const& channel_name, std::string const& quality_name,
                                                 boost::shared_ptr<Server> const& srv) {
    std::string const quality = snip_ext(quality_name, ".m3u8");
    std::string const uri_base = make_prefix(*srv, _absolute_path, _listenaddr) +
                                 encoder_url(snip_ext(channel_name, ".m3u8")) + "/" + encoder_url(quality) + "/";
    std::string const args = make_args_string(*srv);
    // The address prefix and arguments are written into each segment's URI, so they belong to the
    // key; players that use different host names must not share a text.
    std::string key = PlaylistCache::key({channel_name, quality, uri_base, args});
    std::lock_guard lock(_mx);
    std::optional<std::string> text;
    // A failed rendering is not stored, so a quality asked for before its first segment is looked
    // up again on the next request.
    if (auto const* cached = _pl2_cache.find(key))
        text = *cached;
    else if ((text = render_pl2(channel_name, quality, uri_base, args)))
        _pl2_cache.store(std::move(key), *text);
    // The key leaves out the address and arguments: end_presentation() waits for a quality's
    // playlist, not for each form of its URL.
    if (text)
        _fetched[PlaylistCache::key({channel_name, quality})] = std::chrono::steady_clock::now();
    return text;
}

// Under _mx.
std::optional<std::string> FragmentSrv::render_pl2(std::string const& channel_name, std::string const& quality,
                                                   std::string const& uri_base, std::string const& args) {
    AdBreakStyle const style{_scte_custom,      _scte_milliseconds, _shift_scte,
                             _close_scte_start, _scte_end_date,     _shift_ms};
    auto const pl1 = _pl2_map.find(channel_name);
    if (pl1 == _pl2_map.end())
        return std::nullopt;
    auto const found = pl1->second._pl2.find(quality);
    if (found == pl1->second._pl2.end() || found->second._entries.empty())
        return std::nullopt;
    auto const& entries = found->second._entries;
    BreakMarks const& marks = pl1->second._marks;

    // All entries count, also those kept beyond the window for late players.
    int longest = 0;
    for (auto const& [time, e] : entries)
        longest = std::max(longest, e->_segdur_ms);
    int64_t const newest = entries.rbegin()->first;
    // With a window of 60000 ms and the newest segment at 100000, the list starts with the first
    // entry at 40000 or later. The newest entry itself meets the condition, so the search finds
    // one.
    auto const first = std::find_if(entries.begin(), entries.end(),
                                    [&](auto const& item) { return item.first + _window_size_ms >= newest; });

    std::string text = "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first->second->_mediasequence) + crlf;
    // Discontinuities before the first entry listed, so that players number them on.
    int64_t discontinuities = found->second._discontinuity_sequence;
    // Entries in the grace period are in the index but not in the list: two discontinuities that
    // left the index and one among the skipped entries make 3.
    for (auto it = entries.begin(); it != first; ++it)
        discontinuities += it->second->_is_discontinuity;
    if (discontinuities != 0)
        text += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuities) + crlf;
    // The whole seconds plus one are never below the longest segment: 6400 ms gives 7, and 6000 ms
    // gives 7 as well.
    text += "#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:" + std::to_string(longest / 1000 + 1) + crlf;
    for (auto const& [key, value] : _tags)
        text += key + ":" + value + crlf;
    if (_fts_tag)
        text += "#EXT-X-MEDIA-FTS:" + std::to_string(first->second->_segtime_ms) + crlf;

    // These hold the key last written, so a run of segments with the same key and IV gets one key
    // tag. A change of either writes a new one, and the first encrypted segment listed gets its
    // tag because both start empty.
    std::string key_uri;
    std::string key_iv;
    for (auto it = first; it != entries.end(); ++it) {
        FileEntry const& e = *it->second;
        if (!e._keyuri.empty() && (e._keyuri != key_uri || e._iv != key_iv)) {
            key_uri = e._keyuri;
            key_iv = e._iv;
            text += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + key_uri + "\",IV=" + key_iv + crlf;
        }
        // 6006 ms is written as "6.006".
        text += "#EXTINF:" + three_decimals(e._segdur_ms / 1000.0) + "," + crlf;
        if (e._is_discontinuity)
            text += std::string("#EXT-X-DISCONTINUITY") + crlf;
        // The configured shift is taken off the segment's time, so the date shown may differ from
        // the number in its URI.
        if (_datetime_tag)
            text += "#EXT-X-PROGRAM-DATE-TIME:" + utc_date(e._segtime_ms - _shift_ms, true, "+0000") + crlf;
        // A segment inside a break repeats how much of it has passed, so a player that joins in
        // the middle learns of the break.
        if (_scte_custom && e._in_cue)
            text += cue_out_cont(e._elapsed, e._segtime_ms, marks);
        // The tag is made from the entry's own cue at the segment's start, with the channel's
        // marks to relate it to its break.
        if (e._cut && e._cue)
            text += ad_break_tag(CutSegment{*e._cue, e._out_of_network, e._segtime_ms}, marks, style);
        // The URI carries the segment time and not the file's name on disk, for example "7000.ts";
        // locate_fragment() turns the number back into the key of the entry.
        text += uri_base + std::to_string(e._segtime_ms) + e._extension + args + crlf;
    }
    // Set by end_presentation(); the tag tells players that no more segments follow, so they stop
    // reloading.
    if (_ended)
        text += std::string("#EXT-X-ENDLIST") + crlf;
    return text;
}

}  // namespace zq::korvalis::tessaline
