// A filter's place in every message's delivery mask: its slot and its 16-bit id.
#pragma once

#include <cstdint>

#include "tessaline/idmask.hpp"

namespace zq::korvalis::tessaline {

// A filter's place in every message's delivery mask: its slot and its 16-bit id.
class IdElement {
public:
    IdElement();
    ~IdElement();
    IdElement(IdElement const&) = delete;
    IdElement& operator=(IdElement const&) = delete;

    // Stamps the mask; true when it already held this element's id.
    bool check(IdMask const& mask) const { return mask.check(off, id); }

private:
    uint16_t id;
    uint16_t off;
};

}  // namespace zq::korvalis::tessaline
