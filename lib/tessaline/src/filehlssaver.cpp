// FileHlsSaver: writes each quality's chunk of a bundle as an MPEG-TS file and lists it in "fragments.map".
#include "tessaline/filehlssaver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "tessaline/docrootfaults.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/fragmentsmap.hpp"
#include "tessaline/rendition.hpp"
#include "tessaline/segmentname.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/except.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Turns each bundle into files on disk and a message for the next filter. For every chunk with
// data it writes a segment below the document root, passes on a SegmentWritten, appends a line to
// the fragment map and repoints a "current.ts" link. Transient file errors cost one segment or map
// line; other errors leave the handler as exceptions. Both base paths can be changed over HTTP
// while the job runs, so they are read and set under one mutex, and a bundle works on its own copy
// of them.
lg::category log_filehlssaver("hlswriter");

}  // namespace

FileHlsSaver::FileHlsSaver(std::string const& root, std::string const& fragmappath, uid_t uid, gid_t gid,
                           bool is_localtime, bool no_cache)
    : _rootpath(root),
      _fragmappath(fragmappath),
      _uid(uid),
      _gid(gid),
      _is_localtime(is_localtime),
      _no_cache(no_cache),
      _segment_faults(log_filehlssaver, "segment", "segments"),
      _map_faults(log_filehlssaver, "fragments.map line", "fragments.map lines") {}

// Reads hex digits after an optional 0x up to the first other character, so "0x1A" gives 1 * 16 +
// 10 = 26 and an empty string gives 0. The unsigned value wraps at 32 bits, so only the last eight
// digits of a longer IV count: "0x100000002" gives 2.
int FileHlsSaver::iv_sequence(std::string const& iv) {
    size_t i = iv.starts_with("0x") || iv.starts_with("0X") ? 2 : 0;
    uint32_t value = 0;
    for (; i < iv.size() && std::isxdigit(static_cast<unsigned char>(iv[i])); ++i) {
        char const c = static_cast<char>(std::tolower(static_cast<unsigned char>(iv[i])));
        value = value * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // Values from 0x80000000 up turn negative here: "0xFFFFFFFF" gives -1.
    return static_cast<int>(value);
}

void FileHlsSaver::handler(command::HlsBundle const* bundle) {
    // Taken once per bundle, so all its qualities share the same segment time and file name.
    int64_t const segtime_ms = _is_localtime ? now_time_us() / 1000 : bundle->_segtime_ms;
    std::filesystem::path root, fragmap;
    {
        // Copied so that the lock is not held during file writes and a root change cannot split a
        // bundle between two roots.
        std::lock_guard lock(_paths_mx);
        root = _rootpath;
        fragmap = _fragmappath;
    }
    // Must run before the first write: that write would create the folder again and hide until
    // later that it had gone.
    notice_lost_root(root);
    for (auto const& [quality, chunk] : bundle->_chunks) {
        if (chunk._bindata.empty()) {
            lg::log(log_filehlssaver, lg::WARNING, "empty chunk for ", quality);
            continue;
        }
        save_chunk(bundle, quality, chunk, segtime_ms, root, fragmap);
    }
    // Also a removal while this bundle was saved, which its own writes made good.
    notice_lost_root(root);
}

// Device, inode and birth time together tell a folder from a later one at the same path, which may
// be given the same inode number. Any statx failure gives no identity.
std::optional<FileHlsSaver::FolderIdentity> FileHlsSaver::folder_identity(std::filesystem::path const& folder) {
    struct statx st {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0)
        return std::nullopt;
    // Not every file system reports a birth time; the zeros used instead leave the comparison to
    // device and inode.
    bool const born = (st.stx_mask & STATX_BTIME) != 0;
    return FolderIdentity{::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, born ? st.stx_btime.tv_sec : 0,
                          born ? st.stx_btime.tv_nsec : 0};
}

// The segments of a docroot removed under the job are lost, and the playlists drop
// them; the next write makes the folder again.
void FileHlsSaver::notice_lost_root(std::filesystem::path const& root) {
    std::optional<FolderIdentity> const folder = folder_identity(root);
    // A changed root setting or a folder not seen before is no loss, so both are ruled out first.
    // The new state is stored afterwards, which keeps one removal from being reported at each
    // later check.
    if (root == _written_root && _written_folder && folder != _written_folder)
        lg::log(log_filehlssaver, lg::WARNING, "docroot ", root.string(),
                " is gone: made again, without the segments it held");
    _written_root = root;
    _written_folder = folder;
}

// The order matters: the segment is on disk before it is announced, so a failed write never
// reaches the playlists. The map line and the link come last, and a lost map line does not take
// back the announcement.
void FileHlsSaver::save_chunk(command::HlsBundle const* bundle, std::string const& quality,
                              command::HlsBundle::Chunk const& chunk, int64_t segtime_ms,
                              std::filesystem::path const& root, std::filesystem::path const& fragmap) {
    std::string const digits = util::segment_digits(segtime_ms);
    std::filesystem::path const relative = util::segment_relative_path(segtime_ms, ".ts");
    std::filesystem::path const path = root / quality / relative;
    try {
        saveall(path, chunk._bindata);
    } catch (utility::OSError const& e) {
        // An error that is not transient also ends the work on the remaining qualities of this
        // bundle.
        if (!DocrootFaults::transient(e.error()))
            throw;
        _segment_faults.lost(path.string(), e.error());
        // Remembered per quality until its next successful write. As this is a set, three losses
        // in a row still lead to one discontinuity mark, on the first segment written after them.
        _after_gap.insert(quality);
        return;
    }
    _segment_faults.written();

    auto written = announce(bundle, quality, chunk, segtime_ms, root, relative);
    // The playlists mark where segments are missing.
    if (_after_gap.erase(quality) != 0)
        written->_is_discontinuity = true;
    if (bundle->_cut && bundle->_cue)
        lg::log(log_filehlssaver, lg::NOTICE, "FileHlsSaver got cue size: ", bundle->_cue->raw_cue().second);
    pass_command(written);

    std::filesystem::path const mapdir = fragmap / quality;
    std::ostringstream line;
    // Fields are separated by single spaces: time, duration, segment path, IV number, key URI. An
    // IV of "0x1A" appears as 26.
    line << static_cast<uint64_t>(segtime_ms) << ' ' << bundle->_duration_ms << ' ' << path.string() << ' '
         << iv_sequence(chunk._iv) << ' ' << chunk._keyuri << '\n';
    try {
        util::create_path(mapdir, _uid, _gid);
        util::append_fragments_map(mapdir, digits + ".map", line.str(), _uid, _gid);
        _map_faults.written();
    } catch (utility::OSError const& e) {
        if (!DocrootFaults::transient(e.error()))
            throw;
        _map_faults.lost((mapdir / "fragments.map").string(), e.error());
    }

    std::filesystem::path const link = root / quality / "current.ts";
    std::string const tmp_link = link.string() + ".tmp";
    // A link's text is read from its own directory: a path below a relative root
    // would lead nowhere.
    std::string const target = std::filesystem::absolute(path).string();
    ::unlink(tmp_link.c_str());
    // symlink cannot replace an existing name, so the link is made under a temporary name and
    // renamed over the old one. Readers find either the previous segment or the new one, with no
    // moment without a link.
    if (::symlink(target.c_str(), tmp_link.c_str()) == 0)
        std::rename(tmp_link.c_str(), link.c_str());
    lg::log(log_filehlssaver, lg::VERBOSE, "updated:", (mapdir / "fragments.map").string());
}

// Writes the file, then corrects the owner of its parent folder if that differs from the
// configured one.
void FileHlsSaver::saveall(std::filesystem::path const& path, std::vector<uint8_t> const& bytes) {
    lg::log(log_filehlssaver, lg::NOTICE, "saveall: ", path, " uid=", _uid, " gid=", _gid);
    auto const started = std::chrono::steady_clock::now();
    rendition::write_segment_file(path, bytes.data(), bytes.size(), _uid, _gid, _no_cache);
    std::string const parent = path.parent_path().string();
    try {
        utility::utils::system::Stat const st(parent);
        if (st.uid() != _uid || st.gid() != _gid)
            util::try_chown(parent, _uid, _gid);
    } catch (utility::OSError const& e) {
        // A docroot removed under the job took the folder and its segment: the next
        // bundle says so and the playlists leave the segment out.
        if (e.error() != ENOENT) {
            ::unlink(path.c_str());
            // The caller treats this exception as a segment not written, so the file must not stay
            // behind.
            throw;
        }
    }
    std::chrono::duration<double, std::milli> const spent = std::chrono::steady_clock::now() - started;
    lg::log(log_filehlssaver, lg::INFO, "saved:", path, " [", spent.count(), "ms]");
}

// Builds the message from the bundle and chunk without touching the disk; save_chunk may still set
// the discontinuity flag on the result.
boost::intrusive_ptr<command::SegmentWritten> FileHlsSaver::announce(
    command::HlsBundle const* bundle, std::string const& quality, command::HlsBundle::Chunk const& chunk,
    int64_t segtime_ms, std::filesystem::path const& root, std::filesystem::path const& relative) const {
    boost::intrusive_ptr<command::SegmentWritten> w(new command::SegmentWritten);
    w->_segtime_ms = segtime_ms;
    w->_segdur_ms = static_cast<int64_t>(bundle->_duration_ms);
    w->_keyuri = chunk._keyuri;
    w->_iv = chunk._iv;
    w->_stream_id = quality;
    // A chunk without video names its channel through the first stream it has.
    for (command::StreamInfo const* s : {static_cast<command::StreamInfo const*>(chunk._video.get()),
                                         static_cast<command::StreamInfo const*>(chunk._audio.get()),
                                         static_cast<command::StreamInfo const*>(chunk._sub.get()),
                                         static_cast<command::StreamInfo const*>(chunk._data.get())})
        if (s) {
            // Video comes first, then audio, subtitles and data: a chunk with audio and data takes
            // the audio channel.
            w->_channel = s->channel();
            break;
        }
    w->_video = chunk._video;
    w->_audio = chunk._audio;
    w->_sub = chunk._sub;
    w->_data = chunk._data;
    w->_root = root;
    // The quality folder is not part of this path: the file lies at _root / _stream_id /
    // _filename.
    w->_filename = relative;
    w->_attributes = bundle->_attributes;
    w->_is_discontinuity = bundle->_is_discontinuity;
    w->_stream_inf = true;
    // The cue and the out-of-network flag travel only with a cut, while _in_cue below is set on
    // every segment.
    if (bundle->_cut) {
        w->_cut = true;
        w->_out_of_network = bundle->_out_of_network;
        w->_cue = bundle->_cue;
    }
    w->_in_cue = bundle->_in_cue;
    w->_elapsed = bundle->_elapsed;
    return w;
}

void FileHlsSaver::handler(command::TimeSync const* ts) {
    lg::log(log_filehlssaver, lg::NOTICE, *ts);
    pass_command(ts);
}

// The next filter receives a StopAll in place of the Stop.
void FileHlsSaver::handler(command::Stop const*) {
    pass_command(new command::StopAll);
}

// A bundle already being saved keeps its copied root; the next one uses the new value.
void FileHlsSaver::setroot(std::string const& value) {
    {
        std::lock_guard lock(_paths_mx);
        _rootpath = value;
    }
    lg::log(log_filehlssaver, lg::NOTICE, "set docroot => ", value);
    rendition::keep_root(name(), "docroot", value);
}

void FileHlsSaver::setfragmappath(std::string const& value) {
    {
        std::lock_guard lock(_paths_mx);
        _fragmappath = value;
    }
    rendition::keep_root(name(), "fragmap", value);
}

void FileHlsSaver::queue_root_change(std::string const& value, void (FileHlsSaver::*setter)(std::string const&)) {
    schedule([this, setter, value] { (this->*setter)(value); });
}

// Answers GET requests with exactly three path elements, the last being "docroot" or "fragmap";
// everything else goes to the base class.
void FileHlsSaver::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (server->method() != utility::http::METHOD_GET || server->path_size() != 3)
        return Filter::on_http(server);
    std::string const& command = server->path_element(2);
    bool const docroot = command == "docroot";
    if (!docroot && command != "fragmap")
        return Filter::on_http(server);

    std::string current;
    {
        std::lock_guard lock(_paths_mx);
        current = (docroot ? _rootpath : _fragmappath).string();
    }
    if (docroot)
        lg::log(log_filehlssaver, lg::NOTICE, "get docroot => ", current);
    // The callback may outlive this filter. A weak pointer does not keep it alive, and a value
    // arriving after its end is dropped.
    boost::weak_ptr<FileHlsSaver> const weak = self<FileHlsSaver>();
    rendition::answer_docroot(server, current, {_uid, _gid}, [weak, docroot](std::string const& value) {
        if (auto const saver = weak.lock())
            saver->queue_root_change(value, docroot ? &FileHlsSaver::setroot : &FileHlsSaver::setfragmappath);
    });
}

}  // namespace zq::korvalis::tessaline
