// The owner and group given to the files and directories a writer creates, read from a "user" setting.
#include "tessaline/fileowner.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace zq::korvalis::tessaline::util {

namespace {

// The buffer size the C library suggests for its reentrant look-ups, when it has one.
size_t lookup_buffer_size(int which) {
    long n = ::sysconf(which);
    return n > 0 ? static_cast<size_t>(n) : 16384;
}

}  // namespace

FileOwner lookup_owner(std::optional<std::string> const& spec) {
    if (!spec)
        return {::getuid(), ::getgid()};
    auto const colon = spec->find(':');
    std::string const user = spec->substr(0, colon);
    std::string const group = colon == std::string::npos ? std::string() : spec->substr(colon + 1);

    passwd pw{};
    passwd* found_user = nullptr;
    std::vector<char> buf(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found_user) != 0 || !found_user)
        throw std::runtime_error("Cannot find user '" + user + "'");
    FileOwner owner{pw.pw_uid, pw.pw_gid};
    if (group.empty())
        return owner;

    ::group gr{};
    ::group* found_group = nullptr;
    std::vector<char> gbuf(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
    if (::getgrnam_r(group.c_str(), &gr, gbuf.data(), gbuf.size(), &found_group) != 0 || !found_group)
        throw std::runtime_error("Cannot find group '" + group + "'");
    owner.gid = gr.gr_gid;
    return owner;
}

}  // namespace zq::korvalis::tessaline::util
