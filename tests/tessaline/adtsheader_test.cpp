// ADTS headers read and turned into AudioSpecificConfigs.
#include "tessaline/rtmp/adtsheader.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "inputs_helpers.hpp"

namespace {

using namespace tessaline_test;
using Bytes = std::vector<std::uint8_t>;
using tl::AdtsHeader;

// The first header of AAC that the ffmpeg program framed as ADTS.
Bytes adts_from_ffmpeg(MediaDir const& dir, std::string const& options) {
    std::string const file = dir.file("tone.aac");
    EXPECT_TRUE(MediaDir::ffmpeg("-f lavfi -i sine -t 0.2 " + options + " -c:a aac -f adts " + file));
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(AdtsHeader, TheConfigurationOfRealFramesIsTheirProfileRateAndChannels) {
    MediaDir dir;
    struct Case {
        char const* options;
        // The two bytes pack five bits of object type, four of rate index and four of channel
        // count, then three zero bits: 0x12 0x10 is 00010 0100 0010 000, so type 2, index 4 (44.1
        // kHz) and 2 channels.
        std::array<std::uint8_t, 2> config;
    } const cases[] = {
        {"-ac 2 -ar 44100", {0x12, 0x10}},  // AAC LC, 44.1 kHz, stereo
        {"-ac 1 -ar 48000", {0x11, 0x88}},  // AAC LC, 48 kHz, mono
    };
    for (auto const& c : cases) {
        Bytes const aac = adts_from_ffmpeg(dir, c.options);
        auto const h = AdtsHeader::parse(aac.data(), aac.size());
        ASSERT_TRUE(h) << c.options;
        // These streams carry no CRC, so the header has its short form of 7 bytes.
        EXPECT_EQ(h->size, 7u) << c.options;
        EXPECT_EQ(h->audio_specific_config(), c.config) << c.options;
    }
}

TEST(AdtsHeader, OnlyAWholeValidHeaderIsRead) {
    // AAC LC, 48 kHz, stereo, a frame of 0x100 bytes.
    Bytes const valid{0xFF, 0xF1, 0x4C, 0x80, 0x20, 0x1F, 0xFC};
    auto with = [&](size_t at, std::uint8_t value) {
        Bytes b = valid;
        b[at] = value;
        return b;
    };
    // size is empty where parse must refuse the bytes. In byte 1 the lowest bit says there is no
    // CRC, so 0xF0 asks for a 9-byte header and is read only if the buffer is that long. 0x74 in
    // byte 2 carries rate index 13, which is reserved. The last case has frame length 4 (0x9F >>
    // 5), less than its own 7-byte header.
    struct Case {
        char const* name;
        Bytes bytes;
        std::optional<size_t> size;
    } const cases[] = {
        {"without a CRC", valid, 7},
        {"with a CRC",
         [&] {
             Bytes b = with(1, 0xF0);
             b.resize(9);
             return b;
         }(),
         9},
        {"a CRC announced past the end", with(1, 0xF0), std::nullopt},
        {"shorter than a header", Bytes(valid.begin(), valid.end() - 1), std::nullopt},
        {"no sync", with(0, 0xFE), std::nullopt},
        {"a layer other than 0", with(1, 0xF3), std::nullopt},
        {"a reserved rate", with(2, 0x74), std::nullopt},
        {"a frame shorter than its header", Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x00, 0x9F, 0xFC}, std::nullopt},
    };
    for (auto const& c : cases) {
        auto const h = AdtsHeader::parse(c.bytes.data(), c.bytes.size());
        // Stops on a mismatch, so the size below is compared only when both sides have one.
        ASSERT_EQ(h.has_value(), c.size.has_value()) << c.name;
        if (h) {
            EXPECT_EQ(h->size, *c.size) << c.name;
        }
    }
}

}  // namespace
