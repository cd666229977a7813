#include <boost/make_shared.hpp>

#include "tessaline/fileowner.hpp"
#include "tessaline/filehlssaver.hpp"

namespace zq::korvalis::tessaline::flowassembler {

boost::shared_ptr<Filter> create_FileHlsSaver(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    auto const root = params.get<std::string>("docroot");
    auto const fragmap = params.get<std::string>("fragmap", root);
    auto const user = params.get_optional<std::string>("user");
    auto const owner = util::lookup_owner(user ? std::optional<std::string>(*user) : std::nullopt);
    bool const no_cache = params.count("nocache") > 0;
    bool const localtime = params.count("localtime") > 0;
    return boost::make_shared<FileHlsSaver>(root, fragmap, owner.uid, owner.gid, localtime, no_cache);
}

}  // namespace zq::korvalis::tessaline::flowassembler
