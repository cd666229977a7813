// Shared helpers: the wall clock, exact-second timestamps, hex text, file-system helpers, configuration booleans.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/optional.hpp>
#include "tessaline/rational.hpp"

#include "tessaline/command/mediapacket.hpp"

// Shared helpers of the engine: the wall clock, timestamps as exact seconds, hex text,
// file-system helpers and the boolean reader of configuration values.
namespace zq::korvalis::tessaline {

using RationalTs = boost::rational<long>;

// The wall clock in microseconds and in seconds since the Unix epoch.
command::ts_type now_time_us();
double time_now();

// A timestamp counted in a time base as exact seconds in lowest terms (a time base never
// holds a zero denominator: boost::rational refuses to make one).
RationalTs get_ts(command::ts_type ts, command::timebase_type tb);
RationalTs get_dts(command::MediaPacket const* pkt);
RationalTs get_dts(MediaPktPtr const& pkt);
RationalTs get_pts(command::MediaPacket const* pkt);
RationalTs get_pts(MediaPktPtr const& pkt);

namespace util {

// The bytes as lower-case hexadecimal; empty for a null buffer or a size below 1.
std::string toHex(uint8_t* buf, int size);

// True for an output address "pipe:" followed by a path.
bool is_pipe(std::string const& uri);

// Gives an entry this process created to a user and group, without following a
// symbolic link at the end of the path.
void try_chown(std::string const& path, uid_t uid, gid_t gid);
// The same for an entry open as fd, which its path may no longer lead to.
void try_chown(int fd, std::string const& path, uid_t uid, gid_t gid);

// Creates a directory and its missing parents; what it creates is given to the user
// and group. Existing entries keep their owner and symbolic links are never followed.
void create_path(std::filesystem::path const& path, uid_t uid, gid_t gid);

// Makes the directory as create_path does, then creates, writes and removes a small file
// in it: what a writer of files there needs. The longest path that writer makes below it
// must still fit: room is the most it adds. Throws utility::OSError with the error
// number of the first step that failed (ENOTDIR, ENAMETOOLONG, EACCES, EROFS, ENOSPC...).
void check_writable_folder(std::filesystem::path const& path, uid_t uid, gid_t gid, size_t room);

// Replaces the file at path with content: written to path + ".tmp" (mode 0600), synced,
// then renamed into place. On failure the old file stays and utility::OSError is thrown.
void replace_file(std::string const& path, std::string_view content);

// Writes every byte, repeating interrupted and partial writes; 0 on success, else the
// error number.
int write_all(int fd, void const* data, size_t size);

// The size of the file at path, or nothing when there is none (it or a folder on its
// way is missing); any other failure throws utility::OSError "stat(<path>)".
std::optional<uint64_t> present_file_size(std::filesystem::path const& path);

}  // namespace util

}  // namespace zq::korvalis::tessaline

// Reads "true", "yes", "on", "enabled" (any case) and "1" as true, any other text as
// false and an empty value as no value; handed to boost::property_tree typed reads.
struct BoolTranslator {
    using internal_type = std::string;
    using external_type = bool;

    boost::optional<bool> get_value(internal_type const& value) const;
};
