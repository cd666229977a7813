// Reading the marks of a schedule server's answers and of pushed "insert" bodies.
#include "tessaline/schedulemark.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "tessaline/documentlimits.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/scheduleexchange.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::schedulemark {

namespace {

// An answer is size-checked and parsed, then its members are moved into a SCTE-35 section, and the
// result is a marking with two flags and the replacement URLs. read_answer() drives this: it tests
// the code, sets the event id and the splice time, lets get_params() fill in the splice_insert
// fields, and encodes last. The helpers report an unusable value by throwing Malformed, which
// read_answer() turns into a warning and an empty result. Members that may be absent are looked up
// through member(), which gives a null pointer instead of throwing.
utility::logger::category log_schedulemark("scte_scheduled");
using namespace utility::logger;
using tsconvert::rescale;

constexpr command::timebase_type milliseconds{1, 1000};
// A URL longer than this in an answer is refused.
constexpr size_t max_url_length = 4096;
// An answer or an insert body is a handful of members a few levels deep.
constexpr documents::Limits body_limits{ScheduleExchange::max_answer, 16, 10000};

template <class T>
T required_whole(json const& value, char const* key) {
    if (auto parsed = whole<T>(value))
        return *parsed;
    throw Malformed(std::string("\"") + key + "\" is not a number of its kind: " + value.dump());
}

// An absolute http or https URL without blanks or control characters: answers name the
// media that replace programme content, and nothing else may be opened that way.
bool usable_url(std::string const& url) {
    if (url.size() > max_url_length)
        return false;
    std::string scheme;
    for (char c : url.substr(0, url.find(':')))
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t const rest = scheme.size() + 3;
    if ((scheme != "http" && scheme != "https") || url.compare(scheme.size(), 3, "://") != 0 || url.size() <= rest ||
        url[rest] == '/')
        return false;
    return std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

json parse(std::string const& body) {
    // The limits are tested on the raw text before the parser builds a tree from it. Either step
    // may throw, and read_answer() catches the two kinds separately.
    documents::check_json(body, body_limits);
    return json::parse(body);
}

// Strings come back without quotes, numbers and booleans as their JSON text, such as "1" or
// "true". Null, arrays and objects give nothing.
std::optional<std::string> scalar_text(json const& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number() || value.is_boolean())
        return value.dump();
    return std::nullopt;
}

// With millisec the value must be a whole number of milliseconds; otherwise it is in seconds and
// its fraction is cut, so 1700000002.7 gives 1700000002.
int64_t wall_time(json const& value, bool millisec) {
    constexpr double limit = double(int64_t{1} << 50);
    double const time = millisec ? static_cast<double>(required_whole<int64_t>(value, "pts_time"))
                                 : std::trunc(required_whole<double>(value, "pts_time"));
    // Written as a negated comparison so that NaN is refused too. The bound of 2^50 keeps the cast
    // below defined and leaves ample room for the subtraction in read_answer().
    if (!(std::fabs(time) < limit))
        throw Malformed("\"pts_time\" is out of range: " + value.dump());
    return static_cast<int64_t>(time);
}

// The pointer refers into object and is good only as long as that document lives. A member whose
// value is JSON null still gives a non-null pointer.
json const* member(json const& object, char const* key) {
    if (!object.is_object())
        return nullptr;
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool boolean_of(json const& value, char const* key) {
    auto const text = scalar_text(value);
    if (!text || text->empty())
        throw Malformed(std::string("\"") + key + "\" is not a boolean: " + value.dump());
    return *BoolTranslator().get_value(*text);
}

// An absent flag counts as true, while one that is present but unusable throws.
bool flag_of(json const& object, char const* key) {
    auto const* value = member(object, key);
    return value ? boolean_of(*value, key) : true;
}

json const* splice_insert_block(json const& doc) {
    auto const* params = member(doc, "params");
    return params ? member(*params, "splice_insert") : nullptr;
}

// Appends in the order of the answer. A missing or non-array list adds nothing, and a refused URL
// does not stop the later ones from being taken.
void take_urls(json const& object, std::vector<std::string>& urls) {
    auto const* list = member(object, "urls");
    if (!list || !list->is_array())
        return;
    for (auto const& element : *list) {
        if (!element.is_string())
            continue;
        auto const url = element.get<std::string>();
        if (usable_url(url))
            urls.push_back(url);
        else
            log(log_schedulemark, WARNING, "URL refused: ", element.dump());
    }
}

// Absent members leave what the section already holds, except for break_duration. An unusable
// program id or avail count becomes 0, whereas an unusable boolean throws.
void get_params(json const& block, scte_35::SpliceInfoSection& s, command::timebase_type section_tb) {
    auto& insert = s.splice_insert();
    if (auto const* out = member(block, "out_of_network_indicator"))
        insert.set_out_of_network_indicator(boolean_of(*out, "out_of_network_indicator"));
    if (auto const* id = member(block, "unique_program_id"))
        insert.set_unique_program_id(whole<uint16_t>(*id).value_or(0));
    if (auto const* num = member(block, "avail_num"))
        insert.set_avail_num(whole<uint8_t>(*num).value_or(0));
    if (auto const* expected = member(block, "avails_expected"))
        insert.set_avails_expected(whole<uint8_t>(*expected).value_or(0));
    insert.set_duration_flag(true);
    auto const* duration = member(block, "break_duration");
    // A duration that is absent, unusable or 0 ends up as 0 here, and then auto_return is cleared
    // whatever the block says.
    int64_t const ms = duration ? whole<int64_t>(*duration).value_or(0) : 0;
    if (ms == 0) {
        s.set_auto_return(false);
        s.set_break_duration(0);
    } else {
        if (auto const* auto_return = member(block, "auto_return"))
            s.set_auto_return(boolean_of(*auto_return, "auto_return"));
        // For example, 30000 ms in a 1/90000 time base becomes 2700000.
        s.set_break_duration(static_cast<uint64_t>(rescale(ms, milliseconds, section_tb)));
    }
    s.set_splice_command_length(20);
}

// The section is changed step by step, so after an empty result it may already hold a new event id
// or splice time and should not be used.
std::optional<Marking> read_answer(std::string const& body, Request const& request, scte_35::SpliceInfoSection& s) {
    json doc;
    try {
        doc = parse(body);
    } catch (documents::Refused const& e) {
        log(log_schedulemark, WARNING, "Schedule server answer refused: ", e.what());
        return std::nullopt;
    } catch (json::exception const& e) {
        log(log_schedulemark, WARNING, "Quorlane server error ", e.what());
        return std::nullopt;
    }
    try {
        auto const* code = member(doc, "code");
        if (!code) {
            log(log_schedulemark, WARNING, "Required \"code\" section not found");
            return std::nullopt;
        }
        if (required_whole<int32_t>(*code, "code") != 200) {
            log(log_schedulemark, INFO, "No mark with that parameters in quorlane schedule");
            return std::nullopt;
        }
        // Read as a signed 32-bit number and stored by its bit pattern, so -1 becomes 4294967295.
        if (auto const* name = member(doc, "Name"))
            s.splice_insert().set_splice_event_id(static_cast<uint32_t>(required_whole<int32_t>(*name, "Name")));
        auto pts = rescale(request.time, request.tb, request.section_tb);
        auto const* pts_time = member(doc, "pts_time");
        if (!pts_time) {
            log(log_schedulemark, WARNING, "Required \"pts_time\" section not found");
            return std::nullopt;
        }
        // Both sides must be in the same unit, so detect_ms is cut to seconds unless millisec is
        // set. With detect_ms 1700000000400 and an answer of 1700000002.7 the difference is 2,
        // which moves the splice by 180000 ticks in a 1/90000 time base.
        command::ts_type const diff =
            wall_time(*pts_time, request.millisec) - (request.millisec ? request.detect_ms : request.detect_ms / 1000);
        if (diff != 0) {
            log(log_schedulemark, INFO, "Time in request and answer difference: ", diff);
            pts += rescale(diff, request.millisec ? milliseconds : command::timebase_type(1, 1), request.section_tb);
        }
        s.set_pts(static_cast<uint64_t>(pts));
        Marking marking{flag_of(doc, "scte_flag"), flag_of(doc, "blackout_flag"), {}};
        auto const* block = splice_insert_block(doc);
        if (!block)
            throw Malformed("no \"params.splice_insert\"");
        get_params(*block, s, request.section_tb);
        auto const* out = member(*block, "out_of_network_indicator");
        // get_params() tolerates a missing indicator, but here it decides whether this is a
        // splice-out, the one case in which URLs are taken.
        if (!out)
            throw Malformed("no \"out_of_network_indicator\"");
        if (boolean_of(*out, "out_of_network_indicator"))
            take_urls(doc, marking.urls);
        // Encoding comes after the last change to the section; if it throws, no marking is
        // returned.
        s.encode();
        log(log_schedulemark, NOTICE, "Transformed scte mark:", s.to_base64());
        return marking;
    } catch (Malformed const& e) {
        log(log_schedulemark, WARNING, "Schedule server answer refused: ", e.what());
    } catch (std::exception const& e) {
        log(log_schedulemark, WARNING, "SCTE-35 encoding error: ", e.what());
    }
    return std::nullopt;
}

}  // namespace zq::korvalis::tessaline::schedulemark
