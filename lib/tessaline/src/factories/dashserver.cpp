// Module class "DashServer": reads the directory and listener and builds the DashSrv file server.
#include <boost/make_shared.hpp>

#include "tessaline/dashsrv.hpp"
#include "tessaline/modulekeys.hpp"
#include "utility/streamfactory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   rootdir             text                                 "/tmp/dash"
//   ip                  text, "host:port"                    ""
//   listen              integer backlog, 1 or more; 511 at least  511
//   maxclients          integer, 1 or more                   500
//   url_offset          integer path elements, 0+            0
//   no_timeline         tree boolean                         false
//   segment_duration    integer seconds, 1 or more           6
//   presentation_delay  integer seconds                      0
boost::shared_ptr<Filter> create_DashServer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    // The duration is written as 90 kHz ticks.
    constexpr int max_duration = std::numeric_limits<int>::max() / 90000;
    return boost::make_shared<DashSrv>(
        keys.text("rootdir", "/tmp/dash"), keys.text("ip"),
        keys.number<int>("listen", utility::StreamFactory::min_backlog, positive<int>()),
        keys.number<int>("maxclients", 500, positive<int>()), keys.number<int>("url_offset", 0, non_negative<int>()),
        keys.typed_boolean("no_timeline", false), keys.number<int>("segment_duration", 6, {1, max_duration}),
        keys.number<int>("presentation_delay", 0));
}

}  // namespace zq::korvalis::tessaline::flowassembler
