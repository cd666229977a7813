// Reading the marks of a schedule server's answers and of pushed "insert" bodies.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scte/splice_info_section.hpp"
#include "tessaline/command/types.hpp"

// The JSON of the marks that reach ScteScheduled from outside: a schedule server's
// answer and an operator's pushed "insert" body. Both name a splice_insert by its
// members; what they set for later marks is a Marking.
namespace zq::korvalis::tessaline::schedulemark {

using json = nlohmann::json;

// What an answer or a pushed mark sets for the marks sent from then on.
struct Marking {
    std::optional<bool> mark;
    std::optional<bool> blackout;
    std::vector<std::string> urls;
};

// A value that is missing where it is needed or does not convert; the whole answer or
// request is refused.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The document of a body: documents::Refused past the limits of an answer, the JSON
// parser's error when it is no JSON.
json parse(std::string const& body);

// The text a JSON value stands for, as a configuration reader sees it: a string as it
// is, a number or a boolean in its JSON spelling; none for null, objects and arrays.
std::optional<std::string> scalar_text(json const& value);

// The value when its whole text reads as a T.
template <class T>
std::optional<T> whole(json const& value) {
    auto const text = scalar_text(value);
    if (!text || text->empty())
        return std::nullopt;
    T parsed{};
    auto const [end, ec] = std::from_chars(text->data(), text->data() + text->size(), parsed);
    if (ec != std::errc() || end != text->data() + text->size())
        return std::nullopt;
    return parsed;
}

// A wall clock of an answer or insert body: whole milliseconds, or seconds whose fraction
// is dropped. Times beyond any calendar are Malformed so that no arithmetic overflows.
int64_t wall_time(json const& value, bool millisec);

// The member of an object; none for another value or a missing member.
json const* member(json const& object, char const* key);
// The configuration's boolean words ("true", "yes", "on", "enabled", "1" in any case).
bool boolean_of(json const& value, char const* key);
// An absent flag is true.
bool flag_of(json const& object, char const* key);
// "params.splice_insert".
json const* splice_insert_block(json const& doc);
// The string elements of "urls" that are usable http or https URLs; the others are
// logged and left out.
void take_urls(json const& object, std::vector<std::string>& urls);
// Applies a "params.splice_insert" block to the section.
void get_params(json const& block, scte_35::SpliceInfoSection& s, command::timebase_type section_tb);

// What a schedule server's answer is read against: the trigger's time and the wall
// clock that was sent with it.
struct Request {
    command::ts_type time;
    command::timebase_type tb;
    command::timebase_type section_tb;  // of the section's times
    command::ts_type detect_ms;
    bool millisec;  // times in milliseconds, else in seconds
};

// Writes the mark of an answer into the trigger's section; none (after a log line)
// when the answer holds no usable mark.
std::optional<Marking> read_answer(std::string const& body, Request const& request, scte_35::SpliceInfoSection& s);

}  // namespace zq::korvalis::tessaline::schedulemark
