// Reads back a media playlist an earlier run left, so a restarted job continues its numbering.
#include "tessaline/storedplaylist.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "tessaline/attributelist.hpp"
#include "tessaline/segmentname.hpp"
#include "utility/except.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Parses a playlist text line by line into a StoredPlaylist and throws at the first line it cannot
// accept, so a caller gets a whole result or none. Reading a file checks its size and loads it,
// then parse() hands the text to a fresh Reader. The Reader carries tags forward: a duration and a
// discontinuity mark belong to the next segment name, a key to the segments up to the next key
// tag. The number helpers accept a text only when it is used up to its last character, so "12a"
// and "" both yield nothing.
template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A sequence number as the writer's 32-bit counters give it.
std::optional<int64_t> counter(std::string_view text) {
    // -1 and 2147483648 parse as 64-bit numbers and are then refused by the range check.
    auto const value = number<int64_t>(text);
    return value && *value >= 0 && *value <= std::numeric_limits<int32_t>::max() ? value : std::nullopt;
}

// "#EXTINF:<seconds>,<title>"
std::optional<int64_t> duration_ms(std::string_view text) {
    // Without a comma, find gives npos and substr takes the whole text. "6.006,title" becomes
    // 6006.
    auto const seconds = number<double>(text.substr(0, text.find(',')));
    // from_chars also accepts "inf" and "nan", hence the finite check; the upper limit keeps the
    // milliseconds well inside 64 bits.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds >= 1e9)
        return std::nullopt;
    return std::llround(*seconds * 1000);
}

class Reader {
public:
    StoredPlaylist read(std::string const& text) {
        std::istringstream in(text);
        bool header = false;
        for (std::string line; std::getline(in, line);) {
            // Counted before blank lines are skipped, so the number in an error message matches
            // the text.
            ++_line;
            // getline removes only the line feed, so lines with CRLF ends still carry the carriage
            // return.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            if (!header) {
                if (line != "#EXTM3U")
                    fail("not a playlist");
                header = true;
            } else {
                take(line);
            }
        }
        if (!header)
            fail("not a playlist");
        // Each segment name empties _extinf, so a value left here is a duration without its
        // segment.
        if (_extinf)
            fail("the last segment has no name");
        // The result is moved out of the member, so a Reader serves for one text only.
        return std::move(_out);
    }

private:
    [[noreturn]] void fail(std::string const& what) const {
        throw std::runtime_error("line " + std::to_string(_line) + ": " + what);
    }

    void take(std::string const& line) {
        std::string_view const l(line);
        // The numbers given to substr are the lengths of the tags matched. The discontinuity mark
        // is compared as a whole line, since its text also begins the discontinuity sequence tag.
        // Other lines starting with # are passed over.
        if (l.starts_with("#EXT-X-MEDIA-SEQUENCE:"))
            _out._media_sequence = header_counter(l.substr(22));
        else if (l.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE:"))
            _out._discontinuity_sequence = header_counter(l.substr(30));
        else if (l.starts_with("#EXTINF:"))
            take_duration(l.substr(8));
        else if (l == "#EXT-X-DISCONTINUITY")
            _discontinuity = true;
        else if (l.starts_with("#EXT-X-KEY:"))
            take_key(l.substr(11));
        else if (!l.starts_with("#"))
            take_segment(line);
    }

    int64_t header_counter(std::string_view text) const {
        // The sequence numbers describe the start of the list, so they must be known before a
        // segment is stored.
        if (!_out._segments.empty())
            fail("a sequence tag after the first segment");
        auto const value = counter(text);
        if (!value)
            fail("not a sequence number: " + std::string(text));
        return *value;
    }

    void take_duration(std::string_view text) {
        _extinf = duration_ms(text);
        if (!_extinf)
            fail("not a duration: " + std::string(text));
    }

    void take_key(std::string_view text) {
        auto const attrs = AttributeList::parse(text);
        if (!attrs)
            fail("not an attribute list: " + std::string(text));
        auto const value = [&](char const* name) { return attrs->value(name).value_or(""); };
        std::string const method = value("METHOD");
        // Both branches set _keyuri and _iv together, so a key without an IV does not inherit the
        // one before it.
        if (method == "NONE") {
            _keyuri.clear();
            _iv.clear();
        } else if (method == "AES-128" && !value("URI").empty()) {
            _keyuri = value("URI");
            _iv = value("IV");
        } else {
            fail("a key of method \"" + method + "\" without URI");
        }
    }

    void take_segment(std::string const& uri) {
        if (!_extinf)
            fail("segment " + uri + " has no #EXTINF");
        if (!util::stays_below(uri))
            fail("segment name " + uri + " leads out of the quality directory");
        // The file name without its last extension must be a whole number: "1700.ts" gives 1700,
        // while "1700.x.ts" is refused.
        auto const segtime = number<int64_t>(std::filesystem::path(uri).stem().string());
        if (!segtime)
            fail("segment name " + uri + " is not a time");
        _out._segments.push_back({uri, *segtime, *_extinf, _keyuri, _iv, _discontinuity});
        _extinf.reset();
        _discontinuity = false;
    }

    StoredPlaylist _out;
    size_t _line = 0;
    std::optional<int64_t> _extinf;
    bool _discontinuity = false;
    std::string _keyuri;
    std::string _iv;
};

}  // namespace

StoredPlaylist StoredPlaylist::parse(std::string const& text) {
    return Reader().read(text);
}

StoredPlaylist StoredPlaylist::read(std::filesystem::path const& file) {
    std::string const name = file.string();
    utility::utils::system::Stat const st(name);
    // Checked before the text is loaded, so a file found too large is not read into memory.
    if (static_cast<uint64_t>(st.size()) > max_size)
        throw std::runtime_error("larger than " + std::to_string(max_size) + " bytes");
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw utility::OSError(errno, "opening " + name);
    std::string const text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throw utility::OSError(errno, "reading " + name);
    return parse(text);
}

}  // namespace zq::korvalis::tessaline
