// What the audio and subtitle rendition writers share: segment times, IVs, counters and the "docroot" command.
#include "tessaline/rendition.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "tessaline/fautils.hpp"
#include "tessaline/fdguard.hpp"
#include "tessaline/moduleconfig.hpp"
#include "utility/except.hpp"
#include "utility/http/server.hpp"

namespace zq::korvalis::tessaline::rendition {

namespace {

// A root set over HTTP must name one place plainly: an absolute path without "." or
// ".." elements, repeated slashes or NUL bytes.
bool acceptable_root(std::string const& value) {
    if (value.empty() || value.front() != '/' || value.find('\0') != std::string::npos)
        return false;
    return std::filesystem::path(value).lexically_normal().string() == value;
}

void answer_text(boost::shared_ptr<utility::http::Server> const& server, int status, std::string const& reason,
                 std::string const& body) {
    utility::http::Response r;
    r.setStatus(status, reason);
    r.setHeader("Content-Type", "text/plain");
    r.send(body.data(), body.size());
    server->send_response(&r);
}

}  // namespace

int64_t whole_ms(boost::rational<long> const& seconds) {
    // 128 bits: a fine time base times 1000 may not fit in 64.
    return static_cast<int64_t>(static_cast<__int128>(seconds.numerator()) * 1000 / seconds.denominator());
}

std::string counter_iv(int32_t counter) {
    std::array<uint8_t, 16> iv{};
    auto const n = static_cast<uint32_t>(counter);
    for (int i = 0; i < 4; ++i)
        iv[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return "0x" + util::toHex(iv.data(), static_cast<int>(iv.size()));
}

int32_t take_counter(int32_t& counter, bool save, std::string const& module) {
    int32_t const taken = counter++;
    if (save) {
        flowassembler::ModuleConfig config(module);
        config._ptree->put("segment_count", counter);
        config.save();
    }
    return taken;
}

int create_exclusive(std::filesystem::path const& path, mode_t mode, uid_t uid, gid_t gid) {
    auto const open = [&] {
        int fd;
        do
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        return fd;
    };
    int fd = open();
    for (int attempt = 0; attempt < 5 && fd < 0 && errno == ENOENT; ++attempt) {
        util::create_path(path.parent_path(), uid, gid);
        fd = open();
    }
    return fd;
}

void write_segment_file(std::filesystem::path const& path, void const* data, size_t size, uid_t uid, gid_t gid,
                        bool no_cache) {
    util::FdGuard fd(create_exclusive(path, 0664, uid, gid));
    if (fd.get() < 0)
        throw utility::OSError(errno, "opening " + path.string());
    if (int const err = util::write_all(fd.get(), data, size); err != 0)
        throw utility::OSError(err, "writing to " + path.string());
    // Through the descriptor: a docroot removed under the job takes the path away, not
    // the file being written.
    util::try_chown(fd.get(), path.string(), uid, gid);
    if (no_cache) {
        ::fdatasync(fd.get());
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    }
    if (fd.close() != 0)
        throw utility::OSError(errno, "closing " + path.string());
}

bool is_docroot_request(utility::http::Server& server) {
    return server.method() == utility::http::METHOD_GET && server.path_size() == 3 &&
           server.path_element(2) == "docroot";
}

void answer_docroot(boost::shared_ptr<utility::http::Server> const& server, std::string const& current,
                    std::function<void(std::string const&)> const& change, std::string const& arg) {
    if (auto value = server->arg(arg)) {
        if (!acceptable_root(*value))
            return answer_text(server, 400, "Bad Request", "");
        change(*value);
    }
    answer_text(server, 200, "OK", current);
}

void keep_root(std::string const& module, std::string const& key, std::string const& root) {
    flowassembler::ModuleConfig config(module);
    config._ptree->put(key, root);
    config.save();
}

}  // namespace zq::korvalis::tessaline::rendition
