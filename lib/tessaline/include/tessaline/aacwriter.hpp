// AACWriter: writes an audio-only HLS rendition as ADTS files, each starting with an ID3 timestamp tag.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessaline/command/gopslice.hpp"
#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/docrootfaults.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/missingstreams.hpp"
#include "tessaline/rational.hpp"

namespace zq::korvalis::tessaline {

// Writes an audio-only HLS rendition: the packets of one audio stream, gathered from
// whole GOP slices until they last the segment length, become one file of ADTS-framed
// AAC that starts with the ID3 tag carrying the segment's MPEG-2 timestamp. Audio is
// copied, not re-encoded. Every file is announced by a SegmentWritten. A full,
// read-only or failing disk costs the segments it refuses, not the job. When the job's
// sources have ended, the slices still held become the last, shorter segment; a job
// stopped by a signal or a command leaves them, as the playlists stay open then. A
// stream name that no slice holds is told at most once a second, and fails the job at
// its end.
class AACWriter : public Filter, public Handler<command::StartAll>, public Handler<command::GopSlice> {
public:
    AACWriter(std::string id, std::string root, uid_t uid, gid_t gid, std::string streamname, int segment_size,
              int segment_count, bool save_sequence, bool alt, bool nocache = false);
    ~AACWriter() override;

    void setAttributes(std::string const& attributes) { _attributes = attributes; }
    // On the filter's thread: the next segment goes below the new root.
    void setroot(std::string const& root);

    using Filter::handler;
    void handler(command::StartAll const* s) override;
    void handler(command::GopSlice const* s) override;
    void handler(command::StopAll const* s) override;
    // GET .../docroot answers the root in force; with "set" the root changes on the
    // filter's thread and the configuration's "root" takes the value at once.
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;

private:
    using OutputPtr = std::unique_ptr<AVFormatContext, ffmpeg::Deleter<ffmpeg::free_avformatcontext>>;

    // Takes the first audio stream of the name that the slice holds; tells its absence.
    void find_stream(command::GopSlice const& s);
    // Writes and announces the slices held as one segment, and lets them go.
    void save();
    void save_segment();
    // False when the segment had no packet of the stream or could not be started.
    bool write_segment(std::filesystem::path const& path);
    // Drops the segment being written: its file is closed and, when it made it, removed.
    void abandon(std::filesystem::path const& path);
    bool takes(command::MediaPacket const& p) const { return _stream && p.stream().get() == _stream.get(); }
    OutputPtr open_output(std::filesystem::path const& path, command::MediaPacket const& first);
    void add_stream(AVFormatContext* ofmt) const;
    void create_file(std::filesystem::path const& path);
    void write_packet(AVFormatContext* ofmt, command::MediaPacket const& p);
    void finish(OutputPtr ofmt, std::filesystem::path const& path);
    void announce(int64_t segtime_ms, std::filesystem::path const& root, std::filesystem::path const& relative,
                  int32_t counter);
    std::filesystem::path root() const;

    // The output context's write function: every byte goes to the segment file.
    static int write_file(void* opaque, uint8_t* buf, int size);

    // Made once over its own buffer and reused for every segment.
    std::unique_ptr<AVIOContext, ffmpeg::Deleter<ffmpeg::free_aviocontext>> _io;
    std::string _id;
    // Written by setroot on the filter's thread, read by on_http on the event-loop
    // thread: guarded by _root_mx.
    std::filesystem::path _root;
    mutable std::mutex _root_mx;
    uid_t _uid;
    gid_t _gid;
    std::string _streamname;
    boost::intrusive_ptr<command::AudioStreamInfo const> _stream;
    int _segment_size;
    boost::rational<long> _current_length{0};
    std::vector<boost::intrusive_ptr<command::GopSlice const>> _slices;
    bool _nocache;
    int _fd = -1;
    // The segment's file is made and not yet complete: a failure removes it.
    bool _file_made = false;
    // The error number of the segment's first failed write; 0 while none failed.
    int _write_error = 0;
    int32_t _segment_count;
    bool _save_sequence;
    std::string _attributes;
    bool _alt;
    ffmpeg::PacketPtr _pkt;
    // The segments a full, read-only or failing disk refused; the next one written
    // follows lost ones.
    DocrootFaults _faults;
    bool _after_gap = false;
    details::MissingStreams _missing;
    bool _end_reported = false;
};

}  // namespace zq::korvalis::tessaline
