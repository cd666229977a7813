// Reading a filter's option texts: present or absent values, rationals and numbers.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "tessaline/rational.hpp"

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline {

using options_map = std::unordered_map<std::string, std::string>;

namespace details {

// The text stored under key (also when empty), or nothing when the key is absent.
std::optional<std::string> get_option(options_map const& opts, std::string const& key);

// "N/D", "N:D" or "N" (N/1); no text, or a separator with nothing after it, is 0/1. A
// zero denominator throws boost::bad_rational, a part without a leading integer
// std::invalid_argument.
boost::rational<int> parse_fraction(std::optional<std::string> const& text);

}  // namespace details

// The picture a VideoFilters module produces from its options and its source: size,
// pixel shape, crop, rate, format and the extra filters, written as one libavfilter
// graph line. The size is computed once; later sources only move the pixel shape, so the
// output keeps its size and shows the new source's display aspect.
class FilterParams {
public:
    // Throws std::invalid_argument for an unreadable number, an unknown colorspace or
    // "sar" and "dar" given beside both "width" and "height", and boost::bad_rational for
    // a division by zero.
    FilterParams(command::VideoStreamInfo const* si, options_map const& opts);

    void recompute(command::VideoStreamInfo const* si);
    std::string get_filter_line() const;

    boost::rational<int> sar{1, 1};
    boost::rational<int> fps{0, 1};
    int width = 0;
    int height = 0;
    int crop_top = 0;
    int crop_bottom = 0;
    int crop_left = 0;
    int crop_right = 0;
    std::string scale_algorithm;
    int is_input_interlaced = -1;
    AVPixelFormat fmt = AV_PIX_FMT_YUV420P;
    std::string deinterlace;
    std::string other_filters;

private:
    boost::intrusive_ptr<command::VideoStreamInfo const> _src_stream;
};

}  // namespace zq::korvalis::tessaline
