// The I/O of an FFmpeg output outside the process, given up when its destination takes no bytes for its stall time.
#include "tessaline/outputio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace zq::korvalis::tessaline::mux {

namespace {

constexpr int buffer_bytes = 32768;
constexpr int url_step_bytes = 4096;

[[noreturn]] void open_failed(int ret) {
    throw OpenError(ret);
}

// The N of "pipe:N"; nothing for any other target.
std::optional<int> pipe_descriptor(std::string const& target) {
    if (!target.starts_with("pipe:"))
        return std::nullopt;
    int fd = -1;
    auto const* end = target.data() + target.size();
    auto const [at, ec] = std::from_chars(target.data() + 5, end, fd);
    if (ec != std::errc() || at != end || fd < 0)
        return std::nullopt;
    return fd;
}

// A wait on the destination, for the watch, while it lives: a flush, an open or a close
// that waits cannot outlast the stall time either.
class Waiting {
public:
    explicit Waiting(WriteWatch& watch) : _watch(watch) { _watch.begin(); }
    ~Waiting() { _watch.end(); }
    Waiting(Waiting const&) = delete;
    Waiting& operator=(Waiting const&) = delete;

private:
    WriteWatch& _watch;
};

}  // namespace

OpenError::OpenError(int code)
    : std::runtime_error("Cannot open avio, err='" + ffmpeg::Error(code).text() + "' [" + std::to_string(code) + "]"),
      _code(code) {}

// The scheme characters FFmpeg's URL lookup takes, as it takes them.
bool is_local_path(std::string const& target) {
    if (target.starts_with("file:"))
        return true;
    size_t const scheme = target.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    return scheme == std::string::npos || target[scheme] != ':';
}

OutputIO::OutputIO(std::string const& target, WriteWatch& watch, Options& options) : _watch(watch) {
    if (auto const fd = pipe_descriptor(target)) {
        _descriptor.emplace(*fd, _watch);
        make_context(buffer_bytes, _descriptor->regular() ? AVIO_SEEKABLE_NORMAL : 0);
    } else if (is_local_path(target)) {
        open_file(target.starts_with("file:") ? target.substr(5) : target);
    } else {
        open_url(target, options);
    }
}

OutputIO::~OutputIO() {
    if (_io) {
        if (!_stalled) {
            Waiting waiting(_watch);
            avio_flush(_io);
        }
        av_freep(&_io->buffer);
        avio_context_free(&_io);
    }
    if (_url) {
        Waiting waiting(_watch);
        avio_closep(&_url);
    }
    if (_owned_fd >= 0)
        ::close(_owned_fd);
}

// Non-blocking, so that a FIFO without a reader fails at once instead of waiting for one.
void OutputIO::open_file(std::string const& path) {
    _owned_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (_owned_fd < 0)
        open_failed(AVERROR(errno));
    _descriptor.emplace(_owned_fd, _watch);
    make_context(buffer_bytes, _descriptor->regular() ? AVIO_SEEKABLE_NORMAL : 0);
}

void OutputIO::open_url(std::string const& url, Options& options) {
    AVIOInterruptCB const callback{&OutputIO::interrupted, this};
    Dictionary left(options);
    int ret;
    {
        Waiting waiting(_watch);
        ret = avio_open2(&_url, url.c_str(), AVIO_FLAG_WRITE, &callback, &left.d);
    }
    if (ret < 0)
        open_failed(ret);
    std::erase_if(options, [&](auto const& option) { return !av_dict_get(left.d, option.first.c_str(), nullptr, 0); });
    // A packet protocol (UDP) takes each of its packets in one write.
    _step = _url->max_packet_size;
    make_context(_step ? _step : buffer_bytes, _url->seekable);
    _io->max_packet_size = _url->max_packet_size;
}

void OutputIO::make_context(int buffer_size, int seekable) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(buffer_size)));
    if (!buffer)
        throw std::bad_alloc();
    _io = avio_alloc_context(buffer, buffer_size, 1, this, nullptr, &OutputIO::write_packet, &OutputIO::seek);
    if (!_io) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    _io->seekable = seekable;
}

int OutputIO::interrupted(void* opaque) {
    auto* self = static_cast<OutputIO*>(opaque);
    if (!self->_stalled && self->_watch.stalled())
        self->_stalled = true;
    return self->_stalled ? 1 : 0;
}

int OutputIO::write_packet(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<OutputIO*>(opaque);
    if (self->_stalled)
        return AVERROR(ETIMEDOUT);
    return self->_descriptor ? self->write_descriptor(buf, size) : self->write_url(buf, size);
}

int OutputIO::write_descriptor(uint8_t const* buf, int size) {
    auto const out = _descriptor->write(reinterpret_cast<char const*>(buf), static_cast<size_t>(size));
    if (out.stalled) {
        _stalled = true;
        return AVERROR(ETIMEDOUT);
    }
    return out.error ? AVERROR(out.error) : size;
}

// Each step goes out whole before the next; the watch restarts at every step.
int OutputIO::write_url(uint8_t const* buf, int size) {
    Waiting waiting(_watch);
    int const step = _step ? size : url_step_bytes;
    for (int at = 0; at < size; at += step) {
        avio_write(_url, buf + at, std::min(step, size - at));
        avio_flush(_url);
        if (_url->error < 0)
            return _stalled ? AVERROR(ETIMEDOUT) : _url->error;
        _watch.progress();
    }
    return size;
}

int64_t OutputIO::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<OutputIO*>(opaque);
    if (self->_url)
        return whence == AVSEEK_SIZE ? avio_size(self->_url) : avio_seek(self->_url, offset, whence & ~AVSEEK_FORCE);
    int const fd = self->_descriptor->fd();
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    off_t const at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

}  // namespace zq::korvalis::tessaline::mux
