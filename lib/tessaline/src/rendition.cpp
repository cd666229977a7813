// What the audio and subtitle rendition writers share: segment times, IVs, counters and the "docroot" command.
#include "tessaline/rendition.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "tessaline/docrootlock.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/fdguard.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/moduleconfig.hpp"
#include "utility/async.hpp"
#include "utility/except.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::rendition {

namespace {

namespace lg = utility::logger;

lg::category log_rendition("rendition");

// A root set over HTTP must name one place plainly: an absolute path without "." or
// ".." elements, repeated slashes or NUL bytes.
bool acceptable_root(std::string const& value) {
    if (value.empty() || value.front() != '/' || value.find('\0') != std::string::npos)
        return false;
    return std::filesystem::path(value).lexically_normal().string() == value;
}

// Why the root cannot be used, or nothing when it can.
std::optional<std::string> unusable_root(std::string const& value, RootOwner owner) {
    if (!acceptable_root(value))
        return "not an absolute path without \".\" or \"..\" elements and repeated slashes";
    try {
        util::check_writable_folder(value, owner.uid, owner.gid, room_below_root);
        DocrootLock::take(value, owner.uid, owner.gid);
    } catch (std::exception const& e) {
        return std::string(e.what());
    }
    return std::nullopt;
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
    // What a failure leaves is no segment: it goes, whatever the error.
    try {
        if (int const err = util::write_all(fd.get(), data, size); err != 0)
            throw utility::OSError(err, "writing to " + path.string());
        // Through the descriptor: a docroot removed under the job takes the path away,
        // not the file being written.
        util::try_chown(fd.get(), path.string(), uid, gid);
        if (no_cache) {
            ::fdatasync(fd.get());
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
        }
        if (fd.close() != 0)
            throw utility::OSError(errno, "closing " + path.string());
    } catch (...) {
        fd.close();
        ::unlink(path.c_str());
        throw;
    }
}

bool is_docroot_request(utility::http::Server& server) {
    return server.method() == utility::http::METHOD_GET && server.path_size() == 3 &&
           server.path_element(2) == "docroot";
}

void answer_docroot(boost::shared_ptr<utility::http::Server> const& server, std::string const& current, RootOwner owner,
                    std::function<void(std::string const&)> const& change, std::vector<std::string> const& args) {
    boost::optional<std::string> value;
    for (auto it = args.begin(); !value && it != args.end(); ++it)
        value = server->arg(*it);
    if (!value)
        return http_answer(server, 200, "OK", current);
    // Making folders and writing a file may wait on the disk: on a worker, never on the
    // event loop, which answers once the check is done.
    auto const reason = std::make_shared<std::optional<std::string>>();
    auto const decide = [server, current, change, reason, value = *value] {
        if (*reason) {
            lg::log(log_rendition, lg::WARNING, "refused root ", value, ": ", **reason);
            return http_answer(server, 400, "Bad Request", "cannot use " + value + ": " + **reason + "\n");
        }
        change(value);
        http_answer(server, 200, "OK", current);
    };
    try {
        utility::async::schedule(
            [reason, owner, value = *value] { *reason = unusable_root(value, owner); }, decide,
            [server](std::string const& what) { http_answer(server, 500, "Internal Server Error", what + "\n"); });
    } catch (utility::Async::QueueFull const&) {
        http_answer(server, 503, "Service Unavailable", "too many checks waiting, try again\n");
    }
}

void keep_root(std::string const& module, std::string const& key, std::string const& root) {
    flowassembler::ModuleConfig config(module);
    config._ptree->put(key, root);
    config.save();
}

}  // namespace zq::korvalis::tessaline::rendition
