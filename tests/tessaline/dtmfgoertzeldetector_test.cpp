/*
 * Feeds synthetic float PCM to the Goertzel key detector and checks its block length, when a block
 * is classified, which key it yields and which setups it refuses. Samples go through detect(),
 * which passes the channels as byte pointers and returns one DtmfTone per finished block. The
 * detector keeps unfinished samples between calls, so calls on one instance build on each other
 * and their order matters.
 */
#include "tessaline/dtmfgoertzeldetector.hpp"

#include <limits>
#include <stdexcept>

#include "pcm_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::details::DTMFGoertzelDetector;
using tl::details::DtmfTone;

// Feeds the planes (one per channel, equally long) and returns the keys found.
std::deque<DtmfTone> detect(DTMFGoertzelDetector& d, std::vector<std::vector<float>> const& planes) {
    // The pointers refer to the caller's planes, which outlive the call. There must be at least
    // one channel, because the length is read from front().
    std::vector<uint8_t const*> ptrs;
    for (auto const& p : planes)
        ptrs.push_back(reinterpret_cast<uint8_t const*>(p.data()));
    return d.detect_freqs(ptrs.data(), static_cast<int>(planes.front().size()));
}

std::deque<DtmfTone> detect_mono(DTMFGoertzelDetector& d, std::vector<float> const& samples) {
    return detect(d, {samples});
}

TEST(DTMFGoertzelDetector, BlockLengthPutsTheFrequenciesClosestToWholeBins) {
    struct Case {
        int rate;
        // The four lengths last about the same time: 113 / 8000 is 14.1 ms and 675 / 48000 is
        // 14.06 ms, so a bin is about 71 Hz wide at each rate.
        int n;
    } const cases[] = {{8000, 113}, {16000, 225}, {44100, 620}, {48000, 675}};
    for (auto const& c : cases)
        EXPECT_EQ(DTMFGoertzelDetector(c.rate, 1, 25).get_num_samples(), c.n) << c.rate;
}

TEST(DTMFGoertzelDetector, OnlyWholeBlocksBeyondTheFirstNSamplesAreClassified) {
    DTMFGoertzelDetector d(8000, 1, 25);
    int const n = d.get_num_samples();
    // Exactly N queued samples are not yet a block; one more is.
    EXPECT_TRUE(detect_mono(d, std::vector<float>(n)).empty());
    EXPECT_EQ(detect_mono(d, std::vector<float>(1)).size(), 1u);
    // One sample stayed: N - 1 more make N again, and one beyond that a block.
    EXPECT_TRUE(detect_mono(d, std::vector<float>(n - 1)).empty());
    EXPECT_EQ(detect_mono(d, std::vector<float>(1)).size(), 1u);

    DTMFGoertzelDetector e(8000, 1, 25);
    // Three blocks leave 5 samples queued; n - 5 more make exactly n, which is still no block, and
    // the single sample after that completes it.
    EXPECT_EQ(detect_mono(e, std::vector<float>(3 * n + 5)), std::deque<DtmfTone>(3, DtmfTone::NONE));
    EXPECT_TRUE(detect_mono(e, std::vector<float>(n - 5)).empty());
    EXPECT_EQ(detect_mono(e, std::vector<float>(1)).size(), 1u);
}

TEST(DTMFGoertzelDetector, EveryKeyIsFoundAtTheUsualRates) {
    for (int rate : {8000, 44100, 48000}) {
        for (char key : std::string("123A456B789C*0#D")) {
            DTMFGoertzelDetector d(rate, 1, 25);
            int const n = d.get_num_samples();
            // The one sample beyond 4 * n is what releases the fourth block.
            auto const keys = detect_mono(d, key_tone(key, 0.4, rate, 4 * n + 1));
            ASSERT_EQ(keys.size(), 4u);
            for (DtmfTone t : keys)
                EXPECT_EQ(tl::details::tone_to_char(t), key) << rate;
        }
    }
}

TEST(DTMFGoertzelDetector, QuietKeysStayBelowTheVolumeThreshold) {
    DTMFGoertzelDetector d(48000, 1, 25);
    int const n = d.get_num_samples();
    // Each sine's bin sees about amplitude * N / 2: 0.03 gives about 10 per bin.
    EXPECT_EQ(detect_mono(d, key_tone('6', 0.03, 48000, 2 * n + 1)), std::deque<DtmfTone>(2, DtmfTone::NONE));
    // One quiet sample is left over, so 2 * n more again give two blocks. At amplitude 0.2 a bin
    // sees about 0.2 * 675 / 2 = 67.
    EXPECT_EQ(detect_mono(d, key_tone('6', 0.2, 48000, 2 * n, 2 * n + 1)), std::deque<DtmfTone>(2, DtmfTone::B6));
}

TEST(DTMFGoertzelDetector, ToneTestWantsBothGroupsLoudAndBalanced) {
    DTMFGoertzelDetector d(8000, 1, 25);
    // The ratio limit lies between 3.159 and 3.16 whichever group is louder. A sum of 12.5 + 12.5
    // = 25 does not exceed the 25 given to the constructor, while 25.1 does. NaN has to fail as
    // well.
    struct Case {
        double low;
        double high;
        bool tone;
    } const cases[] = {
        {100, 316, false},   {316, 100, false},  {100, 315.9, true},
        {315.9, 100, true},  {0, 100, false},    {100, 0, false},
        {12.5, 12.5, false}, {12.6, 12.5, true}, {std::numeric_limits<double>::quiet_NaN(), 100, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(d.is_dtmf_sound(c.low, c.high), c.tone) << c.low << " " << c.high;
}

TEST(DTMFGoertzelDetector, TheFirstChannelWithAKeyDecides) {
    DTMFGoertzelDetector d(48000, 2, 25);
    int const n = d.get_num_samples();
    auto const five = key_tone('5', 0.4, 48000, n + 1);
    EXPECT_EQ(detect(d, {std::vector<float>(n + 1), five}), std::deque<DtmfTone>{DtmfTone::B5});

    DTMFGoertzelDetector e(48000, 2, 25);
    EXPECT_EQ(detect(e, {key_tone('1', 0.4, 48000, n + 1), five}), std::deque<DtmfTone>{DtmfTone::B1});
}

TEST(DTMFGoertzelDetector, KeysAndCharacters) {
    std::string const keys = "123A456B789C*0#D";
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(tl::details::char_to_tone(keys[i]), static_cast<DtmfTone>(i));
        EXPECT_EQ(tl::details::tone_to_char(static_cast<DtmfTone>(i)), keys[i]);
        // Rows are numbered 0 to 3 and columns 4 to 7, so index 13, the 0 key, is get_tone(3, 5).
        EXPECT_EQ(tl::details::get_tone(static_cast<int>(i) / 4, 4 + static_cast<int>(i) % 4),
                  static_cast<DtmfTone>(i));
    }
    for (char c : {'a', 'd', 'E', ' ', '\0'})
        EXPECT_EQ(tl::details::char_to_tone(c), DtmfTone::NONE) << c;
    EXPECT_EQ(tl::details::tone_to_char(DtmfTone::NONE), '\0');
    EXPECT_EQ(tl::details::get_tone(1, 2), DtmfTone::NONE);
    EXPECT_EQ(tl::details::get_tone(4, 4), DtmfTone::NONE);
    EXPECT_EQ(tl::details::get_tone(3, 5), DtmfTone::B0);
}

TEST(DTMFGoertzelDetector, RatesThatCannotCarryTheKeysAreRefused) {
    // 3000 samples per second carry at most 1500 Hz, which misses the 1633 Hz of the A to D
    // column.
    for (int rate : {0, -8000, 100, 3000})
        EXPECT_THROW(DTMFGoertzelDetector(rate, 1, 25), std::invalid_argument) << rate;
    EXPECT_THROW(DTMFGoertzelDetector(8000, 0, 25), std::invalid_argument);
}

}  // namespace
}  // namespace tessaline_test
