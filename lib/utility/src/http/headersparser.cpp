// The HTTP header block parser and the value grammars of the headers it decodes.
#include "utility/http/headersparser.hpp"

#include <limits>
#include <memory>
#include <ostream>
#include <string_view>

#include "grammar.hpp"

namespace utility::http {

using utility::utils::ByteRange;

namespace {

using namespace grammar;

// What a header's own list grammar sees of its value: a byte, the line break that
// folds the value onto the next line, a two-byte cyrillic sequence, the header's end.
// A fold and the end come with the position of the line break.
enum class Event { byte, fold, cyrillic, end };

// Parses a whole HTTP header block in one pass and records names and values as ranges into the
// caller's text, which must outlive them. HeadersParser::parse clears the earlier results and runs
// a HeaderBlock, which goes line by line, classifies each name and scans its value. During the
// scan it feeds events to the ValueGrammar chosen for that name, and the grammar writes into the
// parser's fields through references. Malformed text throws Bad and text that ends early throws
// Incomplete; both can leave the fields partly filled. The map of lower-case names is built later,
// on the first lookup.
class ValueGrammar {
public:
    // HeaderBlock deletes the grammars through a pointer to this base.
    virtual ~ValueGrammar() = default;
    virtual void feed(Event ev, const char* p) = 0;
    // The whole value matched the list grammar (asked after Event::end).
    virtual bool complete() const = 0;
};

// Content-Length: digits with optional blanks around them, on one line.
class ContentLengthValue final : public ValueGrammar {
public:
    ContentLengthValue(uint64_t& length, bool& has_length, bool& overflow, bool& conflict)
        : _length(length), _has_length(has_length), _overflow(overflow), _conflict(conflict) {}

    // A mismatch throws at once here, where the other grammars just stop reading: an empty value,
    // "+5", "1 2", "1,2" and a folded value are all Bad.
    void feed(Event ev, const char* p) override {
        const unsigned char c = ev == Event::byte ? static_cast<unsigned char>(*p) : 0;
        switch (_state) {
            case lead:
                if (ev == Event::byte && is_ws(c))
                    return;
                if (ev != Event::byte || !is_digit(c))
                    throw HeadersParser::Bad(nullptr, nullptr);
                // The length from an earlier Content-Length line of the same block is saved before
                // _length is overwritten.
                _previous = _has_length ? std::optional<uint64_t>(_length) : std::nullopt;
                _has_length = true;
                _length = 0;
                _state = digits;
                add_digit(c);
                return;
            case digits:
                if (ev == Event::byte && is_digit(c))
                    return add_digit(c);
                if (ev == Event::byte && is_ws(c))
                    _state = trail;
                else if (ev != Event::end)
                    throw HeadersParser::Bad(nullptr, nullptr);
                break;
            case trail:
                if (ev != Event::end && !(ev == Event::byte && is_ws(c)))
                    throw HeadersParser::Bad(nullptr, nullptr);
                break;
        }
        // Two lines that both say 5 agree; 5 followed by 6 sets the flag and leaves the later 6 in
        // _length.
        if (ev == Event::end && _previous && *_previous != _length)
            _conflict = true;
    }

    bool complete() const override { return _state != lead; }

private:
    void add_digit(unsigned char c) {
        const unsigned d = c - '0';
        // Tests before multiplying, so the sum cannot wrap. The largest value ends in ...1615:
        // with 1844674407370955161 read so far, a final 5 still fits, while a final 6 lowers the
        // bound to 1844674407370955160 and sets the flag. After an overflow _length no longer
        // holds the number sent, so the flag has to be checked first.
        if (_length > (std::numeric_limits<uint64_t>::max() - d) / 10)
            _overflow = true;
        else
            _length = _length * 10 + d;
    }

    enum { lead, digits, trail } _state = lead;
    std::optional<uint64_t> _previous;
    uint64_t& _length;
    bool& _has_length;
    bool& _overflow;
    bool& _conflict;
};

// Connection: comma-separated tokens. close and keep-alive set flags; other tokens are
// kept unless they contain either word.
class ConnectionValue final : public ValueGrammar {
public:
    ConnectionValue(std::vector<ByteRange>& tokens, bool& close, bool& keepalive)
        : _tokens(tokens), _close(close), _keepalive(keepalive) {}

    // Results are stored as the tokens end, so a value that later stops matching keeps the flags
    // and tokens found up to that point. For "keep-alive, Upgrade" the keep-alive flag is set and
    // Upgrade is stored.
    void feed(Event ev, const char* p) override {
        // c stays 0 for anything but a byte, so a test such as c == ',' needs no look at ev.
        const unsigned char c = ev == Event::byte ? static_cast<unsigned char>(*p) : 0;
        const bool blank = ev == Event::fold || (ev == Event::byte && is_ws(c));
        switch (_state) {
            case start:
            case after_comma:
                if (blank)
                    return;
                if (ev == Event::byte && is_tchar(c)) {
                    _token = p;
                    _state = token;
                    return;
                }
                // A trailing comma is accepted, as in "close,", but an empty value is not a match.
                if (ev == Event::end && _state == after_comma)
                    return finish();
                break;
            case token:
                if (ev == Event::byte && is_tchar(c))
                    return;
                if (blank || ev == Event::end || c == ',') {
                    end_token(p);
                    _state = c == ',' ? after_comma : after_token;
                    if (ev == Event::end)
                        finish();
                    return;
                }
                break;
            case after_token:
                if (blank)
                    return;
                if (ev == Event::end)
                    return finish();
                // A blank before the comma is accepted just after close or keep-alive: "close , x"
                // reads on to x, while "x , close" stops at the comma and leaves the close flag
                // alone.
                if (c == ',' && _special) {
                    _state = after_comma;
                    return;
                }
                break;
            case stopped:
            case matched:
                return;
        }
        _state = stopped;
    }

    bool complete() const override { return _state == matched; }

private:
    void finish() { _state = matched; }

    // p is one past the token: the comma, the blank or the line break that ended it.
    void end_token(const char* p) {
        const std::string_view text(_token, static_cast<size_t>(p - _token));
        _special = true;
        if (iequals(text, "close"))
            _close = true;
        else if (iequals(text, "keep-alive"))
            _keepalive = true;
        else
            _special = false;
        // A token such as "closed" sets no flag, since it is not equal to the word, and is not
        // stored either, since it contains it.
        if (!_special && !icontains(text, "close") && !icontains(text, "keep-alive"))
            _tokens.push_back(ByteRange{_token, p});
    }

    enum { start, token, after_token, after_comma, stopped, matched } _state = start;
    const char* _token = nullptr;
    bool _special = false;
    std::vector<ByteRange>& _tokens;
    bool& _close;
    bool& _keepalive;
};

// Cookie: name=value pairs separated by ";" (or by a folded line break); a value is
// quoted or bare.
class CookieValue final : public ValueGrammar {
public:
    explicit CookieValue(std::vector<std::pair<ByteRange, ByteRange>>& cookies) : _cookies(cookies) {}

    // A pair is stored when its value ends, so a later mismatch keeps the pairs before it. For
    // a=1; b="x;y" the pairs are a with 1 and b with x;y, the quotes left out.
    void feed(Event ev, const char* p) override {
        const unsigned char c = ev == Event::byte ? static_cast<unsigned char>(*p) : 0;
        const bool byte = ev == Event::byte;
        switch (_state) {
            case start:
            case after_semicolon:
            case after_fold:
                if (ev == Event::fold || (byte && is_ws(c)))
                    return;
                if (byte && is_tchar(c)) {
                    _name.start = p;
                    _state = name;
                    return;
                }
                if (ev == Event::end && _state == after_fold)
                    return finish();
                break;
            case name:
                if (byte && is_tchar(c))
                    return;
                // A space may stand between the name and "=", but a tab or a folded line there
                // stops the grammar.
                if (c == ' ' || c == '=') {
                    _name.end = p;
                    _state = c == '=' ? equals : name_blank;
                    return;
                }
                break;
            case name_blank:
                if (c == ' ')
                    return;
                if (c == '=') {
                    _state = equals;
                    return;
                }
                break;
            case equals:
                if (byte && c >= 0x20 && c <= 0x7e) {
                    _state = c == '"' ? quoted : bare;
                    _value = c == '"' ? p + 1 : p;
                    return;
                }
                break;
            case quoted:
                // The first quote ends the value, for a backslash has no special meaning here; a
                // semicolon inside the quotes is ordinary text.
                if (c == '"') {
                    add(p);
                    _state = after_value;
                    return;
                }
                if (byte && c >= 0x20 && c <= 0x7e)
                    return;
                break;
            case bare:
                if (byte && is_visible(c) && c != ';')
                    return;
                if (ev != Event::cyrillic) {
                    add(p);
                    _state = after_value;
                    // The byte or event that ended a bare value is handled again in the new state,
                    // since it may itself be the semicolon, the fold or the end that after_value
                    // waits for. The recursion is one level deep, because after_value does not
                    // call feed.
                    return feed(ev, p);
                }
                break;
            case after_value:
                if (byte && is_ws(c))
                    return;
                if (c == ';' || ev == Event::fold) {
                    _state = c == ';' ? after_semicolon : after_fold;
                    return;
                }
                // A value that ends straight after a semicolon does not get here and is not a
                // match, though its pairs are kept.
                if (ev == Event::end)
                    return finish();
                break;
            case stopped:
            case matched:
                return;
        }
        _state = stopped;
    }

    bool complete() const override { return _state == matched; }

private:
    void finish() { _state = matched; }
    void add(const char* value_end) { _cookies.emplace_back(_name, ByteRange{_value, value_end}); }

    enum {
        start,
        name,
        name_blank,
        equals,
        quoted,
        bare,
        after_value,
        after_semicolon,
        after_fold,
        stopped,
        matched
    } _state = start;
    ByteRange _name;
    const char* _value = nullptr;
    std::vector<std::pair<ByteRange, ByteRange>>& _cookies;
};

// Range: "bytes=" (the unit in any letter case) then a list of first-last, first- and
// -suffix specs, with blanks around commas and empty elements allowed. The ranges count
// only when the whole value matches: a value that does not (another unit, "0x10-20",
// "5-4", a lone number) names no range, and the request is answered whole, never with
// some other range read out of it. Numbers beyond 64 bits are taken as the largest.
class RangeValue final : public ValueGrammar {
public:
    explicit RangeValue(std::vector<HeadersParser::Range>& ranges) : _ranges(ranges) {}

    // Specs collect in _specs and reach the parser's list in commit(), at the end of the value.
    // "bytes=0-99, -500" gives one range with start 0 and end 99, and one with no start and end
    // 500, which stands for a suffix length.
    void feed(Event ev, const char* p) override {
        if (_state == invalid)
            return;
        const unsigned char c = ev == Event::byte ? static_cast<unsigned char>(*p) : 0;
        const bool blank = ev == Event::fold || (ev == Event::byte && is_ws(c));
        const bool digit = ev == Event::byte && is_digit(c);
        switch (_state) {
            case unit:
                return match_unit(ev, c, blank);
            case element:
                if (blank || c == ',')
                    return;
                // A spec that opens with a digit has a start; one that opens with a dash leaves
                // _start unset, and that absence marks it as a suffix.
                if (digit || c == '-') {
                    _specs.emplace_back();
                    _state = digit ? first : suffix_dash;
                    if (digit)
                        add_digit(_specs.back()._start, c);
                    return;
                }
                // A comma after the last spec is accepted, but "bytes=" with no spec at all is
                // invalid.
                if (ev == Event::end && !_specs.empty())
                    return commit();
                break;
            case first:
                if (digit)
                    return add_digit(_specs.back()._start, c);
                if (c == '-') {
                    _state = last;
                    return;
                }
                break;
            // "5-" is complete without further digits and leaves _end unset, so last can go
            // straight to after_spec; a lone "-" cannot, because suffix_dash insists on a digit.
            case last:
            case suffix:
                if (digit)
                    return add_digit(_specs.back()._end, c);
                return after_spec(ev, c, blank);
            case suffix_dash:
                if (digit) {
                    _state = suffix;
                    return add_digit(_specs.back()._end, c);
                }
                break;
            case spec_end:
                return after_spec(ev, c, blank);
            case invalid:
                return;
        }
        _state = invalid;
    }

    // A Range that does not match is ignored rather than refused, so it must not count as a
    // malformed header.
    bool complete() const override { return true; }

private:
    void match_unit(Event ev, unsigned char c, bool blank) {
        static constexpr std::string_view bytes_eq = "bytes=";
        if (_matched == 0 && blank)
            return;
        // _matched stays a valid index because the state leaves unit as soon as all six characters
        // have matched. Blanks are skipped before the first one only, so "bytes =0-1" is invalid.
        if (ev == Event::byte && to_lower(c) == static_cast<unsigned char>(bytes_eq[_matched])) {
            if (++_matched == bytes_eq.size())
                _state = element;
            return;
        }
        _state = invalid;
    }

    void after_spec(Event ev, unsigned char c, bool blank) {
        if (blank)
            _state = spec_end;
        else if (c == ',')
            _state = element;
        else if (ev == Event::end)
            commit();
        else
            _state = invalid;
    }

    // A first position after the last one makes the whole value invalid.
    void commit() {
        for (const HeadersParser::Range& r : _specs)
            if (r._start && r._end && *r._end < *r._start)
                return;
        // Appending keeps the ranges of an earlier Range line in the same block.
        _ranges.insert(_ranges.end(), _specs.begin(), _specs.end());
    }

    static void add_digit(boost::optional<int64_t>& field, unsigned char c) {
        const int64_t d = c - '0';
        const int64_t v = field.value_or(0);
        constexpr int64_t most = std::numeric_limits<int64_t>::max();
        // The bound is checked before multiplying, so signed overflow cannot occur. Once the field
        // holds the largest value, each further digit leaves it there. The first digit also turns
        // an unset field into a set one.
        field = v > (most - d) / 10 ? most : v * 10 + d;
    }

    enum { unit, element, first, last, suffix_dash, suffix, spec_end, invalid } _state = unit;
    size_t _matched = 0;
    std::vector<HeadersParser::Range> _specs;
    std::vector<HeadersParser::Range>& _ranges;
};

enum class Kind { ordinary, host, content_type, content_length, connection, cookie, range };

// The whole name has to match, in any letter case: "HOST" is the host header and "X-Host" an
// ordinary one.
Kind classify(ByteRange name) {
    static constexpr std::pair<std::string_view, Kind> special[] = {
        {"host", Kind::host},
        {"content-type", Kind::content_type},
        {"content-length", Kind::content_length},
        {"connection", Kind::connection},
        {"cookie", Kind::cookie},
        {"range", Kind::range},
    };
    for (const auto& [text, kind] : special)
        if (iequals(name.view(), text))
            return kind;
    return Kind::ordinary;
}

}  // namespace

// One pass over a header block, line by line.
class HeaderBlock {
public:
    HeaderBlock(HeadersParser& h, const char* p, const char* pe) : _h(h), _p(p), _pe(pe) {}

    // Each header_line() call leaves _p at the first byte of the next line. The block has to end
    // exactly at _pe, so bytes after the blank line are Bad, and so is a first line that begins
    // with a blank, as it has no header to continue.
    void run() {
        for (;;) {
            const unsigned char c = peek();
            if (c == '\r' || c == '\n') {
                line_end();
                if (_p != _pe)
                    bad();
                return;
            }
            if (!is_visible(c) || c == ':')
                bad();
            header_line();
        }
    }

private:
    [[noreturn]] void bad() const { throw HeadersParser::Bad(_p, _pe); }

    // Each look at a byte that might lie past the text goes through here, so running out of input
    // gives Incomplete rather than a read beyond _pe.
    unsigned char peek() const {
        if (_p == _pe)
            throw HeadersParser::Incomplete(_p, _pe);
        return static_cast<unsigned char>(*_p);
    }

    // [CR] LF
    void line_end() {
        // The caller has already seen a CR or LF at _p, so this read needs no check. A lone LF
        // ends a line; a CR without an LF after it is Bad.
        if (*_p == '\r') {
            ++_p;
            if (peek() != '\n')
                bad();
        }
        ++_p;
    }

    void header_line() {
        const char* name_start = _p;
        // The name cannot be empty, because run() has refused a line that starts with a colon.
        while (peek() != ':') {
            if (!is_visible(*_p))
                bad();
            ++_p;
        }
        const ByteRange name{name_start, _p};
        ++_p;
        const Kind kind = classify(name);
        const bool blank_after_colon = is_ws(peek());
        const bool may_omit_blank = kind == Kind::content_length || kind == Kind::connection || kind == Kind::cookie;
        // "Host:a" is therefore Bad, while "Content-Length:5" is accepted. A header with an empty
        // value still needs its blank after the colon.
        if (!blank_after_colon && !may_omit_blank)
            bad();
        // Connection and Cookie written without a blank are only their list.
        const bool listed = kind == Kind::ordinary || kind == Kind::range ||
                            ((kind == Kind::connection || kind == Kind::cookie) && blank_after_colon);
        // The name goes in before the scan and setValue() fills the same entry after it; nothing
        // may append to the list in between. Host, Content-Type and Content-Length have fields of
        // their own and stay out of the list.
        if (listed)
            _h.setHeader(name.start, name.end);

        std::unique_ptr<ValueGrammar> grammar = value_grammar(kind);
        const ByteRange value = scan_value(grammar.get());
        // Without the blank the list grammar has to match the whole value; with it, a Connection
        // or Cookie value that does not match is still kept as plain text.
        if (grammar && !blank_after_colon && !grammar->complete())
            bad();
        if (listed)
            _h.setValue(value.start, value.end);
        else if (kind == Kind::host)
            _h._host = value;
        else if (kind == Kind::content_type)
            _h._content_type = value;
    }

    // Each line gets a fresh grammar, so its state starts over, while the fields it refers to
    // carry on across repeated headers.
    std::unique_ptr<ValueGrammar> value_grammar(Kind kind) {
        switch (kind) {
            case Kind::content_length:
                return std::make_unique<ContentLengthValue>(_h._content_length, _h._has_content_length,
                                                            _h._content_length_overflow, _h._content_length_conflict);
            case Kind::connection:
                return std::make_unique<ConnectionValue>(_h._connection_tokens, _h._connection_close,
                                                         _h._connection_keepalive);
            case Kind::cookie:
                return std::make_unique<CookieValue>(_h._cookies);
            case Kind::range:
                return std::make_unique<RangeValue>(_h._ranges);
            default:
                return nullptr;
        }
    }

    // Reads the value with its folded lines and returns it without surrounding blanks.
    ByteRange scan_value(ValueGrammar* grammar) {
        ByteRange value;
        auto feed = [grammar](Event ev, const char* p) {
            if (grammar)
                grammar->feed(ev, p);
        };
        // Called for non-blank text alone, so the range runs from the first such byte to just
        // after the last. Line breaks and blanks between them remain inside it: "a\r\n b" is kept
        // with its fold. A value of nothing but blanks leaves the range unset.
        auto text = [&value](const char* from, const char* to) {
            if (!value.start)
                value.start = from;
            value.end = to;
        };
        const char* eol = nullptr;
        for (;;) {
            for (;;) {
                const unsigned char c = peek();
                if (c == '\r' || c == '\n') {
                    // Kept because line_end() moves past the break, and whether it is a fold or
                    // the end shows only at the next line's first byte. The grammars need this
                    // position as the end of their last token.
                    eol = _p;
                    line_end();
                    break;
                }
                // These are the lead bytes of two-byte UTF-8 cyrillic letters. Both bytes are
                // taken in one step and reported as one event; any other byte outside printable
                // ASCII and tab is Bad.
                if (c == 0xd0 || c == 0xd1) {
                    ++_p;
                    const unsigned char next = peek();
                    if (next == '\t' || next == '\n' || next == ' ')
                        bad();
                    text(_p - 1, _p + 1);
                    feed(Event::cyrillic, _p);
                } else if (is_visible(c) || is_ws(c)) {
                    if (!is_ws(c))
                        text(_p, _p + 1);
                    feed(Event::byte, _p);
                } else {
                    bad();
                }
                ++_p;
            }
            // A blank at the start of the next line continues this value. It is not consumed here,
            // so the inner loop reads it as an ordinary blank after the fold. If no byte follows
            // the line break, peek() throws Incomplete, as the closing blank line is still to
            // come.
            if (!is_ws(peek()))
                break;
            feed(Event::fold, eol);
        }
        feed(Event::end, eol);
        return value;
    }

    HeadersParser& _h;
    const char* _p;
    const char* const _pe;
};

// Has to cover every field the grammars add to. If _has_content_length survived, for example, the
// next block's length would be compared with the previous one and could be reported as a conflict.
// The cached map goes too, as its ranges point into the earlier text.
void HeadersParser::clear() {
    _headers.clear();
    _headers_map.reset();
    _cookies.clear();
    _connection_tokens.clear();
    _ranges.clear();
    _host = {};
    _content_type = {};
    _connection_close = _connection_keepalive = _has_content_length = false;
    _content_length_overflow = _content_length_conflict = false;
    _content_length = 0;
}

// Expects the complete block, blank line included, and returns pe on success; there is no resuming
// after Incomplete, since each call starts afresh.
const char* HeadersParser::parse(const char* p, const char* pe) {
    clear();
    if (_headers.capacity() < 32)
        _headers.reserve(32);
    HeaderBlock(*this, p, pe).run();
    return pe;
}

void HeadersParser::setHeader(const char* start, const char* end) {
    _headers.emplace_back(ByteRange{start, end}, ByteRange{});
}

// Fills the entry that setHeader() added last, so a call without one before it would touch an
// empty list.
void HeadersParser::setValue(const char* start, const char* end) {
    _headers.back().second = ByteRange{start, end};
}

// The first call after a parse fills the cache although the method is const, so threads sharing a
// parser must not make that call at the same time. Headers kept out of the list, such as Host, are
// not found here.
const HeadersParser::headers_map_type& HeadersParser::headers_map() const {
    if (!_headers_map) {
        _headers_map.emplace();
        for (const auto& [name, value] : _headers) {
            std::string key(name.view());
            for (char& c : key)
                c = static_cast<char>(to_lower(static_cast<unsigned char>(c)));
            _headers_map->emplace(std::move(key), value);
        }
    }
    return *_headers_map;
}

// The name is looked up as given, while the keys were stored in lower case, so callers should pass
// "accept" rather than "Accept".
boost::optional<std::string> HeadersParser::header(const std::string& name) const {
    const auto& map = headers_map();
    const auto it = map.find(name);
    if (it == map.end())
        return boost::none;
    return it->second.str();
}

// Host, Content-Length and Content-Type are printed from their own fields because the list does
// not hold them. Values of credential headers in the list appear as "***".
std::ostream& operator<<(std::ostream& os, const HeadersParser& h) {
    os << "{";
    if (!h._host.empty())
        os << " (Host: " << h._host.view() << ")";
    if (h._has_content_length)
        os << " (Content-Length: " << h.content_length() << ")";
    if (!h._content_type.empty())
        os << " (Content-Type: " << h._content_type.view() << ")";
    for (const auto& [name, value] : h._headers)
        os << " (" << name.view() << ": " << (is_credential(name.view()) ? "***" : value.view()) << ")";
    return os << "}";
}

}  // namespace utility::http
