#include <boost/make_shared.hpp>

#include "tessaline/filereader.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_FileReader(FactoryContext const& ctx) {
    if (auto filename = ctx.params->get_optional<std::string>("filename"))
        return boost::make_shared<FileReader>(*filename);
    return boost::make_shared<FileReader>(0);
}

}  // namespace zq::korvalis::tessaline::flowassembler
