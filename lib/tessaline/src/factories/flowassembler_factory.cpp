// The module class table: class names and their factories.
#include <array>
#include <string_view>
#include <utility>

#include "tessaline/avvideodecoder.hpp"
#include "tessaline/avvideoencoder.hpp"
#include "tessaline/filterstream.hpp"
#include "tessaline/imageresampler.hpp"
#include "tessaline/logger.hpp"
#include "tessaline/monochecker.hpp"
#include "tessaline/threadrunner.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

constexpr std::array<std::pair<std::string_view, factory_function>, 7> table{{
    {"FilterStream", create_FilterStream},
    {"ImageResampler", create_ImageResampler},
    {"Logger", create_Logger},
    {"MonoChecker", create_MonoChecker},
    {"Thread", create_Thread},
    {"VDecoder", create_VDecoder},
    {"VEncoder", create_VEncoder},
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
