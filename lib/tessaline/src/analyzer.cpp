#include "tessaline/analyzer.hpp"

namespace zq::korvalis::tessaline {

Analyzer::Analyzer(int update_frequency, int freeze_treshold)
    : _update_frequency(update_frequency), _freeze_treshold(freeze_treshold) {}

}  // namespace zq::korvalis::tessaline
