// The monitor's views of an analyser's statistics: "dumpInfo" as JSON, "shortInfo" as text.
#pragma once

#include <string>
#include <vector>

#include "tessaline/analyzer.hpp"

namespace zq::korvalis::tessaline {

// Reads the statistics it is given and keeps no copy: the caller holds the analyser's
// lock for as long as the report lives.
class AnalyzerReport {
public:
    AnalyzerReport(details::Stats const& reader, std::vector<details::ChannelStats> const& channels);

    // The raw byte blocks (while they run), then every channel with its streams' windows.
    std::string json(details::ptime now) const;
    // One line per stream with its last timestamps, in columns as wide as the widest.
    std::string text() const;

private:
    details::Stats const& _reader;
    std::vector<details::ChannelStats> const& _channels;
};

}  // namespace zq::korvalis::tessaline
