// The directory an operator may open files from by HTTP command, refusing any path that leads outside it.
#include "tessaline/plugdir.hpp"

#include <algorithm>
#include <regex>
#include <system_error>

namespace zq::korvalis::tessaline {

std::optional<std::filesystem::path> PlugDir::resolve(std::string const& name) const {
    static std::regex const scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
    std::filesystem::path const given(name);
    if (name.empty() || std::regex_search(name, scheme) ||
        std::any_of(given.begin(), given.end(), [](auto const& part) { return part == ".."; }))
        return std::nullopt;
    std::error_code ec;
    auto root = std::filesystem::weakly_canonical(_dir, ec);
    if (ec)
        return std::nullopt;
    if (!root.has_filename())
        root = root.parent_path();
    auto const path = std::filesystem::weakly_canonical(root / given, ec);
    if (ec)
        return std::nullopt;
    auto const [stop, at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    // Inside means below the root: the root's parts all matched and something follows.
    if (stop != root.end() || at == path.end())
        return std::nullopt;
    return path;
}

std::string PlugDir::refusal_without_dir() {
    return "no \"plug_dir\" is configured: this module opens no file by command\n";
}

std::string PlugDir::refusal_of(std::string const& name) const {
    return "\"" + name + "\" is no file below the \"plug_dir\" " + _dir.string() +
           " (a URL, \"..\" and links leading out of it are refused)\n";
}

}  // namespace zq::korvalis::tessaline
