// Length and nesting of outside documents, measured before a recursive reader sees them.
#include "tessaline/documentlimits.hpp"

#include <fstream>

#include "utility/jsonbrackets.hpp"

namespace zq::korvalis::tessaline::documents {

namespace {

// Refuses the first level past the limit.
class DepthLimit : public utility::JsonBrackets {
public:
    explicit DepthLimit(size_t max_depth) : _max_depth(max_depth) {}

    void open(std::string, size_t depth, unsigned long) override { check(depth); }
    void close(size_t) override {}

    void check(size_t depth) const {
        if (depth > _max_depth)
            refuse_depth(_max_depth);
    }

private:
    size_t _max_depth;
};

void check_values(size_t values, size_t max_values) {
    if (values > max_values)
        refuse_values(max_values);
}

// Follows the XML reader over text: where it opens and closes elements, and what it skips
// without nesting. The reader stops at a NUL, and so does this.
class XmlScan {
public:
    XmlScan(std::string_view text, Limits const& limits)
        : _text(text), _limits(limits), _depth_limit(limits.max_depth) {}

    void run() {
        while (seek('<')) {
            ++_at;
            if (starts("!--"))
                skip_past("-->");
            else if (starts("![CDATA["))
                skip_past("]]>");
            else if (starts("!DOCTYPE") && is_space(peek(8)))
                skip_doctype();
            else if (starts("!") || starts("?"))
                skip_past(starts("!") ? ">" : "?>");
            else if (starts("/"))
                _depth -= _depth > 0 ? 1 : 0;
            else
                element();
        }
    }

private:
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    char peek(size_t n) const { return _at + n < _text.size() ? _text[_at + n] : '\0'; }
    bool starts(std::string_view s) const { return _text.substr(_at).starts_with(s); }

    // Moves to the next c; false at the end of the text or at a NUL.
    bool seek(char c) {
        while (_at < _text.size() && _text[_at] != c) {
            if (_text[_at] == '\0')
                return false;
            ++_at;
        }
        return _at < _text.size();
    }

    void skip_past(std::string_view end) {
        auto const found = _text.find(end, _at);
        _at = found == std::string_view::npos ? _text.size() : found + end.size();
    }

    // Brackets of an internal subset nest; "]" closes them whatever stands between.
    void skip_doctype() {
        size_t brackets = 0;
        for (; _at < _text.size() && _text[_at] != '\0'; ++_at) {
            char const c = _text[_at];
            if (c == '[')
                ++brackets;
            else if (c == ']' && brackets > 0)
                --brackets;
            else if (c == '>' && brackets == 0)
                break;
        }
        ++_at;
    }

    // A start tag: its quoted attribute values may hold any bracket. It nests unless it
    // closes itself with "/>". The element, its attribute list and each attribute count
    // as values, and so does the text that may stand before the next tag.
    void element() {
        add_values(3);
        char quote = '\0';
        char last = '\0';
        for (; _at < _text.size() && _text[_at] != '\0'; ++_at) {
            char const c = _text[_at];
            if (quote) {
                quote = c == quote ? '\0' : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                add_values(1);
            } else if (c == '>') {
                if (last != '/')
                    _depth_limit.check(++_depth);
                ++_at;
                return;
            }
            last = c;
        }
    }

    void add_values(size_t n) {
        _values += n;
        check_values(_values, _limits.max_values);
    }

    std::string_view _text;
    Limits const& _limits;
    DepthLimit _depth_limit;
    size_t _at = 0;
    size_t _depth = 0;
    size_t _values = 0;
};

}  // namespace

void refuse_length(size_t max_bytes) {
    throw Refused("document longer than " + std::to_string(max_bytes) + " bytes");
}

void refuse_depth(size_t max_depth) {
    throw Refused("document nested deeper than " + std::to_string(max_depth) + " levels");
}

void refuse_values(size_t max_values) {
    throw Refused("document of more than " + std::to_string(max_values) + " values");
}

std::string read_stream(std::istream& in, size_t max_bytes) {
    std::string text;
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof chunk);
        text.append(chunk, static_cast<size_t>(in.gcount()));
        if (text.size() > max_bytes)
            refuse_length(max_bytes);
    }
    if (in.bad())
        throw std::runtime_error("read error");
    return text;
}

std::string read_file(std::string const& path, size_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    try {
        return read_stream(in, max_bytes);
    } catch (Refused const&) {
        throw;
    } catch (std::exception const&) {
        throw std::runtime_error("cannot read " + path);
    }
}

void check_length(std::istream& in, size_t max_bytes) {
    auto const start = in.tellg();
    in.ignore(static_cast<std::streamsize>(max_bytes) + 1);
    bool const longer = static_cast<size_t>(in.gcount()) > max_bytes;
    in.clear();
    in.seekg(start);
    if (longer)
        refuse_length(max_bytes);
}

void check_json(std::string_view text, Limits const& limits) {
    if (text.size() > limits.max_bytes)
        refuse_length(limits.max_bytes);
    DepthLimit depth(limits.max_depth);
    check_values(utility::scan_json(text, depth), limits.max_values);
}

void check_xml(std::string_view text, Limits const& limits) {
    if (text.size() > limits.max_bytes)
        refuse_length(limits.max_bytes);
    XmlScan(text, limits).run();
}

}  // namespace zq::korvalis::tessaline::documents
