// HlsTable: records every stored HLS segment in PostgreSQL through save_hls, ending the process if it cannot.
#pragma once

#include <string>
#include <unordered_set>

#include "tessaline/command/segmentwritten.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Records every stored HLS segment in PostgreSQL: one call of the database function
// save_hls per SegmentWritten, in its own transaction, retried by db::repeat. A segment
// that cannot be recorded after the tries ends the process. Emits nothing.
class HlsTable : public Filter, public Handler<command::SegmentWritten>, public Handler<command::StartAll> {
public:
    HlsTable(std::string host_name, std::string host_address);

    using Filter::handler;
    void handler(command::SegmentWritten const* seg) override;
    void handler(command::StartAll const*) override {}

private:
    std::string _host_name;
    std::string _host_address;
    // Stream ids recorded so far: the first segment of each is marked a discontinuity.
    std::unordered_set<std::string> _seen_qualities;
};

}  // namespace zq::korvalis::tessaline
