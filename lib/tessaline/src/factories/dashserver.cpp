// Module class "DashServer": reads the directory and listener and builds the DashSrv file server.
#include <boost/make_shared.hpp>

#include "tessaline/dashsrv.hpp"
#include "tessaline/modulekeys.hpp"
#include "utility/streamfactory.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "DashServer":
//   rootdir             text                "/tmp/dash"  the folder served
//   ip                  address             ""           the own listener's address, "host:port" or a unix socket;
//                                                        empty: no own listener (served below the monitor); port
//                                                        0: any free port, named in a WARNING
//   listen              integer, 1 or more  511          the listen backlog; 511 at least
//   maxclients          integer, 1 or more  500          kept by the listener, which does not limit connections
//   url_offset          integer, 0 or more  0            leading path elements skipped before the file path
//   no_timeline         tree boolean        false        manifests are answered in their timeline-free form
//   segment_duration    integer, 1 or more  6            seconds, written into timeline-free templates
//   presentation_delay  integer             0            seconds added to availabilityStartTime in timeline-free
//                                                        manifests
// Streams: takes no messages of its own: it serves the files below its folder.
// Commands:
//   <file path>  GET, HEAD  none  -
//     answer: the file below "rootdir" (after "url_offset" more leading path elements), with ranges; a manifest not
//       written yet is 503, a missing file 404; a path leaving the folder is 404; each refusal with a text saying
//       why
//     effect: none; the same files as the own listener serves
boost::shared_ptr<Filter> create_DashServer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    // The duration is written as 90 kHz ticks.
    constexpr int max_duration = std::numeric_limits<int>::max() / 90000;
    return boost::make_shared<DashSrv>(
        keys.text("rootdir", "/tmp/dash"), keys.listen_address("ip"),
        keys.number<int>("listen", utility::StreamFactory::min_backlog, positive<int>()),
        keys.number<int>("maxclients", 500, positive<int>()), keys.number<int>("url_offset", 0, non_negative<int>()),
        keys.typed_boolean("no_timeline", false), keys.number<int>("segment_duration", 6, {1, max_duration}),
        keys.number<int>("presentation_delay", 0));
}

}  // namespace zq::korvalis::tessaline::flowassembler
