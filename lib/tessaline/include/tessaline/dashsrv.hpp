// DashSrv: serves the files below a directory over HTTP, with timeline-free variants of DASH manifests.
#pragma once

#include <optional>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "tessaline/filter.hpp"
#include "tessaline/timelinefreemanifest.hpp"

namespace zq::korvalis::tessaline {

// Serves the files below one directory over HTTP (DASH manifests, HLS playlists, MP4
// init and media segments, anything else there), on its own listener when given an
// address and below its module path on the graph monitor. Requested manifests can be
// answered with their timeline-free variant, written beside them. Requests are handled
// on the event-loop thread; the filter takes no messages of its own.
class DashSrv : public Filter {
public:
    // The filter as its listener's connections see it: they hold it weakly and answer
    // "Gone." once the filter is destroyed.
    class Monitor;

    DashSrv(std::string const& rootdir, std::string const& listenaddr, int nlisten, int maxclients, int url_offset,
            bool no_timeline, int segment_duration, int presentation_delay);
    ~DashSrv() override;

    void on_http(boost::shared_ptr<utility::http::Server> const& server) override;
    // Answers a GET or HEAD with the file that the request's path elements from offset
    // (plus the configured url offset) name below the root directory.
    void serve_http(boost::shared_ptr<utility::http::Server> const& server, int offset);

private:
    boost::shared_ptr<Monitor> _selfmon;
    // The monitor answers "crossdomain.xml" while the server is there: the handler goes with it.
    boost::signals2::scoped_connection _crossdomain;
    std::string _rootdir;
    int _url_offset;
    // Present when requested manifests are answered with their timeline-free variant;
    // used on the event-loop thread only.
    std::optional<TimelineFreeManifest> _no_timeline;
};

// The graph monitor's handler for "crossdomain.xml": answers the policy that lets players
// of any domain fetch, or returns false for any other request.
bool crossdomain(boost::shared_ptr<utility::http::Server> const& server);

}  // namespace zq::korvalis::tessaline
