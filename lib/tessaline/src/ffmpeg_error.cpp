// FFmpeg return codes as errors: their message text and their boost::system category.
#include <array>
#include <string_view>

#include "tessaline/ffmpeg.hpp"

// Turns FFmpeg return codes into text, for the Error type and for a boost::system category alike,
// through the one helper error_text, and prints rationals.
std::ostream& operator<<(std::ostream& os, AVRational const& r) {
    return os << "AVRational(" << r.num << '/' << r.den << ')';
}

namespace zq::korvalis::tessaline::ffmpeg {

namespace {

// av_strerror writes a generic text for a code it does not know, so the result is usable either
// way.
std::string error_text(int code) {
    std::array<char, 64> buf{};
    av_strerror(code, buf.data(), buf.size());
    return buf.data();
}

class ffmpeg_category_class : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "ffmpeg"; }
    std::string message(int ev) const override { return error_text(ev); }
};

}  // namespace

std::string Error::text() const {
    return error_text(_code);
}

std::ostream& operator<<(std::ostream& os, Error const& e) {
    return os << e.text();
}

// One static instance, since boost::system normally tells categories apart by address.
boost::system::error_category& get_category() {
    static ffmpeg_category_class category;
    return category;
}

// Compares names, not addresses, so a second instance with this name would match too.
bool match_category(boost::system::error_category const& cat) {
    return std::string_view(cat.name()) == "ffmpeg";
}

}  // namespace zq::korvalis::tessaline::ffmpeg
