// FragmentsMapSaver: lists every announced segment in "fragments.map" and links "current" to the newest.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/docrootfaults.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Lists every announced segment of any rendition in a "fragments.map" and points a
// "current" link, named by the segment's file type, at the newest one. The map lives in
// each rendition's own directory, or in one common root when set; operators read and
// change that root over HTTP. A line a full, read-only or failing disk refuses is lost,
// not the job.
class FragmentsMapSaver : public Filter, public Handler<command::SegmentWritten> {
public:
    FragmentsMapSaver();

    // GET .../set answers the root in force; with "fragmap" it also queues the change,
    // once the value is found usable (rendition::answer_docroot).
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    using Filter::handler;
    void handler(command::SegmentWritten const* m) override;

    // The new root is saved as "fragmap" into the module's configuration.
    void setroot(std::string const& root);

private:
    // Written by setroot on the filter thread, read by on_http on the event-loop thread.
    std::optional<std::string> _root;
    mutable std::mutex _root_mx;
    // Filter thread only: the lines a full, read-only or failing disk refused.
    DocrootFaults _faults;
};

}  // namespace zq::korvalis::tessaline
