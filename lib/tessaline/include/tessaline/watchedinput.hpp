// A live transport-stream input read through FFmpeg's protocols, its bytes watched for changed programme maps.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/tsprogramwatch.hpp"

extern "C" {
#include <libavformat/avio.h>
}

namespace zq::korvalis::tessaline {

// A live input opened with FFmpeg's protocols and read by format contexts through a
// reading of its own, which watches the bytes for a changed programme map. Where a map
// changes, the reading ends (its format context sees the end of the input) and the next
// reading starts with the new map, so that a new format context describes the streams
// anew, from the bytes that follow, without losing any.
class WatchedInput {
public:
    // Whether the URL names a live byte stream that may carry a transport stream: UDP,
    // SRT, RIST or TCP.
    static bool watches(std::string const& url);

    // Opens the URL for reading; options the protocol takes are removed from options.
    // On failure the FFmpeg result is returned and out is left empty.
    static int open(std::unique_ptr<WatchedInput>& out, std::string const& url, AVIOInterruptCB const& interrupt,
                    AVDictionary** options, std::unordered_set<int32_t> programmes);

    WatchedInput(WatchedInput const&) = delete;
    WatchedInput& operator=(WatchedInput const&) = delete;
    ~WatchedInput();

    using Clock = std::chrono::steady_clock;

    // A new reading, for a new format context, which does not own it; the previous
    // reading goes. After a change it starts with the new programme map. Bounded, it ends
    // (as a call FFmpeg's interrupt callback breaks) once it has handed on bytes for that
    // long: bytes that keep coming never keep a probe going; what it had not handed on
    // goes to the next reading.
    AVIOContext* reading(std::optional<Clock::duration> bound = std::nullopt);
    // The reading's bound is lifted: its format context found what it looked for.
    void unbound() { _bound.reset(); }
    // Whether the reading ended at its bound.
    bool cut() const { return _cut; }
    // The reading ended at a changed programme map: what changed.
    std::optional<std::string> change() const;
    // The stream type the latest programme map gives the PID.
    std::optional<uint8_t> stream_type(int pid) const;
    // Ends the reading as a change of the map would, for why: the next reading starts
    // with the latest programme association and maps.
    void read_anew(std::string const& why);
    // The latest maps' PIDs and stream types whose packets came since the reading began.
    std::vector<std::pair<uint16_t, uint8_t>> listed_and_carried() const;

private:
    WatchedInput(AVIOContext* inner, std::unordered_set<int32_t> programmes);

    static int read(void* opaque, uint8_t* buf, int size);
    int bounded_read(uint8_t* buf, int size);
    int read(uint8_t* buf, int size);

    std::unique_ptr<AVIOContext, ffmpeg::Deleter<ffmpeg::free_aviocontext>> _reading;
    AVIOContext* _inner;
    TsProgramWatch _watch;
    // Read from the protocol: bytes watched and not yet handed on, then bytes not yet
    // watched; before the first of them the restart packets of a change.
    std::string _watched;
    std::string _unwatched;
    std::string _restart;
    bool _at_change = false;
    std::optional<std::string> _change;
    std::optional<Clock::duration> _bound;
    // When the bounded reading first handed on bytes.
    std::optional<Clock::time_point> _first_bytes;
    bool _cut = false;
};

}  // namespace zq::korvalis::tessaline
