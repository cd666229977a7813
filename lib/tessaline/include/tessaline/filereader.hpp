// FileReader: reads a file or descriptor on its own thread as blocks of raw bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "tessaline/filter.hpp"
#include "tessaline/rawfile.hpp"

namespace zq::korvalis::tessaline {

// A source of raw byte blocks read from a file or an open descriptor. Reading runs on a
// thread of its own from the job's StartAll on; every read becomes one DumbData of at
// most 8192 bytes, and the end of the input a StopAll.
class FileReader : public Filter, public Handler<command::StartAll> {
public:
    static constexpr size_t chunk_size = 8192;

    // The file must exist: a missing input is an error, never created.
    explicit FileReader(std::string const& filename);
    // Reads a descriptor the caller owns; it is never closed here.
    explicit FileReader(int fd);
    ~FileReader() override;

    using Filter::handler;
    void handler(command::StartAll const* m) override;
    void handler(command::StopAll const* m) override;

private:
    void read_loop();
    // Waits until the input or the wake-up descriptor is readable; false on wake-up.
    bool wait_for_input();
    void finish(MessageBase const* last);

    RawFile _file;
    // Written by the filter's thread, the reader thread and the destructor.
    std::atomic<bool> _stop{false};
    // Signalled by the destructor, so a reader blocked on a quiet input ends.
    int _wake;
    std::thread _thr;
};

}  // namespace zq::korvalis::tessaline
