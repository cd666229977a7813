// M3U8Maker: keeps a live job's media and master playlists on disk over a sliding window of segments.
#include "tessaline/m3u8maker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

#include "tessaline/codecstring.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/masterplaylist.hpp"
#include "tessaline/mediarootcleanup.hpp"
#include "tessaline/segmentname.hpp"
#include "utility/async.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

lg::category log_mkm3u8("mkm3u8");

constexpr char const* crlf = "\r\n";
// A segment file is deleted once the window starts this long after the segment did.
constexpr int64_t delete_delay_ms = 60000;
// A quality whose newest segment is this many segment lengths behind no longer holds
// back the other qualities' playlists.
constexpr int64_t stale_segments = 3;

std::filesystem::path segment_path(command::SegmentWritten const& s) {
    return s._root / s._stream_id / s._filename;
}

std::string escaped(std::string text) {
    for (size_t at = 0; (at = text.find(crlf, at)) != std::string::npos; at += 2)
        text.replace(at, 2, "\\n");
    return text;
}

std::string program_date(int64_t segtime_ms) {
    auto const seconds = static_cast<time_t>(segtime_ms / 1000);
    char ms[16];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(segtime_ms % 1000));
    return ext::date::dateformat("%FT%T", seconds) + ms + ext::date::dateformat("%z", seconds);
}

// Writes dir/"tmp.m3u8" and renames it over dir/"manifest.m3u8": 0, or the error number,
// leaving the previous playlist in place and no temporary.
int replace_playlist(std::filesystem::path const& dir, std::string const& text) {
    std::string const tmp = (dir / "tmp.m3u8").string();
    std::string const target = (dir / "manifest.m3u8").string();
    int fd;
    do
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    int err = util::write_all(fd, text.data(), text.size());
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && std::rename(tmp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0)
        ::unlink(tmp.c_str());
    return err;
}

}  // namespace

M3U8Maker::Entry::Entry(int64_t mediasequence, command::SegmentWritten const* seg, uint64_t size, bool discontinuity)
    : _mediasequence(mediasequence), _seg(seg), _size(size), _discontinuity(discontinuity) {}

boost::intrusive_ptr<command::SegmentWritten const> M3U8Maker::Window::pop_front() {
    auto seg = std::move(_entries.front()._seg);
    if (_entries.front()._discontinuity)
        ++_discontinuity_sequence;
    _entries.pop_front();
    return seg;
}

M3U8Maker::M3U8Maker(int window_ms, bool delete_segments, bool datetime_tag)
    : _window_ms(std::max(window_ms, 0)),
      _delete_segments(delete_segments),
      _datetime_tag(datetime_tag),
      _cleanup_limit(std::time(nullptr) - _window_ms / 1000),
      _faults(log_mkm3u8, "playlist", "playlists") {}

void M3U8Maker::handler(command::SegmentWritten const* seg) {
    open_root_once(seg->_root);
    auto [at, is_new] = _timeline.try_emplace(seg->_stream_id);
    Window& window = at->second;
    if (!is_new && window._root != seg->_root) {
        move_out(window, seg->_stream_id, seg->_root);
        is_new = true;
    }
    // Also where the saver lost segments before this one.
    bool const resumed = is_new && resume(window, seg);
    window._root = seg->_root;
    bool const discontinuity = resumed || seg->_is_discontinuity;
    // A segment already gone is counted and dropped with the round.
    uint64_t const size = util::present_file_size(segment_path(*seg)).value_or(0);
    window._entries.emplace_back(window._next_sequence++, seg, size, discontinuity);
    ++window._added;
    window._attributes = seg->_attributes;
    window._stream_inf = seg->_stream_inf;
    if (seg->_video != window._video || seg->_audio != window._audio) {
        window._video = seg->_video;
        window._audio = seg->_audio;
        window._codecs = variant_codecs(seg->_video.get(), seg->_audio.get());
    }
    _newest = seg;
    if (round_is_complete(seg))
        write_round(*seg, false);
}

void M3U8Maker::handler(command::StopAll const* stop) {
    // Only the job's own end, which its sources pass on once their inputs are played to
    // the end, ends the presentation; a job told to stop goes on in its next run.
    if (stop == job_stop().get() && !flowassembler::job_stopped() && _newest && !std::exchange(_ended, true))
        write_round(*_newest, true);
    Filter::handler(stop);
}

void M3U8Maker::open_root_once(std::filesystem::path const& root) {
    std::string const dir = root.string();
    if (_cleared_roots.contains(dir))
        return;
    _cleared_roots.insert(dir);
    // Before the clearing starts, which may remove an old playlist.
    take_back_playlists(root);
    if (!_delete_segments)
        return;
    lg::log(log_mkm3u8, lg::INFO, "Cleanup ", dir);
    time_t const limit = _cleanup_limit;
    utility::async::schedule([dir, limit] { MediaRootCleanup(limit, log_mkm3u8).run(dir); });
}

void M3U8Maker::take_back_playlists(std::filesystem::path const& root) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        auto const file = it->path() / "manifest.m3u8";
        std::error_code missing;
        if (!std::filesystem::is_regular_file(file, missing))
            continue;
        try {
            _stored_windows[it->path().string()] =
                taken_back(root, it->path().filename().string(), StoredPlaylist::read(file));
        } catch (std::exception const& e) {
            lg::log(log_mkm3u8, lg::ERROR, "cannot continue ", file.string(), ": ", e.what());
        }
    }
    if (ec)
        lg::log(log_mkm3u8, lg::WARNING, "reading ", root.string(), ": ", ec.message());
}

M3U8Maker::Window M3U8Maker::taken_back(std::filesystem::path const& root, std::string const& quality,
                                        StoredPlaylist const& stored) {
    Window window;
    window._next_sequence = stored.next_sequence();
    window._discontinuity_sequence = stored._discontinuity_sequence;
    int64_t number = stored._media_sequence;
    for (auto const& s : stored._segments) {
        boost::intrusive_ptr<command::SegmentWritten> seg(new command::SegmentWritten);
        seg->_segtime_ms = s._segtime_ms;
        seg->_segdur_ms = s._segdur_ms;
        seg->_keyuri = s._keyuri;
        seg->_iv = s._iv;
        seg->_stream_id = quality;
        seg->_root = root;
        seg->_filename = s._filename;
        std::string const path = segment_path(*seg).string();
        struct stat st {};
        // The clearing at start removes what it finds older than its limit.
        if (::stat(path.c_str(), &st) == 0 && !(_delete_segments && st.st_mtime < _cleanup_limit)) {
            window._entries.emplace_back(number++, seg.get(), static_cast<uint64_t>(st.st_size), s._discontinuity);
            continue;
        }
        // Numbers run on without gaps: what came before a missing segment goes with it.
        while (!window._entries.empty())
            leave_window(window);
        window._discontinuity_sequence += s._discontinuity ? 1 : 0;
        ++number;
    }
    return window;
}

bool M3U8Maker::resume(Window& window, command::SegmentWritten const* seg) {
    std::string const dir = (seg->_root / seg->_stream_id).string();
    auto const stored = _stored_windows.find(dir);
    if (stored == _stored_windows.end())
        return false;
    window = std::move(stored->second);
    _stored_windows.erase(stored);
    // Earlier segments must come before the new one; if they do not, none can stay.
    if (!window._entries.empty() && window._entries.back()._seg->_segtime_ms >= seg->_segtime_ms)
        while (!window._entries.empty())
            leave_window(window);
    lg::log(log_mkm3u8, lg::NOTICE, "continuing ", dir, "/manifest.m3u8 at ", window._next_sequence, " after ",
            window._entries.size(), " earlier segments");
    return true;
}

// The quality's writer was given another root: the playlist below the old root is written a
// last time, ended, so that what it lists stays where it lists it, and the window is kept
// for a move back. Below the new root the quality starts a playlist of its own.
void M3U8Maker::move_out(Window& window, std::string const& quality, std::filesystem::path const& to) {
    std::filesystem::path const dir = window._root / quality;
    if (!window._entries.empty()) {
        uint64_t bandwidth = 0;
        write_playlist(dir, media_playlist(window, bandwidth, true));
    }
    lg::log(log_mkm3u8, lg::NOTICE, "quality ", quality, " moved from ", window._root.string(), " to ", to.string(),
            ": ", (dir / "manifest.m3u8").string(), " ended");
    _stored_windows[dir.string()] = std::move(window);
    window = Window{};
}

void M3U8Maker::leave_window(Window& window) {
    auto seg = window.pop_front();
    if (_delete_segments)
        _for_delete.push_back(std::move(seg));
}

// Segment files removed from under the job (their folder deleted, say) leave the window
// with the older ones, so that the numbers run on without gaps; the count that left.
size_t M3U8Maker::drop_gone(Window& window) {
    auto const& entries = window._entries;
    auto const newest_gone = std::find_if(entries.rbegin(), entries.rend(), [](Entry const& e) {
        return !util::present_file_size(segment_path(*e._seg));
    });
    auto const gone = static_cast<size_t>(std::distance(newest_gone, entries.rend()));
    for (size_t i = 0; i < gone; ++i)
        leave_window(window);
    return gone;
}

bool M3U8Maker::round_is_complete(command::SegmentWritten const* seg) const {
    int64_t const stale_before = seg->_segtime_ms - stale_segments * seg->_segdur_ms;
    for (auto const& [quality, window] : _timeline) {
        if (window._entries.empty())
            continue;
        int64_t const newest = window._entries.back()._seg->_segtime_ms;
        if (newest != seg->_segtime_ms && newest >= stale_before)
            return false;
    }
    return true;
}

std::string M3U8Maker::media_playlist(Window const& window, uint64_t& bandwidth, bool ended) const {
    std::string body;
    std::string last_keyuri, last_iv;
    long target = 1;
    double peak = 0;
    for (auto const& entry : window._entries) {
        auto const& s = *entry._seg;
        if (entry._discontinuity)
            body += std::string("#EXT-X-DISCONTINUITY") + crlf;
        if (!s._keyuri.empty() && (s._keyuri != last_keyuri || s._iv != last_iv)) {
            body += "#EXT-X-KEY:METHOD=AES-128,URI=\"" + s._keyuri + "\",IV=" + s._iv + crlf;
            last_keyuri = s._keyuri;
            last_iv = s._iv;
        }
        char extinf[32];
        std::snprintf(extinf, sizeof extinf, "%.1f", static_cast<double>(s._segdur_ms) / 1000.0);
        // Players check that no EXTINF, rounded to the nearest integer, exceeds the
        // target duration.
        target = std::max(target, std::lround(std::strtod(extinf, nullptr)));
        body += std::string("#EXTINF:") + extinf + "," + crlf;
        if (_datetime_tag)
            body += "#EXT-X-PROGRAM-DATE-TIME:" + program_date(s._segtime_ms) + crlf;
        body += s._filename.string() + crlf;
        if (s._segdur_ms > 0)
            peak = std::max(peak, static_cast<double>(entry._size) * 8 / (static_cast<double>(s._segdur_ms) / 1000.0));
    }
    bandwidth = static_cast<uint64_t>(peak);
    std::string head = std::string("#EXTM3U") + crlf + "#EXT-X-VERSION:3" + crlf;
    head += "#EXT-X-TARGETDURATION:" + std::to_string(target) + crlf;
    int64_t const first = window._entries.empty() ? window._next_sequence : window._entries.front()._mediasequence;
    head += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + crlf;
    if (window._discontinuity_sequence != 0)
        head += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(window._discontinuity_sequence) + crlf;
    if (ended)
        body += std::string("#EXT-X-ENDLIST") + crlf;
    return head + body;
}

void M3U8Maker::write_round(command::SegmentWritten const& seg, bool ended) {
    int64_t const window_start = seg._segtime_ms - _window_ms;
    // Each root's master lists the qualities below it; by name, so that the first group of
    // each type stays the same from round to round.
    std::map<std::filesystem::path, std::map<std::string, MasterLine>> listed;
    std::map<std::filesystem::path, size_t> gone;
    for (auto& [quality, window] : _timeline) {
        // A live window moves on by one segment for each that comes, also after an outage
        // longer than it: a player never finds the sequence skipping what it had not read.
        size_t leaving = Filter::live_fed() ? std::exchange(window._added, 0) : window._entries.size();
        while (leaving > 0 && !window._entries.empty() && window._entries.front()._seg->_segtime_ms < window_start) {
            leave_window(window);
            --leaving;
        }
        if (size_t const n = drop_gone(window); n != 0)
            gone[window._root] += n;
        if (window._entries.empty())
            continue;
        uint64_t bandwidth = 0;
        std::string const text = media_playlist(window, bandwidth, ended);
        lg::log(log_mkm3u8, lg::VERBOSE, "playlist: ", escaped(text));
        if (write_playlist(window._root / quality, text))
            pass_command(new command::M3U8Written2(quality, std::filesystem::path(quality) / "manifest.m3u8"));
        listed[window._root][quality] = {bandwidth, &window};
    }
    for (auto const& [root, n] : gone)
        lg::log(log_mkm3u8, lg::WARNING, "segment files below ", root.string(), " are gone: ", n,
                " segments left the playlists");
    for (auto const& [root, lines] : listed)
        write_master(root, master_text(lines));
    delete_left_segments(window_start);
}

std::string M3U8Maker::master_text(std::map<std::string, MasterLine> const& listed) {
    MasterPlaylist master(crlf);
    for (auto const& [quality, line] : listed)
        if (MasterPlaylist::is_rendition(line.window->_stream_inf, line.window->_attributes))
            master.add_rendition(line.window->_attributes, quality + "/manifest.m3u8");
    for (auto const& [quality, line] : listed) {
        if (MasterPlaylist::is_rendition(line.window->_stream_inf, line.window->_attributes))
            continue;
        std::string own = "PROGRAM-ID=1,BANDWIDTH=" + std::to_string(line.bandwidth);
        if (!line.window->_codecs.empty())
            own += ",CODECS=\"" + line.window->_codecs + "\"";
        master.add_variant(own, line.window->_attributes, quality + "/manifest.m3u8");
    }
    return master.text();
}

void M3U8Maker::write_master(std::filesystem::path const& root, std::string const& text) {
    auto const written = _masters.find(root.string());
    if (written != _masters.end() && written->second == text && util::present_file_size(root / "manifest.m3u8"))
        return;
    lg::log(log_mkm3u8, lg::DEBUG, "write manifest to: \"", root.string(), "\"");
    lg::log(log_mkm3u8, lg::DEBUG, "manifest: ", escaped(text));
    // Remembered only once written, so a failed master is tried again next round.
    if (!write_playlist(root, text))
        return;
    _masters[root.string()] = text;
    pass_command(new command::M3U8Written1(root / "manifest.m3u8"));
}

bool M3U8Maker::write_playlist(std::filesystem::path const& dir, std::string const& text) {
    int const err = replace_playlist(dir, text);
    if (err == 0) {
        _faults.written();
        return true;
    }
    std::string const tmp = (dir / "tmp.m3u8").string();
    if (DocrootFaults::transient(err))
        _faults.lost(tmp, err);
    else
        lg::log(log_mkm3u8, lg::ERROR, "writing ", tmp, ": ", utility::utils::system::Errno(err));
    return false;
}

void M3U8Maker::delete_left_segments(int64_t window_start_ms) {
    int64_t const late = window_start_ms - delete_delay_ms;
    std::vector<boost::intrusive_ptr<command::SegmentWritten const>> kept;
    for (auto const& s : _for_delete) {
        lg::log(log_mkm3u8, lg::VERBOSE, "Segtime: ", s->_segtime_ms, ", ts_late: ", late);
        if (s->_segtime_ms < late) {
            std::string const path = segment_path(*s).string();
            ::unlink(path.c_str());
            lg::log(log_mkm3u8, lg::NOTICE, "unlink(\"", path, "\")");
        } else {
            kept.push_back(s);
        }
    }
    _for_delete.swap(kept);
}

}  // namespace zq::korvalis::tessaline
