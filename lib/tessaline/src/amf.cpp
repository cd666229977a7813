// AMF lookup and the log text of AMF values.
#include "tessaline/rtmp/amf.hpp"

namespace AMF {

namespace {

// Finds values by key in AMF containers and turns values into log text. Printer picks the text by
// the value's type, and containers recurse through the stream operators, which start a new Printer
// for each element. Strings and keys pass through printable, so control bytes in them cannot break
// up a log line. The constant here is the shared answer for a failed lookup.
Value const undef;

struct Printer : boost::static_visitor<> {
    std::ostream& _os;
    explicit Printer(std::ostream& o) : _os(o) {}

    void operator()(undefined) const { _os << "undefined"; }
    void operator()(Null) const { _os << "null"; }
    void operator()(True) const { _os << "true"; }
    void operator()(False) const { _os << "false"; }
    void operator()(std::string const& s) const { _os << "s:" << printable(s); }
    void operator()(double d) const { _os << "n:" << d; }
    // Reader delivers AMF0 booleans as int, so an int prints as a boolean and not as a number.
    void operator()(int b) const { _os << "b:" << (b ? "true" : "false"); }
    void operator()(XmlDoc const& x) const { _os << "xmldoc(" << printable(x._s) << ")"; }
    void operator()(Xml const& x) const { _os << "xml(" << printable(x._s) << ")"; }
    void operator()(Date const& d) const { _os << "date(" << d._ms << ")"; }
    void operator()(ByteArray const& b) const { _os << "bytearray(" << b._s.size() << ")"; }
    void operator()(Array const& a) const { _os << a; }
    void operator()(Object const& o) const {
        _os << "obj{ ";
        bool first = true;
        for (auto const& [k, v] : o) {
            if (!first)
                _os << "; ";
            first = false;
            _os << printable(k) << "=" << v << " ";
        }
        _os << "}";
    }
    void operator()(MixedArray const& m) const {
        _os << "ma{";
        for (auto const& [k, v] : m)
            _os << printable(k) << "=" << v << " ";
        _os << "}";
    }
};

}  // namespace

std::string printable(std::string const& text) {
    static char const hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 and not a negative one.
    for (unsigned char c : text) {
        // The backslash is escaped as well, so an escape in the output cannot be confused with
        // literal text.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Returns a reference into dict, which must outlive the result. A missing key, or a value that is
// no container, gives the static undefined value. In a mixed array the first of several equal keys
// wins.
Value const& lookup(Value const& dict, std::string const& key) {
    if (auto const* o = boost::get<Object>(&dict)) {
        auto i = o->find(key);
        return i == o->end() ? undef : i->second;
    }
    if (auto const* m = boost::get<MixedArray>(&dict)) {
        for (auto const& [k, v] : *m)
            if (k == key)
                return v;
    }
    return undef;
}

std::ostream& operator<<(std::ostream& os, Value const& v) {
    boost::apply_visitor(Printer(os), v);
    return os;
}

std::ostream& operator<<(std::ostream& os, Array const& a) {
    os << "a[";
    for (auto const& v : a)
        os << v << " ";
    return os << "]";
}

}  // namespace AMF
