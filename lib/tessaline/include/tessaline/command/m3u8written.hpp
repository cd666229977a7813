// The messages that tell a master or a media playlist was renamed into place.
#pragma once

#include <filesystem>
#include <string>

#include "tessaline/message.hpp"

namespace zq::korvalis::tessaline::command {

// A master playlist was renamed into place: the media root joined with "manifest.m3u8".
class M3U8Written1 : public Message<M3U8Written1, MessageBase> {
public:
    explicit M3U8Written1(std::filesystem::path path) : _path(std::move(path)) {}

    std::filesystem::path _path;
};

// A media playlist was renamed into place: the quality joined with "manifest.m3u8",
// relative to the media root.
class M3U8Written2 : public Message<M3U8Written2, MessageBase> {
public:
    M3U8Written2(std::string quality, std::filesystem::path path)
        : _quality(std::move(quality)), _path(std::move(path)) {}

    std::string _quality;
    std::filesystem::path _path;
};

}  // namespace zq::korvalis::tessaline::command
