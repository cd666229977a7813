// FileHlsSaver: writes each quality's chunk of a bundle as an MPEG-TS file and lists it in "fragments.map".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "tessaline/command/hlsbundle.hpp"
#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/timesync.hpp"
#include "tessaline/docrootfaults.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Puts HLS segments on disk: every quality's chunk of a bundle becomes one MPEG-TS file
// below <docroot>/<quality>/, announced by a SegmentWritten, appended to the quality's
// "fragments.map" below the fragmap root and linked as "current.ts". The end of the
// channel ends the job. Operators read and change both roots over HTTP. A docroot
// removed while the job runs is made again by the next segment, with one warning. A
// full, read-only or failing disk costs the segments it refuses (none is left half
// written or announced); the next one written is announced as a discontinuity.
class FileHlsSaver : public Filter,
                     public Handler<command::HlsBundle>,
                     public Handler<command::TimeSync>,
                     public Handler<command::Stop> {
public:
    FileHlsSaver(std::string const& root, std::string const& fragmappath, uid_t uid, gid_t gid, bool is_localtime,
                 bool no_cache);

    // GET .../docroot or .../fragmap answers the root in force; with "set" it also
    // queues the change, once the value is found usable (rendition::answer_docroot).
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    using Filter::handler;
    void handler(command::HlsBundle const* bundle) override;
    void handler(command::TimeSync const* ts) override;
    void handler(command::Stop const* stop) override;

    // Run on the filter's thread; the new value is saved into the module's configuration.
    void setroot(std::string const& value);
    void setfragmappath(std::string const& value);

    // The sequence column of a map line: the IV text as one hexadecimal number (an
    // optional "0x", then digits; the low 32 bits count), 0 without digits.
    static int iv_sequence(std::string const& iv);

private:
    void save_chunk(command::HlsBundle const* bundle, std::string const& quality,
                    command::HlsBundle::Chunk const& chunk, int64_t segtime_ms, std::filesystem::path const& root,
                    std::filesystem::path const& fragmap);
    // What tells a folder from one made again under its name: an inode number is
    // free for the new folder at once, its birth time is not (0 where the file
    // system keeps none).
    struct FolderIdentity {
        uint64_t device, inode;
        int64_t born_s;
        uint32_t born_ns;
        bool operator==(FolderIdentity const&) const = default;
    };
    static std::optional<FolderIdentity> folder_identity(std::filesystem::path const& folder);
    void notice_lost_root(std::filesystem::path const& root);
    void saveall(std::filesystem::path const& path, std::vector<uint8_t> const& bytes);
    boost::intrusive_ptr<command::SegmentWritten> announce(command::HlsBundle const* bundle, std::string const& quality,
                                                           command::HlsBundle::Chunk const& chunk, int64_t segtime_ms,
                                                           std::filesystem::path const& root,
                                                           std::filesystem::path const& relative) const;
    void queue_root_change(std::string const& value, void (FileHlsSaver::*setter)(std::string const&));

    // Changed by the setters on the filter thread, read by on_http on the event-loop
    // thread: both guarded by _paths_mx.
    std::filesystem::path _rootpath;
    std::filesystem::path _fragmappath;
    // The docroot of the last bundle written and the folder it named then (none when
    // missing): another folder or none under the same name means it was removed under
    // the job. Filter thread only.
    std::filesystem::path _written_root;
    std::optional<FolderIdentity> _written_folder;
    uid_t _uid;
    gid_t _gid;
    bool _is_localtime;
    bool _no_cache;
    // Filter thread only: what a full, read-only or failing disk refused, and the
    // qualities whose next segment follows lost ones.
    DocrootFaults _segment_faults;
    DocrootFaults _map_faults;
    std::unordered_set<std::string> _after_gap;
    mutable std::mutex _paths_mx;
};

}  // namespace zq::korvalis::tessaline
