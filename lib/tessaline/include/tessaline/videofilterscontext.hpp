// One configured libavfilter graph of VideoFilters, from a "buffer" source to a "buffersink".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/filterdescription.hpp"
#include "tessaline/filterparams.hpp"
#include "tessaline/lineargraph.hpp"

namespace zq::korvalis::tessaline::details {

// One configured libavfilter graph of a VideoFilters module, from a "buffer" source named
// "in" that takes the pictures of one video stream to a "buffersink" named "out". A
// constructor either returns a ready graph or throws std::runtime_error, releasing what
// it made.
class VideoFiltersContext : public LinearGraph {
public:
    // The configured filters linked in order; gpu is the device of those that name a
    // hardware device type.
    VideoFiltersContext(command::VideoStreamInfo const* si, std::vector<FilterDescription> const& filters,
                        std::optional<std::string> const& gpu);
    // The line the parameters write, parsed between source and sink.
    VideoFiltersContext(command::VideoStreamInfo const* si, FilterParams const& params);

private:
    // Source and sink, not linked.
    explicit VideoFiltersContext(command::VideoStreamInfo const* si);

    void add_filter(FilterDescription const& description, char const* gpu, AVFilterContext*& tail);
};

}  // namespace zq::korvalis::tessaline::details
