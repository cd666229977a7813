#include "tessaline/m3u8maker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tessaline/fautils.hpp"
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

// Writes dir/"tmp.m3u8" and renames it over dir/"manifest.m3u8"; a failure is logged and
// leaves the previous playlist in place.
bool replace_playlist(std::filesystem::path const& dir, std::string const& text) {
    std::string const tmp = (dir / "tmp.m3u8").string();
    std::string const target = (dir / "manifest.m3u8").string();
    int fd;
    do
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    while (fd < 0 && errno == EINTR);
    char const* failed = nullptr;
    if (fd < 0)
        failed = "opening ";
    else if (bool written = util::write_all(fd, text.data(), text.size()) == 0; ::close(fd) != 0 || !written)
        failed = "writing ";
    else if (std::rename(tmp.c_str(), target.c_str()) != 0)
        failed = "renaming ";
    if (failed) {
        lg::log(log_mkm3u8, lg::ERROR, failed, tmp, ": ", utility::utils::system::Errno(errno));
        return false;
    }
    return true;
}

void pause_between_entries() {
    timespec rest{0, 10000};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

}  // namespace

M3U8Maker::Entry::Entry(int mediasequence, command::SegmentWritten const* seg)
    : _mediasequence(mediasequence),
      _seg(seg),
      _size(static_cast<uint64_t>(utility::utils::system::Stat(segment_path(*seg).string()).size())) {}

M3U8Maker::M3U8Maker(int window_ms, bool delete_segments, bool datetime_tag)
    : _window_ms(std::max(window_ms, 0)),
      _delete_segments(delete_segments),
      _datetime_tag(datetime_tag),
      _cleanup_limit(std::time(nullptr) - _window_ms / 1000) {}

void M3U8Maker::handler(command::SegmentWritten const* seg) {
    if (_delete_segments)
        clear_root_once(seg->_root);
    auto& window = _timeline[seg->_stream_id];
    int const number = window.empty() ? 1 : window.back()._mediasequence + 1;
    window.emplace_back(number, seg);
    if (round_is_complete(seg))
        write_round(seg);
}

void M3U8Maker::clear_root_once(std::filesystem::path const& root) {
    std::string const dir = root.string();
    if (_cleared_roots.contains(dir))
        return;
    lg::log(log_mkm3u8, lg::INFO, "Cleanup ", dir);
    time_t const limit = _cleanup_limit;
    utility::async::schedule([dir, limit] { cleanup_mediaroot(dir, limit); });
    _cleared_roots.insert(dir);
}

bool M3U8Maker::round_is_complete(command::SegmentWritten const* seg) const {
    int64_t const stale_before = seg->_segtime_ms - stale_segments * seg->_segdur_ms;
    for (auto const& [quality, window] : _timeline) {
        if (window.empty())
            continue;
        int64_t const newest = window.back()._seg->_segtime_ms;
        if (newest != seg->_segtime_ms && newest >= stale_before)
            return false;
    }
    return true;
}

std::string M3U8Maker::media_playlist(Window const& window, uint64_t& bandwidth) const {
    std::string body;
    std::string last_keyuri, last_iv;
    long target = 1;
    double peak = 0;
    for (auto const& entry : window) {
        auto const& s = *entry._seg;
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
    head += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(window.empty() ? 0 : window.front()._mediasequence) + crlf;
    return head + body;
}

void M3U8Maker::write_round(command::SegmentWritten const* seg) {
    int64_t const window_start = seg->_segtime_ms - _window_ms;
    std::string master = std::string("#EXTM3U") + crlf + "#EXT-X-VERSION:3" + crlf;
    for (auto& [quality, window] : _timeline) {
        while (!window.empty() && window.front()._seg->_segtime_ms < window_start) {
            if (_delete_segments)
                _for_delete.push_back(window.front()._seg);
            window.pop_front();
        }
        if (window.empty())
            continue;
        uint64_t bandwidth = 0;
        std::string const text = media_playlist(window, bandwidth);
        auto const& oldest = *window.front()._seg;
        lg::log(log_mkm3u8, lg::VERBOSE, "playlist: ", escaped(text));
        if (replace_playlist(oldest._root / oldest._stream_id, text))
            pass_command(new command::M3U8Written2(oldest._stream_id, std::filesystem::path(oldest._stream_id) / "manifest.m3u8"));
        master += "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=" + std::to_string(bandwidth) + crlf;
        master += oldest._stream_id + "/manifest.m3u8" + crlf;
    }
    write_master(seg->_root, master);
    delete_left_segments(window_start);
}

void M3U8Maker::write_master(std::filesystem::path const& root, std::string const& text) {
    if (std::filesystem::path(_old_root1) == root && text == _old_manifest1)
        return;
    lg::log(log_mkm3u8, lg::DEBUG, "write manifest to: \"", root.string(), "\"");
    lg::log(log_mkm3u8, lg::DEBUG, "manifest: ", escaped(text));
    // Remembered only once written, so a failed master is tried again next round.
    if (!replace_playlist(root, text))
        return;
    _old_root1 = root.string();
    _old_manifest1 = text;
    pass_command(new command::M3U8Written1(root / "manifest.m3u8"));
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

void M3U8Maker::cleanup_mediaroot(std::string const& dir, time_t limit) {
    lg::log(log_mkm3u8, lg::DEBUG, "cleanup_mediaroot(", dir, ", ", limit, ")");
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        std::string const path = entry.path().string();
        std::error_code ec;
        // A linked directory is not entered: a link loop would never end the walk.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            cleanup_mediaroot(path, limit);
            if (std::filesystem::is_empty(entry.path(), ec) && !ec && std::filesystem::remove(entry.path(), ec))
                lg::log(log_mkm3u8, lg::NOTICE, "remove directory \"", path, "\"");
            if (ec)
                lg::log(log_mkm3u8, lg::WARNING, path, ": ", ec.message());
            continue;
        }
        try {
            time_t const t = utility::utils::system::Stat(path).mtime();
            if (t < limit) {
                lg::log(log_mkm3u8, lg::NOTICE, "unlink(", path, ") ", t, " < ", limit);
                if (::unlink(path.c_str()) != 0)
                    lg::log(log_mkm3u8, lg::WARNING, "unlink(", path, ") ", utility::utils::system::Errno(errno));
            }
        } catch (utility::OSError const& e) {
            // The job's own writers rename and remove files while the walk runs.
            if (e.error() != ENOENT)
                lg::log(log_mkm3u8, lg::WARNING, e.what());
        }
        pause_between_entries();
    }
}

}  // namespace zq::korvalis::tessaline
