// A live transport-stream input read through FFmpeg's protocols, its bytes watched for changed programme maps.
#include "tessaline/watchedinput.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace zq::korvalis::tessaline {

namespace {

// What one reading hands its format context at a time, and what is read from the
// protocol at a time: a datagram, or what a stream has ready.
constexpr int reading_buffer = 32768;
// A UDP datagram over IPv4 carries at most 65507 bytes, so one read takes it whole. What exceeds a
// reading's buffer waits in _watched.
constexpr int protocol_read = 65536;

// Moves up to size bytes from the front of from into buf.
int hand_on(std::string& from, uint8_t* buf, int size) {
    size_t const n = std::min(from.size(), static_cast<size_t>(size));
    std::memcpy(buf, from.data(), n);
    from.erase(0, n);
    return static_cast<int>(n);
}

}  // namespace

bool WatchedInput::watches(std::string const& url) {
    // The scheme must stand at the very start and in lower case.
    for (char const* scheme : {"udp://", "srt://", "rist://", "tcp://"})
        if (url.rfind(scheme, 0) == 0)
            return true;
    return false;
}

int WatchedInput::open(std::unique_ptr<WatchedInput>& out, std::string const& url, AVIOInterruptCB const& interrupt,
                       AVDictionary** options, std::unordered_set<int32_t> programmes) {
    AVIOContext* inner = nullptr;
    // On failure out is left as it was and FFmpeg's negative code is returned.
    if (int rc = avio_open2(&inner, url.c_str(), AVIO_FLAG_READ, &interrupt, options); rc < 0)
        return rc;
    out.reset(new WatchedInput(inner, std::move(programmes)));
    return 0;
}

WatchedInput::WatchedInput(AVIOContext* inner, std::unordered_set<int32_t> programmes)
    : _inner(inner), _watch(std::move(programmes)) {}

WatchedInput::~WatchedInput() {
    // The reading's context holds a pointer to this object, so it goes before the rest.
    _reading.reset();
    avio_closep(&_inner);
}

// Ends the previous reading, whose pointer is then invalid. The protocol stays open, and bytes not
// handed on yet remain for the new reading.
AVIOContext* WatchedInput::reading(std::optional<Clock::duration> bound) {
    _reading.reset();
    _watch.forget_carried();
    _bound = bound;
    _first_bytes.reset();
    _cut = false;
    if (_at_change) {
        // After a change the new reading starts with these packets, ahead of the bytes kept from
        // the protocol.
        _restart = _watch.restart_packets();
        _at_change = false;
        _change.reset();
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(reading_buffer));
    if (!buffer)
        throw std::bad_alloc();
    _reading.reset(avio_alloc_context(buffer, reading_buffer, 0, this, &WatchedInput::read, nullptr, nullptr));
    if (!_reading) {
        // The buffer passes to the context only if that was created.
        av_free(buffer);
        throw std::bad_alloc();
    }
    _reading->seekable = 0;
    return _reading.get();
}

std::optional<std::string> WatchedInput::change() const {
    return _change;
}

std::optional<uint8_t> WatchedInput::stream_type(int pid) const {
    // Transport-stream PIDs have 13 bits, so 0x1fff is the highest.
    if (pid < 0 || pid > 0x1fff)
        return std::nullopt;
    return _watch.stream_type(static_cast<uint16_t>(pid));
}

std::vector<std::pair<uint16_t, uint8_t>> WatchedInput::listed_and_carried() const {
    auto listed = _watch.listed();
    std::erase_if(listed, [&](auto const& s) { return !_watch.carried(s.first); });
    return listed;
}

void WatchedInput::read_anew(std::string const& why) {
    _watch.restart_from_latest_maps();
    // Sets the same state as a change found in the bytes: the current reading ends once its
    // watched bytes are used up, and the next reading() begins anew.
    _at_change = true;
    _change = why;
}

int WatchedInput::read(void* opaque, uint8_t* buf, int size) {
    return static_cast<WatchedInput*>(opaque)->bounded_read(buf, size);
}

int WatchedInput::bounded_read(uint8_t* buf, int size) {
    // The time runs from the first bytes delivered, so waiting for a silent source does not count.
    // It is checked only between reads, and a blocking read can exceed it.
    if (_bound && _first_bytes && Clock::now() - *_first_bytes >= *_bound) {
        _cut = true;
        return AVERROR_EXIT;
    }
    int const n = read(buf, size);
    if (n > 0 && !_first_bytes)
        _first_bytes = Clock::now();
    return n;
}

int WatchedInput::read(uint8_t* buf, int size) {
    if (!_restart.empty())
        return hand_on(_restart, buf, size);
    if (!_watched.empty())
        return hand_on(_watched, buf, size);
    if (_at_change)
        return AVERROR_EOF;
    if (_unwatched.empty()) {
        _unwatched.resize(protocol_read);
        int const n = avio_read_partial(_inner, reinterpret_cast<unsigned char*>(_unwatched.data()), protocol_read);
        // An error is negative and must not become a size; the buffer is left empty, so the next
        // call asks the protocol again.
        _unwatched.resize(static_cast<size_t>(std::max(n, 0)));
        if (n < 0)
            return n;
        if (n == 0)
            return AVERROR(EAGAIN);
    }
    auto const cut = _watch.feed(reinterpret_cast<uint8_t const*>(_unwatched.data()), _unwatched.size());
    // If 1880 bytes were read and the change lies at 1316, this reading gets 1316 and then the end
    // of file. The other 564 stay in _unwatched and are fed to the watch in the next reading.
    size_t const taken = cut.value_or(_unwatched.size());
    if (cut) {
        _at_change = true;
        _change = _watch.change();
    }
    _watched.assign(_unwatched, 0, taken);
    _unwatched.erase(0, taken);
    return hand_on(_watched, buf, size);
}

}  // namespace zq::korvalis::tessaline
