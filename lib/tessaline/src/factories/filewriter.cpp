#include <boost/make_shared.hpp>

#include "tessaline/filewriter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_FileWriter(FactoryContext const& ctx) {
    if (auto filename = ctx.params->get_optional<std::string>("filename"))
        return boost::make_shared<FileWriter>(*filename);
    return boost::make_shared<FileWriter>(ctx.params->get<int>("fd", 1));
}

}  // namespace zq::korvalis::tessaline::flowassembler
