// The live HLS server's index of one quality as kept on disk, read back by a restarted server so that its playlists go
// on.
#include "tessaline/servedindex.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "tessaline/documentlimits.hpp"
#include "tessaline/segmentname.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Writes an index as lines of space-separated fields and reads them back. Fields go by position,
// so text() and the take methods must agree on their order and number. Free text is base64, which
// keeps spaces and line ends in it from splitting a field. Reading builds one ServedIndex line by
// line, and the first line that breaks a rule throws with its number instead of being skipped.
constexpr char const* index_header = "TESSALINE-HLS-INDEX 1";

std::string encoded_text(std::string const& text) {
    // A lone "-" is never valid base64, so the mark for empty text cannot be taken for encoded
    // text.
    if (text.empty())
        return "-";
    return ext::base64::encode(reinterpret_cast<unsigned char const*>(text.data()), text.size());
}

std::string flag_text(bool value) {
    return value ? "1" : "0";
}

// The views point into the given line and hold only as long as it does, so each line must be taken
// before the next is read. Two spaces in a row give an empty field, and even an empty line would
// give one field, so f[0] exists in the callers.
std::vector<std::string_view> fields_of_line(std::string_view line) {
    std::vector<std::string_view> out;
    for (size_t at = 0;;) {
        size_t const end = line.find(' ', at);
        out.push_back(line.substr(at, end - at));
        if (end == std::string_view::npos)
            return out;
        at = end + 1;
    }
}

class IndexReader {
public:
    ServedIndex read(std::string const& text) {
        std::istringstream in(text);
        std::string line;
        if (!std::getline(in, line) || line != index_header)
            fail("not an index of the live server");
        while (std::getline(in, line)) {
            ++_line;
            // Empty lines are skipped but counted, so reported numbers match the file.
            if (!line.empty())
                take(fields_of_line(line));
        }
        // The result is moved out, so one reader serves one text.
        return std::move(_out);
    }

private:
    [[noreturn]] void fail(std::string const& what) const {
        throw std::runtime_error("line " + std::to_string(_line) + ": " + what);
    }

    template <class T>
    T number(std::string_view text, T low = std::numeric_limits<T>::min(), T high = std::numeric_limits<T>::max()) {
        T value{};
        auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character that does not fit, so the end check refuses
        // "12x". It also takes no leading space or plus sign, and a value too large for T sets ec.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
            fail("not a number in range: " + std::string(text));
        return value;
    }

    bool boolean(std::string_view text) { return number<int>(text, 0, 1) == 1; }

    std::string decoded(std::string_view text) {
        if (text == "-")
            return {};
        std::string out = ext::base64::decode(std::string(text));
        // Encoding the result again and comparing admits just the spelling that text() writes,
        // whatever else the decoder tolerates. Empty output is refused because empty text is
        // written as "-".
        if (out.empty() || encoded_text(out) != text)
            fail("not base64: " + std::string(text));
        return out;
    }

    // Must run before any field past f[0] is read. n counts the keyword too, which the message
    // leaves out: a MARK line of 8 parts reads "MARK with 7 fields, not 8".
    void expect(std::vector<std::string_view> const& f, size_t n) {
        if (f.size() != n)
            fail(std::string(f[0]) + " with " + std::to_string(f.size() - 1) + " fields, not " + std::to_string(n - 1));
    }

    // A repeated CHANNEL, NEXT or LEFT-DISCONTINUITIES line replaces the earlier value, while MARK
    // and ENTRY lines add up.
    void take(std::vector<std::string_view> const& f) {
        constexpr int64_t counter = std::numeric_limits<int32_t>::max();
        if (f[0] == "CHANNEL") {
            expect(f, 2);
            _out.channel = decoded(f[1]);
        } else if (f[0] == "NEXT") {
            expect(f, 2);
            _out.next_sequence = number<int64_t>(f[1], 0, counter);
        } else if (f[0] == "LEFT-DISCONTINUITIES") {
            expect(f, 2);
            _out.left_discontinuities = number<int64_t>(f[1], 0, counter);
        } else if (f[0] == "MARK") {
            take_mark(f);
        } else if (f[0] == "ENTRY") {
            take_entry(f);
        } else {
            fail("unknown line " + std::string(f[0]));
        }
    }

    void take_mark(std::vector<std::string_view> const& f) {
        expect(f, 9);
        ScteInfo m;
        m._out_of_network = boolean(f[2]);
        m._start = number<int64_t>(f[3]);
        m._end = number<int64_t>(f[4]);
        // The duration is kept in thousandths: 30.5 is written as 30500 and divided back here.
        m._dur = static_cast<float>(number<int64_t>(f[5], -1000000000, 1000000000)) / 1000;
        m._out_chunk_dur = number<int>(f[6]);
        m._in_chunk_dur = number<int>(f[7]);
        m._out_base64 = decoded(f[8]);
        _out.marks.emplace_back(number<uint32_t>(f[1]), std::move(m));
    }

    void take_entry(std::vector<std::string_view> const& f) {
        expect(f, 11);
        ServedIndex::Entry e;
        e.mediasequence = number<int64_t>(f[1], 0, std::numeric_limits<int32_t>::max());
        e.segtime_ms = number<int64_t>(f[2]);
        e.segdur_ms = number<int>(f[3], 0);
        e.filename = decoded(f[4]);
        // The check needs the decoded name, since base64 would hide a "../" in it.
        if (!util::stays_below(e.filename))
            fail("segment name " + e.filename + " leads out of the quality directory");
        e.discontinuity = boolean(f[5]);
        e.in_cue = boolean(f[6]);
        e.elapsed = number<uint64_t>(f[7]);
        e.keyuri = decoded(f[8]);
        e.iv = decoded(f[9]);
        // A written cue has five colons, so it is never confused with the "-" for none.
        if (f[10] != "-")
            e.cue = cue(f[10]);
        // Times must rise strictly: after 4000 another 4000 fails and 4001 passes. The media
        // sequence numbers are not compared.
        if (!_out.entries.empty() && _out.entries.back().segtime_ms >= e.segtime_ms)
            fail("entries out of time order");
        _out.entries.push_back(std::move(e));
    }

    // "<out>:<time>:<duration>:<tb num>:<tb den>:<section>"
    ServedIndex::Cue cue(std::string_view text) {
        std::vector<std::string_view> parts;
        for (size_t at = 0;;) {
            size_t const end = text.find(':', at);
            parts.push_back(text.substr(at, end - at));
            if (end == std::string_view::npos)
                break;
            at = end + 1;
        }
        // Splitting at colons works because base64 has none. An empty part still counts here but
        // then fails as a number or as base64.
        if (parts.size() != 6)
            fail("not a cue: " + std::string(text));
        ServedIndex::Cue c;
        c.out = boolean(parts[0]);
        c.time = number<int64_t>(parts[1]);
        c.duration = number<int64_t>(parts[2]);
        // Both halves of the time base start at 1, which keeps a zero denominator out.
        c.tb_num = number<int>(parts[3], 1);
        c.tb_den = number<int>(parts[4], 1);
        c.bytes = decoded(parts[5]);
        return c;
    }

    ServedIndex _out;
    size_t _line = 1;
};

}  // namespace

// A field added here needs its index in take_mark, take_entry or cue and a new count in the
// matching check, or the written index is refused on reading.
std::string ServedIndex::text() const {
    std::string t = std::string(index_header) + "\n";
    t += "CHANNEL " + encoded_text(channel) + "\nNEXT " + std::to_string(next_sequence) + "\nLEFT-DISCONTINUITIES " +
         std::to_string(left_discontinuities) + "\n";
    // llround rather than a cast, because a float product can fall just below the whole number:
    // 29969.998 must become 29970, not 29969.
    for (auto const& [id, m] : marks)
        t += "MARK " + std::to_string(id) + " " + flag_text(m._out_of_network) + " " + std::to_string(m._start) + " " +
             std::to_string(m._end) + " " + std::to_string(std::llround(m._dur * 1000)) + " " +
             std::to_string(m._out_chunk_dur) + " " + std::to_string(m._in_chunk_dur) + " " +
             encoded_text(m._out_base64) + "\n";
    for (auto const& e : entries) {
        t += "ENTRY " + std::to_string(e.mediasequence) + " " + std::to_string(e.segtime_ms) + " " +
             std::to_string(e.segdur_ms) + " " + encoded_text(e.filename) + " " + flag_text(e.discontinuity) + " " +
             flag_text(e.in_cue) + " " + std::to_string(e.elapsed) + " " + encoded_text(e.keyuri) + " " +
             encoded_text(e.iv) + " ";
        if (e.cue)
            t += flag_text(e.cue->out) + ":" + std::to_string(e.cue->time) + ":" + std::to_string(e.cue->duration) +
                 ":" + std::to_string(e.cue->tb_num) + ":" + std::to_string(e.cue->tb_den) + ":" +
                 encoded_text(e.cue->bytes);
        else
            t += "-";
        t += "\n";
    }
    return t;
}

ServedIndex ServedIndex::parse(std::string const& text) {
    // A new reader for each call, as it carries the line count and the half-built index.
    return IndexReader().read(text);
}

ServedIndex ServedIndex::read(std::filesystem::path const& file) {
    return parse(documents::read_file(file.string(), max_size));
}

}  // namespace zq::korvalis::tessaline
