#include <boost/make_shared.hpp>

#include "tessaline/fragmentsmapsaver.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_FragmentsMapSaver(FactoryContext const& ctx) {
    auto saver = boost::make_shared<FragmentsMapSaver>();
    if (auto root = ctx.params->get_optional<std::string>("fragmap"))
        saver->setroot(*root);
    return saver;
}

}  // namespace zq::korvalis::tessaline::flowassembler
