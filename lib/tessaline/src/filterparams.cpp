// Reading a filter's option texts: present or absent values, rationals and numbers.
#include "tessaline/filterparams.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Turns a video filter's option texts into an output size, pixel shape, format and crop, and
// writes them as a libavfilter line. The constructor works out whichever of width, height, pixel
// shape and picture shape the options leave open, using exact 64-bit fractions. recompute adapts
// the pixel shape to a new source while the output size stays. get_filter_line compares the
// results with the current source and adds only the steps that are needed, so it must be called
// again after recompute. Unusable numbers or names throw std::invalid_argument.
utility::logger::category log_filterparams("videofilters");

// Exact fractions wide enough for products of sizes and ratios.
using Ratio = boost::rational<int64_t>;

// The leading decimal integer of the text: leading blanks are skipped, what follows the
// digits is ignored.
int leading_int(std::string const& text) {
    // "42px" gives 42, while "px" or an empty text throws. The limits are tested as well because
    // long may be wider than int.
    char const* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long const value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw std::invalid_argument("not an integer: \"" + text + "\"");
    return static_cast<int>(value);
}

Ratio wide(boost::rational<int> r) {
    return {r.numerator(), r.denominator()};
}

// Throws std::invalid_argument when the fraction does not fit the 32-bit form.
boost::rational<int> narrow(Ratio r) {
    // The denominator of a boost::rational is kept positive, so it needs no lower limit.
    if (r.numerator() < INT_MIN || r.numerator() > INT_MAX || r.denominator() > INT_MAX) {
        std::ostringstream text;
        text << "ratio out of range: " << r;
        throw std::invalid_argument(text.str());
    }
    return {static_cast<int>(r.numerator()), static_cast<int>(r.denominator())};
}

// Drops the fraction, so 2560/3 gives 853.
int truncated(Ratio r) {
    return static_cast<int>(boost::rational_cast<int64_t>(r));
}

// A source's pixel shape; an unknown one (0/1) counts as square.
Ratio source_aspect(command::VideoStreamInfo const& si) {
    return si.aspect().numerator() == 0 ? Ratio(1) : wide(si.aspect());
}

}  // namespace

namespace details {

std::optional<std::string> get_option(options_map const& opts, std::string const& key) {
    if (auto const it = opts.find(key); it != opts.end())
        return it->second;
    return std::nullopt;
}

// Reads "30000/1001", "16:9" or a plain "25", which becomes 25/1. An absent text or one that ends
// at the separator gives 0/1, which for fps means that the rate is left alone.
boost::rational<int> parse_fraction(std::optional<std::string> const& text) {
    if (!text)
        return {0, 1};
    auto sep = text->find('/');
    if (sep == std::string::npos)
        sep = text->find(':');
    if (sep == std::string::npos)
        return {leading_int(*text), 1};
    if (sep + 1 == text->size())
        return {0, 1};
    return {leading_int(text->substr(0, sep)), leading_int(text->substr(sep + 1))};
}

}  // namespace details

FilterParams::FilterParams(command::VideoStreamInfo const* si, options_map const& opts) : _src_stream(si) {
    auto const option = [&](char const* key) { return details::get_option(opts, key); };
    auto const number = [&](char const* key, int absent) {
        auto const text = option(key);
        return text ? leading_int(*text) : absent;
    };

    fps = details::parse_fraction(option("fps"));
    auto const sar_text = option("sar");
    Ratio const s0 = source_aspect(*si);
    Ratio aspect = !sar_text ? Ratio(1) : *sar_text == "source" ? s0 : wide(details::parse_fraction(sar_text));
    crop_top = number("crop_top", 0);
    crop_bottom = number("crop_bottom", 0);
    crop_left = number("crop_left", 0);
    crop_right = number("crop_right", 0);

    int64_t const w0 = si->width();
    int64_t const h0 = si->height();
    Ratio const source_dar = Ratio(w0, h0) * s0;
    bool const keep_dar = option("keep_dar").has_value();
    auto const dar_text = option("dar");
    Ratio dar;
    // Without keep_dar the picture takes the shape of what the crop leaves: 1920x1080 with 140
    // lines off top and bottom becomes 12/5 instead of 16/9.
    if (!dar_text)
        dar = keep_dar ? source_dar : Ratio(w0 - crop_right - crop_left, h0 - crop_bottom - crop_top) * s0;
    else
        dar = *dar_text == "source" ? source_dar : wide(details::parse_fraction(dar_text));

    width = number("width", 0);
    height = number("height", 0);
    // With no size given the source height stays and the width follows: 720x576 with a pixel shape
    // of 16/15 is a 4/3 picture, so square pixels need a width of 768.
    if (!width && !height) {
        height = static_cast<int>(h0);
        width = truncated(Ratio(height) * dar / aspect);
    } else if (!width) {
        width = truncated(Ratio(height) * dar / aspect);
    } else if (!height) {
        height = truncated(Ratio(width) * aspect / dar);
    } else if (dar_text && sar_text) {
        throw std::invalid_argument(
            "conflicting options sar, dar, width and height in config file, remove one to proceed");
    } else if ((keep_dar || dar_text) && Ratio(width, height) * aspect != dar) {
        // Both sizes are fixed, so the pixel shape gives way: 16/9 on 720x576 needs 64/45.
        aspect = dar * Ratio(height, width);
    } else {
        dar = Ratio(width, height) * aspect;
    }
    // Sizes are rounded down, the height to an even number and the width to an even one or a
    // multiple of 16: 853 becomes 852 or 848.
    width &= option("width16") ? ~15 : ~1;
    height &= ~1;
    sar = narrow(aspect);

    utility::logger::log(log_filterparams, utility::logger::INFO, "old size: ", w0, "x", h0, ", SAR ", s0, ", DAR ",
                         source_dar, "; new size ", width, "x", height, ", SAR ", sar, ", DAR ", dar);

    std::string const colorspace = option("colorspace").value_or("yuv420p");
    fmt = av_get_pix_fmt(colorspace.c_str());
    if (fmt == AV_PIX_FMT_NONE)
        throw std::invalid_argument("unknown colorspace \"" + colorspace + "\"");
    deinterlace = option("deinterlace").value_or("");
    scale_algorithm = option("algorithm").value_or("bicubic");
    other_filters = option("filter").value_or("");
    is_input_interlaced = number("interl", -1);
}

// Keeps the output size and stretches the pixels to hold the new source's picture shape, without
// regard to crop.
void FilterParams::recompute(command::VideoStreamInfo const* si) {
    _src_stream = si;
    sar = narrow(Ratio(si->width(), si->height()) * source_aspect(*si) * Ratio(height, width));
}

std::string FilterParams::get_filter_line() const {
    auto const& src = *_src_stream;
    std::ostringstream line;
    bool const crop = crop_top || crop_bottom || crop_left || crop_right;
    // Crop comes first because its numbers count source pixels.
    if (crop)
        line << "crop=" << static_cast<uint32_t>(src.width() - crop_left - crop_right) << ":"
             << static_cast<uint32_t>(src.height() - crop_top - crop_bottom) << ":" << crop_left << ":" << crop_top
             << ",";
    if (!deinterlace.empty())
        line << deinterlace << ",";
    if (fps.numerator() != 0)
        line << "fps=" << fps << ",";
    // A crop alone also calls for scaling, since the cropped picture no longer has the source size
    // even if the wanted size equals it.
    if (crop || static_cast<uint32_t>(width) != src.width() || static_cast<uint32_t>(height) != src.height())
        line << "scale=" << width << ":" << height << ":flags=" << scale_algorithm << ":interl=" << is_input_interlaced
             << ",";
    if (!other_filters.empty())
        line << other_filters << ",";
    // Written in any case and without a comma, so the line is never empty and ends cleanly.
    line << "setsar=" << sar;
    AVPixFmtDescriptor const* desc = av_pix_fmt_desc_get(fmt);
    // No conversion is written for a hardware format, nor when the source already has the wanted
    // one.
    if (fmt != src.pix_fmt() && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL))
        line << ",format=" << desc->name;
    return line.str();
}

}  // namespace zq::korvalis::tessaline
