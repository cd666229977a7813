// The module class table: class names and their factories.
#include <array>
#include <string_view>
#include <utility>

#include "tessaline/audioresampler.hpp"
#include "tessaline/avaudiodecoder.hpp"
#include "tessaline/avaudioencoder.hpp"
#include "tessaline/avsubtitledecoder.hpp"
#include "tessaline/avsubtitleencoder.hpp"
#include "tessaline/bsfilters.hpp"
#include "tessaline/filterstream.hpp"
#include "tessaline/fixsubtimestamp.hpp"
#include "tessaline/logger.hpp"
#include "tessaline/monochecker.hpp"
#include "tessaline/threadrunner.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

constexpr std::array<std::pair<std::string_view, factory_function>, 11> table{{
    {"ADecoder", create_ADecoder},
    {"AEncoder", create_AEncoder},
    {"AudioResampler", create_AudioResampler},
    {"BSFilters", create_BSFilters},
    {"FilterStream", create_FilterStream},
    {"FixSubTimestamp", create_FixSubTimestamp},
    {"Logger", create_Logger},
    {"MonoChecker", create_MonoChecker},
    {"SDecoder", create_SDecoder},
    {"SEncoder", create_SEncoder},
    {"Thread", create_Thread},
}};

}  // namespace

factory_function lookup_factory(std::string const& klass) {
    factory_function found = nullptr;
    size_t longest = 0;
    for (auto const& [name, factory] : table)
        if (name.size() > longest && klass.starts_with(name)) {
            found = factory;
            longest = name.size();
        }
    return found;
}

}  // namespace zq::korvalis::tessaline::flowassembler
