// Decoding of name=value&name=value argument lists.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace utility::http {

// Decodes a name=value&name=value list (percent escapes, + for a blank) into pairs.
// Resumable: the text may be fed in consecutive pieces. Bad input is reported by ok()
// turning false; nothing is thrown.
class ArgParser {
public:
    using args_type = std::vector<std::pair<std::string, std::string>>;

    ArgParser() = default;

    // eof has no effect: the list has no end-of-text actions.
    void parse(const char* p, const char* pe, const char* eof);

    bool done() const noexcept { return cs >= 7; }
    bool ok() const noexcept { return cs != 0; }

    const args_type& args() const noexcept { return _args; }
    size_t argsize() const noexcept { return _args.size(); }
    args_type::const_iterator arg_cbegin() const noexcept { return _args.cbegin(); }
    args_type::const_iterator arg_cend() const noexcept { return _args.cend(); }

private:
    int32_t cs = 1;
    uint16_t _esc = 0;
    args_type _args;
};

}  // namespace utility::http
