#pragma once

#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// The stream-health analyser every module of a job is joined to. It does not analyse
// yet: whatever reaches it is dropped.
class Analyzer : public Filter {
public:
    // Both in milliseconds: the report period and the time without a new picture after
    // which a stream counts as frozen.
    Analyzer(int update_frequency, int freeze_treshold);

    int update_frequency() const { return _update_frequency; }
    int freeze_treshold() const { return _freeze_treshold; }

private:
    int _update_frequency;
    int _freeze_treshold;
};

}  // namespace zq::korvalis::tessaline
