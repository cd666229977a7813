// The HlsBundle message's text form and queue weight.
#include "tessaline/command/hlsbundle.hpp"

namespace zq::korvalis::tessaline::command {

// Prints a bundle's segment time, duration and chunk ids, leaving out the chunks' contents, and
// weighs it for queues as a fixed minimum plus the size of each chunk's binary data.
void HlsBundle::output(std::ostream& os) const {
    os << "HlsBundle(segtime=" << _segtime_ms << "ms, duration=" << _duration_ms << "ms, chunks=[";
    char const* sep = "";
    for (auto const& [id, chunk] : _chunks) {
        os << sep << id;
        sep = ",";
    }
    os << "])";
}

size_t HlsBundle::queue_bytes() const {
    size_t bytes = small_message_bytes;
    for (auto const& [id, chunk] : _chunks)
        bytes += chunk._bindata.size();
    return bytes;
}

}  // namespace zq::korvalis::tessaline::command
