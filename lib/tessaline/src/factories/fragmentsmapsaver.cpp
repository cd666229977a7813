// Module class "FragmentsMapSaver": reads its root and builds the writer of "fragments.map" lists.
#include <boost/make_shared.hpp>

#include "tessaline/fragmentsmapsaver.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FragmentsMapSaver":
//   fragmap  text  each rendition's folder  one folder for every fragments.map
// Streams: takes the announcements of written segments and passes them on.
// Commands:
//   set  GET  [fragmap=PATH]  "fragmap"
//     answer: 200, the folder in use (before the change, when "fragmap" is given); 400 with the reason when PATH
//       cannot be written by this process, 503 when too many checks wait
//     effect: with "fragmap", the map is written below PATH from its next write on
boost::shared_ptr<Filter> create_FragmentsMapSaver(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto saver = boost::make_shared<FragmentsMapSaver>();
    if (auto root = keys.optional_text("fragmap"))
        saver->setroot(*root);
    return saver;
}

}  // namespace zq::korvalis::tessaline::flowassembler
