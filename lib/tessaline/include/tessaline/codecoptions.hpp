// The options handed to avcodec_open2 in a chosen order, with those the codec left listed afterwards.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
}

namespace zq::korvalis::tessaline::details {

// The options handed to avcodec_open2: filled in a chosen order, freed with the owner;
// what the codec did not take stays in it and can be listed afterwards.
class CodecOptions {
public:
    using map_type = std::unordered_map<std::string, std::string>;

    CodecOptions() = default;
    CodecOptions(CodecOptions const&) = delete;
    CodecOptions& operator=(CodecOptions const&) = delete;
    ~CodecOptions() { av_dict_free(&_dict); }

    void set(std::string const& key, std::string const& value) { av_dict_set(&_dict, key.c_str(), value.c_str(), 0); }
    // Each key of order that options holds, with its value, in the order given.
    void set_all(map_type const& options, std::vector<std::string> const& order);

    AVDictionary** get() { return &_dict; }
    // The entries still held, in their order.
    std::vector<std::pair<std::string, std::string>> entries() const;

private:
    AVDictionary* _dict = nullptr;
};

}  // namespace zq::korvalis::tessaline::details
