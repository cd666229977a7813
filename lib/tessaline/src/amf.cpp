#include "tessaline/amf.hpp"

namespace AMF {

namespace {

Value const undef;

struct Printer : boost::static_visitor<> {
    std::ostream& os;
    explicit Printer(std::ostream& o) : os(o) {}

    void operator()(undefined) const { os << "undefined"; }
    void operator()(Null) const { os << "null"; }
    void operator()(True) const { os << "true"; }
    void operator()(False) const { os << "false"; }
    void operator()(std::string const& s) const { os << "s:" << printable(s); }
    void operator()(double d) const { os << "n:" << d; }
    void operator()(int b) const { os << "b:" << (b ? "true" : "false"); }
    void operator()(XmlDoc const& x) const { os << "xmldoc(" << printable(x._s) << ")"; }
    void operator()(Xml const& x) const { os << "xml(" << printable(x._s) << ")"; }
    void operator()(Date const& d) const { os << "date(" << d._ms << ")"; }
    void operator()(ByteArray const& b) const { os << "bytearray(" << b._s.size() << ")"; }
    void operator()(Array const& a) const { os << a; }
    void operator()(Object const& o) const {
        os << "obj{ ";
        bool first = true;
        for (auto const& [k, v] : o) {
            if (!first)
                os << "; ";
            first = false;
            os << printable(k) << "=" << v << " ";
        }
        os << "}";
    }
    void operator()(MixedArray const& m) const {
        os << "ma{";
        for (auto const& [k, v] : m)
            os << printable(k) << "=" << v << " ";
        os << "}";
    }
};

}  // namespace

std::string printable(std::string const& text) {
    static char const hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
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
