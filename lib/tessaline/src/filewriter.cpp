// FileWriter: writes the bytes of every DumbData, in order and whole, to a file or descriptor.
#include "tessaline/filewriter.hpp"

#include <fcntl.h>

#include "tessaline/jobfailure.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_filewriter("filewriter");

}  // namespace

// Non-blocking, so that a FIFO without a reader fails at once instead of holding the
// job's start.
FileWriter::FileWriter(std::string const& filename)
    : _file(filename, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK), _out(_file.fd(), _watch) {}

FileWriter::FileWriter(int fd) : _file(fd), _out(_file.fd(), _watch) {}

void FileWriter::handler(command::DumbData const* m) {
    if (pausing()) {
        ++_discarded;
        return;
    }
    if (_rest) {
        if (!write(*_rest, _rest_at)) {
            ++_discarded;
            return;
        }
        _rest.reset();
        utility::logger::log(log_filewriter, utility::logger::WARNING, name(), ": ", _file.name(),
                             " written again after a stall; ", _discarded, " blocks discarded meanwhile");
        _discarded_before += _discarded;
        _discarded = 0;
    }
    write(*m, 0);
}

void FileWriter::handler(command::StopAll const* m) {
    uint64_t const all = _discarded_before + _discarded + take_discarded();
    if (all) {
        std::string const why = std::to_string(all) + " blocks discarded while it took no bytes";
        utility::logger::log(log_filewriter, utility::logger::ERROR, name(), ": ", _file.name(), ": ", why);
        JobFailure::record(_file.name() + ": " + why);
    }
    Filter::handler(m);
}

bool FileWriter::write(command::DumbData const& block, size_t from) {
    auto const [data, size] = block.data();
    auto const out = _out.write(data + from, size - from);
    if (out.stalled) {
        stall(block, from + out.written);
        return false;
    }
    if (out.error)
        throw utility::OSError(out.error, "Error writing to " + _file.name());
    return true;
}

// What senders discarded at the full queue of the stalled writer is counted here too.
bool FileWriter::pausing() {
    _discarded += take_discarded();
    if (!_stalled_until)
        return false;
    if (std::chrono::steady_clock::now() < *_stalled_until)
        return true;
    _stalled_until.reset();
    return false;
}

// The block is kept (a reference taken) only here, where its rest must wait.
void FileWriter::stall(command::DumbData const& block, size_t at) {
    if (!_rest)
        utility::logger::log(log_filewriter, utility::logger::WARNING, name(), ": ", _file.name(),
                             " took no bytes for ", _watch.limit_ms(), " ms: its blocks are discarded, tried again in ",
                             _watch.stall_ms(), " ms");
    _rest = &block;
    _rest_at = at;
    _stalled_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_watch.stall_ms());
}

}  // namespace zq::korvalis::tessaline
