#pragma once

// A small file system for the whole jobs that meet a full or read-only disk: a tmpfs
// mounted on a folder of the test (which needs root), filled up or remounted at will.

#include <sys/mount.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "job_helpers.hpp"

namespace job_test {

// A small tmpfs mounted on a folder of the test, unmounted when it goes (lazily, should a
// job still hold a file there).
class SmallDisk {
public:
    // Nothing when this process may not mount (not root, or in a container that refuses).
    static std::optional<SmallDisk> mount(fs::path const& dir, std::string const& size, bool read_only = false) {
        fs::create_directories(dir);
        std::string const options = "size=" + size + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0)
            return std::nullopt;
        return std::optional<SmallDisk>(std::in_place, dir);
    }

    explicit SmallDisk(fs::path dir) : _dir(std::move(dir)) {}
    SmallDisk(SmallDisk&& other) noexcept : _dir(std::exchange(other._dir, {})) {}
    SmallDisk(SmallDisk const&) = delete;
    SmallDisk& operator=(SmallDisk const&) = delete;
    ~SmallDisk() {
        if (!_dir.empty())
            ::umount2(_dir.c_str(), MNT_DETACH);
    }

    // Remounts read-only or writable; a file the job has open for writing makes the kernel
    // refuse a read-only remount for a moment, so it is tried until the deadline.
    bool remount(bool read_only) const {
        return wait_for([&] {
                   return ::mount(nullptr, _dir.c_str(), nullptr, MS_REMOUNT | (read_only ? MS_RDONLY : 0), nullptr) ==
                              0 ||
                          errno != EBUSY;
               }) &&
               is_read_only() == read_only;
    }

    bool is_read_only() const {
        return output_of("findmnt -n -o OPTIONS --target '" + _dir.string() + "'").starts_with("ro");
    }

    // Fills what is left with one file; removing it gives the space back.
    fs::path fill() const {
        fs::path const filler = _dir / "filler";
        std::ofstream out(filler, std::ios::binary);
        std::string const block(1 << 16, 'f');
        while (out.write(block.data(), block.size()))
            ;
        return filler;
    }

private:
    fs::path _dir;
};

}  // namespace job_test
