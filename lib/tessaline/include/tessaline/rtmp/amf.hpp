// AMF values, the insertion-ordered map of AMF objects, lookup and the log text of values.
#pragma once

#include <boost/variant.hpp>

#include <cstddef>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// AMF values as RTMP commands and metadata carry them.
namespace AMF {

struct undefined {};
struct Null {};
struct True {};
struct False {};
struct XmlDoc {
    std::string _s;
};
struct Xml {
    std::string _s;
};
struct Date {
    double _ms = 0;
};
struct ByteArray {
    std::string _s;
};
struct Array;
class Object;
struct MixedArray;

// The kind index of a value is its variant index; int is the AMF0 boolean.
using Value = boost::variant<undefined, Null, True, False, std::string, double, int, XmlDoc, Xml, Date, ByteArray,
                             boost::recursive_wrapper<Array>, boost::recursive_wrapper<Object>,
                             boost::recursive_wrapper<MixedArray>>;

enum Kind {
    KIND_UNDEFINED,
    KIND_NULL,
    KIND_TRUE,
    KIND_FALSE,
    KIND_STRING,
    KIND_DOUBLE,
    KIND_INT,
    KIND_XMLDOC,
    KIND_XML,
    KIND_DATE,
    KIND_BYTEARRAY,
    KIND_ARRAY,
    KIND_OBJECT,
    KIND_MIXEDARRAY
};

enum Amf3 {
    AMF3_UNDEFINED,
    AMF3_NULL,
    AMF3_FALSE,
    AMF3_TRUE,
    AMF3_INTEGER,
    AMF3_DOUBLE,
    AMF3_STRING,
    AMF3_XML_DOC,
    AMF3_DATE,
    AMF3_ARRAY,
    AMF3_OBJECT,
    AMF3_XML,
    AMF3_BYTE_ARRAY,
    AMF3_VECTOR_INT,
    AMF3_VECTOR_UINT,
    AMF3_VECTOR_DOUBLE,
    AMF3_VECTOR_OBJECT,
    AMF3_DICTIONARY
};

// Keys in insertion order, found by hash; a key occurs once and is never removed.
template <class V>
class ordered_map {
public:
    using value_type = std::pair<std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return _v.begin(); }
    iterator end() { return _v.end(); }
    const_iterator begin() const { return _v.begin(); }
    const_iterator end() const { return _v.end(); }
    const_iterator cbegin() const { return _v.cbegin(); }
    const_iterator cend() const { return _v.cend(); }
    std::size_t size() const { return _v.size(); }
    bool empty() const { return _v.empty(); }

    const_iterator find(std::string const& key) const {
        auto i = _m.find(key);
        return i == _m.end() ? _v.end() : _v.begin() + i->second;
    }

    V& operator[](std::string const& key) {
        auto i = _m.find(key);
        if (i != _m.end())
            return _v[i->second].second;
        _m.emplace(key, _v.size());
        return _v.emplace_back(key, V()).second;
    }

    void append(std::string const& key, V const& value) { (*this)[key] = value; }
    void append(std::string const& key, double value) { (*this)[key] = V(value); }

private:
    std::vector<value_type> _v;
    std::unordered_map<std::string, std::size_t> _m;
};

struct Array : std::vector<Value> {};
class Object : public ordered_map<Value> {};
struct MixedArray : std::vector<std::pair<std::string, Value>> {};

// The value under key in an object, the first such pair of a mixed array, else
// undefined.
Value const& lookup(Value const& dict, std::string const& key);

// Peer text made safe for a log line: bytes outside printable ASCII become \xNN.
std::string printable(std::string const& text);

std::ostream& operator<<(std::ostream& os, Value const& v);
std::ostream& operator<<(std::ostream& os, Array const& a);

}  // namespace AMF
