// Nesting and size of configuration texts, measured before they are read.
#include "tessaline/confignesting.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <istream>
#include <optional>
#include <vector>

#include "tessaline/documentlimits.hpp"
#include "tessaline/flowassembler.hpp"
#include "utility/jsonbrackets.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// The INFO reader's limit on nested #include directives.
constexpr int max_include_depth = 100;
// Names in an error are cut to this length: a key can be as long as the file.
constexpr size_t shown_name = 64;

std::string shown(std::string const& name) {
    return name.size() > shown_name ? name.substr(0, shown_name) + "..." : name;
}

// The open blocks named as the builder names a module's place, or as a path outside
// the "stream" section.
std::string place_of(std::vector<std::string> const& path) {
    if (path.size() >= 2 && path[0] == "stream") {
        std::string text = "block \"" + shown(path[1]) + "\"";
        if (path.size() >= 3)
            text += ", module \"" + shown(path[2]) + "\"";
        if (path.size() >= 4)
            text += ", key \"" + shown(path[3]) + "\"";
        return text;
    }
    std::string text = "path \"";
    for (size_t i = 0; i < path.size() && i < 4; ++i)
        text += (i ? "." : "") + shown(path[i]);
    return text + (path.size() > 4 ? "...\"" : "\"");
}

[[noreturn]] void refuse_length(std::string const& source) {
    throw ConfigError("Configuration longer than " + std::to_string(max_config_bytes) + " bytes (" + source + ")");
}

[[noreturn]] void refuse_values(std::string const& where) {
    throw ConfigError("Configuration of more than " + std::to_string(max_config_values) + " values (" + where + ")");
}

// Records a block opening; throws once the blocks nest too deep, or the text grows too
// long or holds too many keys.
class OpenBlocks {
public:
    size_t depth() const { return _path.size(); }
    size_t bytes_left() const { return max_config_bytes - _bytes; }

    // A file of the text is measured before it is scanned line by line.
    void measure(std::istream& in, std::string const& source) {
        try {
            documents::check_length(in, bytes_left());
        } catch (documents::Refused const&) {
            refuse_length(source);
        }
    }
    void read(size_t bytes) { _bytes += std::min(bytes, bytes_left()); }
    void value(std::string const& source, unsigned long line) {
        if (++_values > max_config_values)
            refuse_values(source + " line " + std::to_string(line));
    }

    void open(std::string name, std::string const& source, unsigned long line) {
        _path.push_back(std::move(name));
        if (_path.size() > max_nesting)
            throw ConfigError("Configuration nested deeper than " + std::to_string(max_nesting) + " levels (" + source +
                              " line " + std::to_string(line) + ", " + place_of(_path) + ")");
    }
    void close() { _path.pop_back(); }

private:
    std::vector<std::string> _path;
    size_t _bytes = 0;
    size_t _values = 0;
};

bool is_space(char c) {
    return static_cast<unsigned char>(c) < 128 && std::isspace(static_cast<unsigned char>(c));
}

void skip_space(char const*& at) {
    while (is_space(*at))
        ++at;
}

// What the INFO reader takes as a word: up to white space, ";" or the end of the line.
std::string word(char const*& at) {
    skip_space(at);
    char const* start = at;
    while (*at && !is_space(*at) && *at != ';')
        ++at;
    return {start, at};
}

// A quoted string as the INFO reader takes it, its escapes left as they are. Nothing
// when the reader would stop on an error. A string that continues on the next line
// (a "\" after it) sets continues, where that is allowed.
std::optional<std::string> quoted(char const*& at, bool* continues) {
    skip_space(at);
    if (*at != '"')
        return std::nullopt;
    char const* start = ++at;
    for (bool escaped = false; *at && (escaped || *at != '"'); ++at)
        escaped = !escaped && *at == '\\';
    if (*at != '"')
        return std::nullopt;
    std::string text(start, at++);
    skip_space(at);
    bool const more = *at == '\\';
    if (more) {
        if (!continues)
            return std::nullopt;
        ++at;
        skip_space(at);
        if (*at && *at != ';')
            return std::nullopt;
    }
    if (continues)
        *continues = more;
    return text;
}

// Follows the INFO reader over one file, which adds to the blocks open where it is
// included; false where the reader would stop on an error.
class InfoScan {
public:
    InfoScan(OpenBlocks& blocks, std::string source, int include_depth)
        : _blocks(blocks), _source(std::move(source)), _base(blocks.depth()), _includes(include_depth) {}

    bool file(std::istream& in) {
        _blocks.measure(in, _source);
        std::string line;
        while (in.good()) {
            ++_line;
            std::getline(in, line);
            _blocks.read(line.size() + 1);
            char const* at = line.c_str();
            skip_space(at);
            if (*at == '#' ? !directive(++at) : !items(at))
                return false;
        }
        return true;
    }

private:
    enum class Expect { key, data, continuation };

    bool directive(char const* at) {
        if (word(at) != "include" || _includes > max_include_depth)
            return false;
        auto const name = quoted(at, nullptr);
        if (!name)
            return false;
        std::ifstream included(*name);
        if (!included.good())
            return false;
        return InfoScan(_blocks, *name, _includes + 1).file(included);
    }

    bool items(char const* at) {
        for (;;) {
            skip_space(at);
            if (!*at || *at == ';') {
                if (_expect == Expect::data)
                    _expect = Expect::key;
                return true;
            }
            if (_expect == Expect::continuation) {
                bool more = false;
                if (!quoted(at, &more))
                    return false;
                _expect = more ? Expect::continuation : Expect::key;
            } else if (*at == '{') {
                if (!_has_key)
                    return false;
                _blocks.open(_key, _source, _line);
                _has_key = false;
                _expect = Expect::key;
                ++at;
            } else if (*at == '}') {
                if (_blocks.depth() <= _base)
                    return false;
                _blocks.close();
                _has_key = false;
                _expect = Expect::key;
                ++at;
            } else if (_expect == Expect::key) {
                auto key = *at == '"' ? quoted(at, nullptr) : word(at);
                if (!key)
                    return false;
                _key = std::move(*key);
                _has_key = true;
                _blocks.value(_source, _line);
                _expect = Expect::data;
            } else {
                bool more = false;
                if (*at == '"' ? !quoted(at, &more) : (word(at), false))
                    return false;
                _expect = more ? Expect::continuation : Expect::key;
            }
        }
    }

    OpenBlocks& _blocks;
    std::string _source;
    size_t _base;  // blocks open where this file is included; it cannot close them
    int _includes;
    unsigned long _line = 0;
    Expect _expect = Expect::key;
    bool _has_key = false;  // a "{" opens the last key's block
    std::string _key;
};

// The blocks of JSON text; the outermost bracket is the document itself.
class JsonBlocks : public utility::JsonBrackets {
public:
    JsonBlocks(OpenBlocks& blocks, std::string const& source) : _blocks(blocks), _source(source) {}

    void open(std::string key, size_t depth, unsigned long line) override {
        if (depth > 1)
            _blocks.open(std::move(key), _source, line);
    }
    void close(size_t depth) override {
        if (depth > 1)
            _blocks.close();
    }

private:
    OpenBlocks& _blocks;
    std::string const& _source;
};

}  // namespace

std::string read_config_text(std::istream& in, std::string const& source) {
    try {
        return documents::read_stream(in, max_config_bytes);
    } catch (documents::Refused const&) {
        refuse_length(source);
    }
}

void check_info_nesting(std::istream& in, std::string const& source) {
    OpenBlocks blocks;
    InfoScan(blocks, source, 0).file(in);
}

void check_json_nesting(std::istream& in, std::string const& source) {
    std::string const text = read_config_text(in, source);
    OpenBlocks blocks;
    JsonBlocks json(blocks, source);
    if (utility::scan_json(text, json) > max_config_values)
        refuse_values(source);
}

}  // namespace zq::korvalis::tessaline::flowassembler
