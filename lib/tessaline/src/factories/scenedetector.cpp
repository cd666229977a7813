#include "tessaline/scenedetector.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "SceneDetector", in its "options" block:
//   k       number   30      MAFD above which a picture is a scene change
//   min     number   0.1     MAFD below which a picture counts as static
//   width   integer  source  snapshot width (> 0)
//   height  integer  source  snapshot height (> 0)
boost::shared_ptr<Filter> create_SceneDetector(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    keys.declare({"options"});
    SceneDetector::Params p;
    if (auto const* options = keys.child("options")) {
        ModuleKeys const o(*options, keys.path_of("options"));
        p.k = o.number<double>("k", p.k);
        p.min = o.number<double>("min", p.min);
        p.width = o.optional_number<int>("width", positive<int>());
        p.height = o.optional_number<int>("height", positive<int>());
    }
    return boost::make_shared<SceneDetector>(p);
}

}  // namespace zq::korvalis::tessaline::flowassembler
