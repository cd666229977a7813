// The options handed to a codec as it opens, and the log lines for those it did not take.
#pragma once

#include <string>

#include "tessaline/ffmpeg.hpp"

namespace utility::logger {
struct category;
}

namespace zq::korvalis::tessaline::details {

// The options handed to a codec when it opens; after opening it holds the options the
// codec did not take.
class CodecDictionary {
public:
    CodecDictionary() = default;
    CodecDictionary(CodecDictionary const&) = delete;
    CodecDictionary& operator=(CodecDictionary const&) = delete;
    ~CodecDictionary() { av_dict_free(&_dict); }

    void set(const std::string& key, const std::string& value);
    bool has(const std::string& key) const;
    AVDictionary** get() { return &_dict; }

    // One INFO line "Can't set option: key=value" per option left.
    void log_left(utility::logger::category const& cat) const;

private:
    AVDictionary* _dict = nullptr;
};

}  // namespace zq::korvalis::tessaline::details
