// AACWriter: writes an audio-only HLS rendition as ADTS files, each starting with an ID3 timestamp tag.
#include "tessaline/aacwriter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include "tessaline/docrootfaults.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/moduleconfig.hpp"
#include "tessaline/muxoutput.hpp"
#include "tessaline/rendition.hpp"
#include "tessaline/segmentname.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/system.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Gathers audio slices until their summed duration reaches the segment size, then writes the
// packets it takes from them through FFmpeg's ADTS muxer into one file under the document root,
// and passes a SegmentWritten command on. The muxer's output comes back through write_file, which
// puts it into the descriptor held in _fd. One I/O context and one packet serve every segment, so
// each new file resets their error state. A write error is remembered and raised when the segment
// is finished; a transient one costs that segment and marks the next announced one as a
// discontinuity, any other leaves as an exception.
lg::category log_aacwriter("aacwriter");

constexpr int io_buffer_size = 64 * 1024;

// The ID3v2.4 tag that packed audio starts with: one private frame whose owner names
// the MPEG-2 timestamp of the first sample, in 90 kHz units, in the low 33 bits of its
// eight bytes.
using TimestampTag = std::array<uint8_t, 73>;

// The sizes depend on each other: 20 header bytes, 45 of owner with its zero byte and 8 of
// timestamp make 73. The header's 53 is the frame body, 45 + 8, and its 63 adds the ten-byte frame
// header. A change to the owner text has to change all of them and the offset 65 below.
TimestampTag timestamp_tag(int64_t ts90k) {
    static constexpr uint8_t header[] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 63, 'P', 'R', 'I', 'V', 0, 0, 0, 53, 0, 0};
    static constexpr char owner[] = "com.apple.streaming.transportStreamTimestamp";
    TimestampTag tag{};
    std::memcpy(tag.data(), header, sizeof header);
    std::memcpy(tag.data() + sizeof header, owner, sizeof owner);  // with its zero byte
    // Keeps the low 33 bits, so the value wraps as MPEG-2 timestamps do: -1 becomes 8589934591.
    uint64_t const ts = static_cast<uint64_t>(ts90k) & ((uint64_t{1} << 33) - 1);
    // Most significant byte first: 90000, one second, ends in the bytes 01 5F 90.
    for (int i = 0; i < 8; ++i)
        tag[65 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
    return tag;
}

}  // namespace

AACWriter::AACWriter(std::string id, std::string root, uid_t uid, gid_t gid, std::string streamname, int segment_size,
                     int segment_count, bool save_sequence, bool alt, bool nocache)
    : _id(std::move(id)),
      _root(std::move(root)),
      _uid(uid),
      _gid(gid),
      _streamname(std::move(streamname)),
      _segment_size(segment_size),
      _nocache(nocache),
      _segment_count(segment_count),
      _save_sequence(save_sequence),
      _alt(alt),
      _pkt(av_packet_alloc()),
      _faults(log_aacwriter, "segment", "segments"),
      _missing(log_aacwriter) {
    // Being a function-local static, this is constructed once, however many writers are made.
    static ffmpeg::Init const ffmpeg_init;
    // The buffer must come from FFmpeg's allocator, because the I/O context may free or replace
    // it. There are no read or seek callbacks, so a segment is written strictly front to back.
    auto* buffer = static_cast<uint8_t*>(av_mallocz(io_buffer_size));
    if (buffer)
        _io.reset(avio_alloc_context(buffer, io_buffer_size, 1, this, nullptr, &AACWriter::write_file, nullptr));
    // Without a context the buffer still belongs to this constructor. av_free accepts null, so one
    // branch covers both failed allocations.
    if (!_io) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    if (!_pkt)
        throw std::bad_alloc();
}

// Whoever closes a segment's file sets _fd to -1, so this closes only a descriptor that was left
// open.
AACWriter::~AACWriter() {
    if (_fd >= 0)
        ::close(_fd);
}

// Returns a copy made under the lock, so the caller's path stays whole while setroot replaces the
// member.
std::filesystem::path AACWriter::root() const {
    std::lock_guard lock(_root_mx);
    return _root;
}

void AACWriter::setroot(std::string const& root) {
    std::lock_guard lock(_root_mx);
    _root = root;
}

void AACWriter::handler(command::StartAll const*) {
    // The callback gives the names still awaited: none once the stream is found or the end has
    // been reported.
    _missing.watch(*this, [this] {
        return _stream || _end_reported ? details::MissingStreams::Names{}
                                        : details::MissingStreams::Names{_streamname};
    });
}

void AACWriter::handler(command::GopSlice const* s) {
    if (!_stream)
        find_stream(*s);
    // The slice is kept even when the stream was not found in it. The one that reaches the limit
    // still belongs to the segment: with a size of 6000 and slices of 2500, the third makes 7500
    // and triggers the save.
    _slices.emplace_back(s);
    _current_length += s->_duration;
    if (_current_length >= _segment_size)
        save();
}

// The job's end. When its sources have ended, the presentation has too and keeps its last
// samples; a job told to stop goes on in its next run, whose playlists carry on from the
// last whole segment. Only the first StopAll reports a stream that never came.
void AACWriter::handler(command::StopAll const* stop) {
    // The check for slices is needed because save_segment takes the first one without looking.
    if (stop == job_stop().get() && !flowassembler::job_stopped() && !_slices.empty()) {
        lg::log(log_aacwriter, lg::INFO, "Save final segment");
        save();
    }
    // The flag is set even when the stream was found, and it also silences the callback given to
    // watch.
    if (!std::exchange(_end_reported, true) && !_stream)
        _missing.report_end(name(), {_streamname});
    // Passed on last, so that the final segment's announcement goes out ahead of the stop.
    Filter::handler(stop);
}

// Takes the first packet whose stream is an audio description with the wanted name. Other names
// are gathered in a set, so each is reported once per slice, and only when the whole slice lacks
// the stream.
void AACWriter::find_stream(command::GopSlice const& s) {
    std::set<std::string> held;
    for (auto const& p : s._packets) {
        auto const stream = p->stream();
        // Only an audio description tells the muxer what it carries.
        if (auto const* audio = audio_of(stream.get()); audio && audio->name() == _streamname) {
            _stream = audio;
            return;
        }
        held.insert(stream->name());
    }
    for (auto const& name : held)
        _missing.came(name);
    _missing.not_found(name(), {_streamname}, &held);
}

// The slices and their length are cleared only afterwards, because announce still reads both. A
// dropped segment is cleared too, so its samples do not slip into the next one.
void AACWriter::save() {
    save_segment();
    _slices.clear();
    _current_length = 0;
}

// The first slice gives the segment its time and file name. The root is read once, so the file and
// its announcement agree even if setroot runs in between.
void AACWriter::save_segment() {
    auto const started = std::chrono::steady_clock::now();
    int64_t const segtime_ms = rendition::whole_ms(_slices.front()->_ts);
    std::filesystem::path const root = this->root();
    std::filesystem::path const relative = util::segment_relative_path(segtime_ms, ".aac");
    std::filesystem::path const path = root / _id / relative;
    try {
        // False means that no packet was taken or the muxer refused to start: nothing is announced
        // and no counter is used.
        if (!write_segment(path))
            return;
    } catch (utility::OSError const& e) {
        // Runs before the error is judged, so the partial file goes away whether the job continues
        // or not.
        abandon(path);
        if (!DocrootFaults::transient(e.error()))
            throw;
        _faults.lost(path.string(), e.error());
        _after_gap = true;
        return;
    }
    _faults.written();
    std::chrono::duration<double, std::milli> const spent = std::chrono::steady_clock::now() - started;
    lg::log(log_aacwriter, lg::INFO, "saved:", path, " [", spent.count(), "ms]");
    // The counter is taken only when the file is complete, so a lost segment does not use one up.
    announce(segtime_ms, root, relative, rendition::take_counter(_segment_count, _save_sequence, name()));
}

// The file is created at the first packet taken, whose dts goes into the tag. A segment without
// such a packet therefore leaves no empty file.
bool AACWriter::write_segment(std::filesystem::path const& path) {
    OutputPtr ofmt;
    for (auto const& slice : _slices)
        for (auto const& p : slice->_packets) {
            if (!takes(*p))
                continue;
            if (!ofmt && !(ofmt = open_output(path, *p)))
                return false;
            write_packet(ofmt.get(), *p);
        }
    if (!ofmt)
        return false;
    finish(std::move(ofmt), path);
    return true;
}

// Can be called at any stage, also after write_file has closed the descriptor. Only a file this
// writer created is removed: when creation fails because the name exists, _file_made is false and
// the existing file stays.
void AACWriter::abandon(std::filesystem::path const& path) {
    if (_fd >= 0)
        ::close(std::exchange(_fd, -1));
    if (std::exchange(_file_made, false))
        ::unlink(path.c_str());
}

AACWriter::OutputPtr AACWriter::open_output(std::filesystem::path const& path, command::MediaPacket const& first) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_alloc_output_context2(&raw, nullptr, "adts", nullptr);
    if (ret < 0 || !raw)
        throw std::runtime_error("cannot make an ADTS output: " + ffmpeg::Error(ret).text());
    OutputPtr ofmt(raw);
    // Comes before create_file, so a failed allocation here leaves no file behind.
    add_stream(ofmt.get());
    create_file(path);
    ofmt->pb = _io.get();
    // Marks the I/O context as the caller's, so that FFmpeg does not close it with this output;
    // the next segment needs it again.
    ofmt->flags |= AVFMT_FLAG_CUSTOM_IO;

    // The tag goes ahead of everything the muxer buffers.
    auto tag = timestamp_tag(av_rescale_q(first.dts(), tsconvert::to_av(_stream->tb()), AVRational{1, 90000}));
    // Goes straight to the descriptor, past the I/O buffer. The result can be ignored, since a
    // failure stays in _write_error until finish raises it.
    write_file(this, tag.data(), static_cast<int>(tag.size()));
    if ((ret = avformat_write_header(ofmt.get(), nullptr)) < 0) {
        // Parameters the muxer refuses (an unusable AAC configuration from the input)
        // cost this segment, not the job.
        lg::log(log_aacwriter, lg::ERROR, "cannot start segment ", path, ": ", ffmpeg::Error(ret));
        abandon(path);
        return nullptr;
    }
    return ofmt;
}

void AACWriter::add_stream(AVFormatContext* ofmt) const {
    AVStream* st = avformat_new_stream(ofmt, nullptr);
    if (!st)
        throw std::bad_alloc();
    st->id = 0;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AAC;
    par->sample_rate = static_cast<int>(_stream->freq());
    lg::log(log_aacwriter, lg::DEBUG, "audio_stream->freq()=", _stream->freq());
    av_channel_layout_default(&par->ch_layout, static_cast<int>(_stream->nchan()));
    par->format = _stream->sample_fmt();
    // FFmpeg counts bits per second, hence the factor 8: 16000 becomes 128000.
    par->bit_rate = 8 * static_cast<int64_t>(_stream->bitrate());
    // One tick per sample. The muxer may choose another base when the header is written, so
    // write_packet reads it back from the stream.
    st->time_base = AVRational{1, static_cast<int>(_stream->freq())};
    auto const [extra, size] = _stream->extradata();
    if (size > 0) {
        // FFmpeg frees this together with the stream, so it must come from its allocator, and it
        // expects zeroed padding behind the data.
        par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            throw std::bad_alloc();
        std::memcpy(par->extradata, extra, size);
        par->extradata_size = static_cast<int>(size);
    }
}

void AACWriter::create_file(std::filesystem::path const& path) {
    int const fd = rendition::create_exclusive(path, 0644, _uid, _gid);
    if (fd < 0)
        throw utility::OSError(errno, "creating " + path.string());
    if (_nocache)
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // Set only after the creation succeeded, which is what abandon relies on.
    _fd = fd;
    _file_made = true;
    _write_error = 0;
    // The context keeps a failed write's error and would write nothing more: a new
    // segment starts clean.
    _io->error = 0;
}

void AACWriter::write_packet(AVFormatContext* ofmt, command::MediaPacket const& p) {
    AVPacket* pkt = _pkt.get();
    mux::attach_payload(pkt, p);
    pkt->dts = p.dts();
    pkt->pts = mux::pts_of(p);
    pkt->stream_index = 0;
    // Both timestamps are set in the source's time base and converted together here.
    av_packet_rescale_ts(pkt, tsconvert::to_av(_stream->tb()), ofmt->streams[0]->time_base);
    // A failed disk write is not checked here; it stays in _write_error for finish.
    av_interleaved_write_frame(ofmt, pkt);
    av_packet_unref(pkt);
}

// The order matters: the null packet drains the interleaving queue, the trailer ends the stream
// and the flush empties the I/O buffer into write_file. Only then does _write_error cover the
// whole segment.
void AACWriter::finish(OutputPtr ofmt, std::filesystem::path const& path) {
    av_interleaved_write_frame(ofmt.get(), nullptr);
    av_write_trailer(ofmt.get());
    avio_flush(_io.get());
    ofmt.reset();
    if (_write_error)
        throw utility::OSError(_write_error, "writing to " + path.string());
    // Closing can report a delayed write error. The descriptor is forgotten before the result is
    // tested, so abandon cannot close it twice.
    if (::close(std::exchange(_fd, -1)) != 0)
        throw utility::OSError(errno, "closing " + path.string());
    util::try_chown(path.string(), _uid, _gid);
    // Cleared last: an exception from the steps above leaves it set, and abandon then removes the
    // file.
    _file_made = false;
}

// Must run before save clears the slices. The gap flag is tested first in the discontinuity
// expression so that it is reset each time; behind the slice test, short-circuiting could leave it
// set for another segment.
void AACWriter::announce(int64_t segtime_ms, std::filesystem::path const& root, std::filesystem::path const& relative,
                         int32_t counter) {
    boost::intrusive_ptr<command::SegmentWritten> w(new command::SegmentWritten);
    w->_segtime_ms = segtime_ms;
    w->_segdur_ms = rendition::whole_ms(_current_length);
    w->_stream_id = _id;
    w->_channel = _stream->channel();
    w->_audio = _stream;
    w->_root = root;
    w->_filename = relative;
    // Also where segments before this one were lost.
    w->_is_discontinuity =
        std::exchange(_after_gap, false) ||
        std::any_of(_slices.begin(), _slices.end(), [](auto const& s) { return s->_is_discontinuity; });
    w->_iv = rendition::counter_iv(counter);
    w->_attributes = _attributes;
    w->_stream_inf = !_alt;
    pass_command(w);
}

// FFmpeg calls this with buffered output, and open_output calls it directly for the tag. A
// negative result tells the I/O context that the write failed.
int AACWriter::write_file(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<AACWriter*>(opaque);
    if (size <= 0)
        return 0;
    // The segment is lost at its first failed write: nothing more goes to its file.
    if (self->_write_error)
        return AVERROR(self->_write_error);
    int const err = util::write_all(self->_fd, buf, static_cast<size_t>(size));
    if (err == 0)
        return 0;
    // A full, read-only or failing disk is told once for the segment, when it is dropped.
    if (!DocrootFaults::transient(err))
        lg::log(log_aacwriter, lg::ERROR, "error writing to file: ", utility::utils::system::Errno(err));
    // The path is not known here, so the file is only closed; abandon unlinks it later.
    if (self->_fd >= 0)
        ::close(std::exchange(self->_fd, -1));
    self->_write_error = err;
    return AVERROR(err);
}

void AACWriter::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (!rendition::is_docroot_request(*server))
        return Filter::on_http(server);
    // The callback may outlive the writer, so it holds a weak pointer and does nothing once the
    // writer is gone.
    boost::weak_ptr<AACWriter> const weak = self<AACWriter>();
    rendition::answer_docroot(server, root().string(), {_uid, _gid}, [weak](std::string const& value) {
        auto const writer = weak.lock();
        if (!writer)
            return;
        // The change is scheduled on the writer, and the new root is also saved in the module's
        // configuration. A segment already being written keeps the root it started with.
        writer->schedule([writer = writer.get(), value] { writer->setroot(value); });
        flowassembler::ModuleConfig config(writer->name());
        config._ptree->put("root", value);
        config.save();
    });
}

}  // namespace zq::korvalis::tessaline
