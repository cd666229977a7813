// M3U8Maker: keeps a live job's media and master playlists on disk over a sliding window of segments.
#pragma once

#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessaline/command/m3u8written.hpp"
#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/docrootfaults.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/storedplaylist.hpp"

namespace zq::korvalis::tessaline {

// Keeps the HLS playlists of a live job on disk: a sliding window of segments per
// quality, one media playlist per quality and a master playlist listing the qualities,
// all with CR LF line ends, written under "tmp.m3u8" and renamed over "manifest.m3u8".
// Optionally deletes segment files a minute after they left the window, and clears
// stale files of an earlier run below each media root once. Segment files removed from
// under the job leave the playlists, and a master playlist removed is written again.
// A restarted job continues the media playlists an earlier run left below a root: their
// segments are taken back into the windows and numbered as before, and the first new
// segment follows them behind an EXT-X-DISCONTINUITY. So does a segment announced as a
// discontinuity (a saver lost the segments before it). A playlist a full, read-only or
// failing disk refuses stays as it was until a later round writes it. In a live job at
// most one segment leaves a window for each segment added, so that EXT-X-MEDIA-SEQUENCE
// grows by one a segment even when the segments' times jump. The master playlist
// lists the audio and subtitle renditions as EXT-X-MEDIA tags and the other qualities as
// variant streams that name the renditions' groups and the codecs of their video and audio.
// A quality whose writer is given another root goes on below it, where the master lists the
// qualities that root holds; its playlist below the old root is ended as it stands.
class M3U8Maker : public Filter, public Handler<command::SegmentWritten> {
public:
    // One segment in a window.
    struct Entry {
        Entry(int64_t mediasequence, command::SegmentWritten const* seg, uint64_t size, bool discontinuity);

        int64_t _mediasequence;
        boost::intrusive_ptr<command::SegmentWritten const> _seg;
        uint64_t _size;
        // The segment does not continue the one before it.
        bool _discontinuity;
    };

    // The segments of one quality's playlist, oldest first.
    struct Window {
        // Removes the oldest entry, counting its discontinuity as one that left.
        boost::intrusive_ptr<command::SegmentWritten const> pop_front();

        std::deque<Entry> _entries;
        // The root the quality's playlist and segments are below.
        std::filesystem::path _root;
        // The number the next segment takes.
        int64_t _next_sequence = 1;
        // Discontinuities that have left the window (EXT-X-DISCONTINUITY-SEQUENCE).
        int64_t _discontinuity_sequence = 0;
        // Segments added since the window last moved on.
        size_t _added = 0;
        // As the quality's newest segment announced them.
        std::string _attributes;
        bool _stream_inf = false;
        // The CODECS of the streams the quality's newest segment carries, and those streams.
        std::string _codecs;
        boost::intrusive_ptr<command::VideoStreamInfo const> _video;
        boost::intrusive_ptr<command::AudioStreamInfo const> _audio;
    };

    // A negative window counts as 0.
    M3U8Maker(int window_ms, bool delete_segments, bool datetime_tag);

    using Filter::handler;
    void handler(command::SegmentWritten const* seg) override;
    // At the end of the presentation (the job's sources have all ended, the job was not
    // told to stop) every playlist is written once more, ending with EXT-X-ENDLIST.
    void handler(command::StopAll const* stop) override;

    // The media playlist of a window, and the quality's bandwidth in bits per second;
    // ended, it says that no segment follows.
    std::string media_playlist(Window const& window, uint64_t& bandwidth, bool ended = false) const;

private:
    void open_root_once(std::filesystem::path const& root);
    void take_back_playlists(std::filesystem::path const& root);
    Window taken_back(std::filesystem::path const& root, std::string const& quality, StoredPlaylist const& stored);
    bool resume(Window& window, command::SegmentWritten const* seg);
    void move_out(Window& window, std::string const& quality, std::filesystem::path const& to);
    void leave_window(Window& window);
    size_t drop_gone(Window& window);
    bool round_is_complete(command::SegmentWritten const* seg) const;
    // A quality of a master playlist.
    struct MasterLine {
        uint64_t bandwidth = 0;
        Window const* window = nullptr;
    };

    // The playlists of every quality and the master, the window ending at seg.
    void write_round(command::SegmentWritten const& seg, bool ended);
    static std::string master_text(std::map<std::string, MasterLine> const& listed);
    void write_master(std::filesystem::path const& root, std::string const& text);
    // Replaces the playlist in dir with text; false when that failed, which leaves the
    // previous one.
    bool write_playlist(std::filesystem::path const& dir, std::string const& text);
    void delete_left_segments(int64_t window_start_ms);

    std::unordered_map<std::string, Window> _timeline;
    // Roots whose playlists have been read back and, with "delete_segments", whose
    // clearing has been started.
    std::unordered_set<std::string> _cleared_roots;
    // Windows read back from an earlier run's playlists, by quality directory, until
    // their quality's first segment of this run.
    std::unordered_map<std::string, Window> _stored_windows;
    int _window_ms;
    bool _delete_segments;
    bool _datetime_tag;
    time_t _cleanup_limit;
    std::vector<boost::intrusive_ptr<command::SegmentWritten const>> _for_delete;
    // The master last written below each root.
    std::map<std::string, std::string> _masters;
    // The playlist writes a full, read-only or failing disk refused.
    DocrootFaults _faults;
    // The latest segment announced, and whether the presentation has ended.
    boost::intrusive_ptr<command::SegmentWritten const> _newest;
    bool _ended = false;
};

}  // namespace zq::korvalis::tessaline
