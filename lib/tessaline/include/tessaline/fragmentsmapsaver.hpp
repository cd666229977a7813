// FragmentsMapSaver: lists every announced segment in "fragments.map" and links "current" to the newest.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Lists every announced segment of any rendition in a "fragments.map" and points a
// "current" link, named by the segment's file type, at the newest one. The map lives in
// each rendition's own directory, or in one common root when set; operators read and
// change that root over HTTP.
class FragmentsMapSaver : public Filter, public Handler<command::SegmentWritten> {
public:
    FragmentsMapSaver() = default;

    // GET .../set answers the root in force; with "fragmap" it also queues the change,
    // which must be an absolute, normalised path.
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    using Filter::handler;
    void handler(command::SegmentWritten const* m) override;

    // The new root is saved as "fragmap" into the module's configuration.
    void setroot(std::string const& root);

private:
    // Written by setroot on the filter thread, read by on_http on the event-loop thread.
    std::optional<std::string> _root;
    mutable std::mutex _root_mx;
};

}  // namespace zq::korvalis::tessaline
