// The I/O of an FFmpeg output outside the process, given up when its destination takes no bytes for its stall time.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tessaline/descriptoroutput.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/muxoutput.hpp"
#include "tessaline/writewatch.hpp"

namespace zq::korvalis::tessaline::mux {

// A target that could not be opened, with FFmpeg's error code; its text is "Cannot open
// avio, err='<text>' [<code>]".
class OpenError : public std::runtime_error {
public:
    explicit OpenError(int code);
    int code() const { return _code; }

private:
    int _code;
};

// The I/O context of an FFmpeg output outside the process, for a muxer's pb (set the
// format context's AVFMT_FLAG_CUSTOM_IO). A local file, "file:" and a path, is written
// through a descriptor of its own (a FIFO opens only while it has a reader, never
// waiting for one); "pipe:N" writes descriptor N, which stays open; any other URL goes
// through FFmpeg's protocol for it, in steps of 4 KiB (or of the protocol's packet size),
// each step a sign that the destination still takes bytes. A write, an open or a close
// that waits its watch's stall time without progress gives up, and every later write
// fails at once: the output is dead and must be built anew.
class OutputIO {
public:
    // A URL's protocol takes what it knows of the options (send_buffer_size, pkt_size,
    // ...), as the ffmpeg program hands them; those it took are removed, the rest are the
    // muxer's. Throws OpenError.
    OutputIO(std::string const& target, WriteWatch& watch, Options& options);
    ~OutputIO();
    OutputIO(OutputIO const&) = delete;
    OutputIO& operator=(OutputIO const&) = delete;

    AVIOContext* context() const { return _io; }
    // True once the destination stalled.
    bool stalled() const { return _stalled; }

private:
    static int write_packet(void* opaque, uint8_t* buf, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    static int interrupted(void* opaque);
    void open_file(std::string const& path);
    void open_url(std::string const& url, Options& options);
    void make_context(int buffer_size, int seekable);
    int write_descriptor(uint8_t const* buf, int size);
    int write_url(uint8_t const* buf, int size);

    WriteWatch& _watch;
    int _owned_fd = -1;
    std::optional<DescriptorOutput> _descriptor;
    AVIOContext* _url = nullptr;
    AVIOContext* _io = nullptr;
    int _step = 0;
    bool _stalled = false;
};

// Whether FFmpeg reads the target as a local file: no "scheme:" in front, or "file:".
bool is_local_path(std::string const& target);

}  // namespace zq::korvalis::tessaline::mux
