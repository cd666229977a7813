// The module class table: class names and their factories.
#include <array>
#include <string_view>
#include <utility>

#include "tessaline/avmuxer.hpp"
#include "tessaline/filereader.hpp"
#include "tessaline/filterstream.hpp"
#include "tessaline/filewriter.hpp"
#include "tessaline/logger.hpp"
#include "tessaline/monochecker.hpp"
#include "tessaline/pbreader.hpp"
#include "tessaline/pbwriter.hpp"
#include "tessaline/threadrunner.hpp"
#include "tessaline/vttwriter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

constexpr std::array<std::pair<std::string_view, factory_function>, 10> table{{
    {"AVMuxer", create_AVMuxer},
    {"FileReader", create_FileReader},
    {"FileWriter", create_FileWriter},
    {"FilterStream", create_FilterStream},
    {"Logger", create_Logger},
    {"MonoChecker", create_MonoChecker},
    {"PbReader", create_PbReader},
    {"PbWriter", create_PbWriter},
    {"Thread", create_Thread},
    {"VTTWriter", create_VTTWriter},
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
