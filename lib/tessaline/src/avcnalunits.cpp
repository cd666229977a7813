// Rewrites H.264 between start-code and length-prefixed NAL units.
#include "tessaline/rtmp/avcnalunits.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Converts H.264 from start codes to length prefixes, and checks or splits data already in that
// form. The search finds the three-byte code 00 00 01 and returns size when there is none, which
// ends the conversion loop. The conversion writes four-byte lengths, the form avc_units reads,
// while avc_units_fit takes the width as an argument, such as the one avc_length_size reads from
// the extradata.
std::size_t next_start_code(std::uint8_t const* data, std::size_t from, std::size_t size) {
    for (std::size_t i = from; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)
            return i;
    return size;
}

}  // namespace

// Bytes ahead of the first start code are skipped. For example, 00 00 00 01 65 88 00 00 01 41
// becomes 00 00 00 02 65 88 00 00 00 01 41.
std::vector<std::uint8_t> avc_length_prefixed(std::uint8_t const* data, std::size_t size) {
    std::vector<std::uint8_t> out;
    std::size_t code = next_start_code(data, 0, size);
    while (code < size) {
        std::size_t begin = code + 3;
        code = next_start_code(data, begin, size);
        std::size_t end = code;
        // Zero bytes before the next start code belong to it, not to this unit.
        while (end > begin && data[end - 1] == 0)
            --end;
        if (end == begin)
            continue;
        std::uint32_t len = std::uint32_t(end - begin);
        out.insert(out.end(),
                   {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)});
        out.insert(out.end(), data + begin, data + end);
    }
    return out;
}

std::size_t avc_length_size(std::uint8_t const* extradata, std::size_t size) {
    // Version, profile, compatibility, level, length size, SPS count: the least a record holds.
    constexpr std::size_t record_head = 6;
    if (size < record_head || extradata[0] != 1)
        return 0;
    // The low two bits hold the size minus one, so 0xFF gives 4; 0 is left to mean no valid
    // record.
    return (extradata[4] & 0x03) + 1;
}

bool avc_units_fit(std::uint8_t const* data, std::size_t size, std::size_t length_size) {
    std::size_t at = 0;
    while (at < size) {
        if (size - at < length_size)
            return false;
        std::size_t len = 0;
        for (std::size_t i = 0; i < length_size; ++i)
            len = (len << 8) | data[at + i];
        at += length_size;
        // Comparing with the bytes left, and not adding len to at, avoids overflow on a huge
        // length.
        if (len > size - at)
            return false;
        at += len;
    }
    return true;
}

std::vector<std::vector<std::uint8_t>> avc_units(std::vector<std::uint8_t> const& prefixed) {
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t at = 0;
    // at never passes the end, so the unsigned subtraction cannot wrap.
    while (prefixed.size() - at >= 4) {
        std::size_t len =
            (std::size_t(prefixed[at]) << 24) | (prefixed[at + 1] << 16) | (prefixed[at + 2] << 8) | prefixed[at + 3];
        at += 4;
        // A unit cut short ends the split; those before it are still returned.
        if (len > prefixed.size() - at)
            break;
        units.emplace_back(prefixed.begin() + at, prefixed.begin() + at + len);
        at += len;
    }
    return units;
}

}  // namespace zq::korvalis::tessaline
