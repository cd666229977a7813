// The feeding of argument-list text through the shared argument machine.
#include "utility/http/argparser.hpp"

#include "grammar.hpp"

namespace utility::http {

void ArgParser::parse(const char* p, const char* pe, const char*) {
    for (; p != pe && cs != grammar::args::error; ++p)
        cs = grammar::args::step(cs, _esc, _args, static_cast<unsigned char>(*p));
}

}  // namespace utility::http
