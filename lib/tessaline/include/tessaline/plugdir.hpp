// The directory an operator may open files from by HTTP command, refusing any path that leads outside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zq::korvalis::tessaline {

// The directory whose files, and only those, an operator may have a module open by an
// HTTP command (a new picture, a new plug).
class PlugDir {
public:
    explicit PlugDir(std::filesystem::path dir) : _dir(std::move(dir)) {}

    // The canonical path of the file an operator named, relative to the directory or
    // absolute inside it; nothing when the name has a URL scheme, holds "..", or leads
    // outside the directory, also through symbolic links. The file need not exist.
    std::optional<std::filesystem::path> resolve(std::string const& name) const;

    std::filesystem::path const& dir() const { return _dir; }

    // The texts of the refusals of a command that names a file: for a module without a
    // directory ("plug_dir" unset), and for a name resolve() refuses.
    static std::string refusal_without_dir();
    std::string refusal_of(std::string const& name) const;

private:
    std::filesystem::path _dir;
};

}  // namespace zq::korvalis::tessaline
