// Module class "FileHlsSaver": reads the roots and owner and builds the saver of HLS segments as MPEG-TS files.
#include <boost/make_shared.hpp>

#include "tessaline/filehlssaver.hpp"
#include "tessaline/fileowner.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FileHlsSaver":
//   docroot    text            required       the folder of the segments
//   fragmap    text            docroot        the folder of fragments.map
//   user       text            the process's  owner (user, or user:group) of what is written
//   nocache    present or not  absent         syncs each segment file and drops it from the page cache
//   localtime  present or not  absent         segment times are the wall clock at writing instead of the segment's
//                                             own
// Streams: takes HLS bundles; writes each quality's chunk as a file and announces it; passes the bundles on.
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
