// The owner and group given to the files and directories a writer creates, read from a "user" setting.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace zq::korvalis::tessaline::util {

// Owner and group given to the files and directories a writer creates.
struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// Reads a "user" setting: a user name, optionally followed by ":" and a group name;
// without a group the user's primary group. Without a setting, the process's own real
// user and group. Unknown names throw std::runtime_error "Cannot find user '<name>'"
// or "Cannot find group '<name>'".
FileOwner lookup_owner(std::optional<std::string> const& spec);

}  // namespace zq::korvalis::tessaline::util
