// Module class "FileHlsSaver": reads the roots and owner and builds the saver of HLS segments as MPEG-TS files.
#include <boost/make_shared.hpp>

#include "tessaline/filehlssaver.hpp"
#include "tessaline/fileowner.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   docroot    text, folder of the segments       required
//   fragmap    text, folder of fragments.map      docroot
//   user       text, owner of what is written     the process's
//   nocache    present or not                     absent
//   localtime  present or not                     absent
boost::shared_ptr<Filter> create_FileHlsSaver(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const root = keys.required_text("docroot");
    auto const fragmap = keys.text("fragmap", root);
    auto const owner = util::lookup_owner(keys.optional_text("user"));
    bool const no_cache = keys.has("nocache");
    bool const localtime = keys.has("localtime");
    return boost::make_shared<FileHlsSaver>(root, fragmap, owner.uid, owner.gid, localtime, no_cache);
}

}  // namespace zq::korvalis::tessaline::flowassembler
