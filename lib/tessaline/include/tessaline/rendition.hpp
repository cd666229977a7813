// What the audio and subtitle rendition writers share: segment times, IVs, counters and the "docroot" command.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "tessaline/rational.hpp"

namespace utility::http {
class Server;
}

// What the audio and subtitle rendition writers share: segment times in whole
// milliseconds, the IV text of a segment counter, the persisted counter, writing a
// file's bytes and the "docroot" command.
namespace zq::korvalis::tessaline::rendition {

// Exact seconds as whole milliseconds, truncated toward zero.
int64_t whole_ms(boost::rational<long> const& seconds);

// "0x" and 32 lower-case hexadecimal digits: twelve zero bytes, then the counter
// as a 32-bit big-endian number.
std::string counter_iv(int32_t counter);

// The counter's value for the segment about to be announced; the counter advances and,
// with save, its next value is stored under "segment_count" in the module's
// configuration and saved before the announcement, so that a job stopped at any moment
// never announces one value twice.
int32_t take_counter(int32_t& counter, bool save, std::string const& module);

// Creates a segment file that must not exist yet, for writing, making its directory
// (given to uid and gid) when it is missing. A media-root clean-up removes empty
// directories while it walks, so one just made can go before the file is in it: it is
// made again, a few times. The descriptor, or -1 with errno set.
int create_exclusive(std::filesystem::path const& path, mode_t mode, uid_t uid, gid_t gid);

// Writes a whole new segment file (mode 0664) as create_exclusive makes it and gives it
// to uid and gid; with no_cache its pages are synced and dropped from the page cache.
// Throws utility::OSError, and a file it could not write whole is removed first.
void write_segment_file(std::filesystem::path const& path, void const* data, size_t size, uid_t uid, gid_t gid,
                        bool no_cache = false);

// True for GET <"module">/<name>/"docroot".
bool is_docroot_request(utility::http::Server& server);

// The most a writer adds below its root: a rendition's folder (a name of up to NAME_MAX),
// the three folder levels of a segment time, and the longest name it writes there (20
// digits and ".aac", "current.aac.tmp", "fragments.map").
inline constexpr size_t room_below_root = 1 + NAME_MAX + 12 + 20 + 8;

// The owner given to what a writer makes below its root.
struct RootOwner {
    uid_t uid;
    gid_t gid;
};

// The arguments that carry a root's new value, the first one given counting: "set", and
// "root", which the reference once named, so that scripts written from it keep working.
inline std::vector<std::string> const root_arguments{"set", "root"};

// Answers a request for a root with the root in force. With one of the arguments named
// args the value is checked first, on a worker: an absolute, normalised path of a folder that can
// be made (given to owner) and written in, with room_below_root to spare. Then, on the
// event loop, a usable value goes to change and the answer is 200 with the old root; any
// other is answered 400 "Bad Request" with the reason, and nothing changes. change may
// run after the filter asked for it is gone: it must hold it weakly.
void answer_docroot(boost::shared_ptr<utility::http::Server> const& server, std::string const& current, RootOwner owner,
                    std::function<void(std::string const&)> const& change,
                    std::vector<std::string> const& args = root_arguments);

// Saves a root changed over HTTP as the module's key in the active configuration, so that
// the next start keeps it.
void keep_root(std::string const& module, std::string const& key, std::string const& root);

}  // namespace zq::korvalis::tessaline::rendition
