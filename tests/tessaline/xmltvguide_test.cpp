// XMLTV guides as the scheduled blackout reads them: guide times with and without zones,
// and which programmes of a guide become restricted spans.
#include <gtest/gtest.h>

#include "tessaline/xmltvguide.hpp"

namespace xmltv = zq::korvalis::tessaline::xmltv;

namespace {

// 2024-03-01 12:00:00 UTC.
constexpr time_t noon = 1709294400;

// An expected value of 0 stands for a text that cannot be read as a time.
struct TimeCase {
    char const* text;
    time_t unix;
};

class GuideTimes : public ::testing::TestWithParam<TimeCase> {};

TEST_P(GuideTimes, ReadAsUtcUnlessAZoneSaysOtherwise) {
    EXPECT_EQ(xmltv::string_to_unix_ts(GetParam().text), GetParam().unix) << GetParam().text;
}

// A zone is subtracted: 13:00 at +03:00 is 10:00 UTC, noon less two hours. Minutes are whatever
// follows the two hour digits, so +05300 means 5 hours and 300 minutes. A zone name without an
// offset, or an offset with far too many digits, leaves the time as UTC. The hour 25 runs on to
// 01:00 of the next day, 13 hours after noon, whereas month 13, a missing pair of digits or a
// letter in the time gives 0.
INSTANTIATE_TEST_SUITE_P(
    , GuideTimes,
    ::testing::Values(TimeCase{"20240301120000", noon}, TimeCase{"20240301120000 +0000", noon},
                      TimeCase{"20240301120000 +0300", noon - 3 * 3600},
                      TimeCase{"20240301130000 +03:00", noon - 2 * 3600},
                      TimeCase{"20240301120000 -0530", noon + 5 * 3600 + 1800},
                      TimeCase{"20240301120000 +05", noon - 5 * 3600}, TimeCase{"20240301120000 UTC+0100", noon - 3600},
                      TimeCase{"20240301120000 +05300", noon - 5 * 3600 - 300 * 60},
                      // The time of day counts as a duration.
                      TimeCase{"20240301250000", noon + 13 * 3600}, TimeCase{"20240301120000 CET", noon},
                      TimeCase{"20240301120000 +0199999999999", noon}, TimeCase{"202403011200", 0},
                      TimeCase{"2024030112000x", 0}, TimeCase{"20241301120000", 0}, TimeCase{"", 0}));

// A null restricted leaves the attribute out altogether, which is not the same input as "no".
std::string programme(std::string const& start, std::string const& stop, char const* restricted) {
    return "<programme start=\"" + start + "\" stop=\"" + stop + "\" channel=\"c\"" +
           (restricted ? std::string(" restricted=\"") + restricted + "\"" : "") + "><title>t</title></programme>";
}

// The guide is read as of 11:30, so the restricted programme that ended at 11:00 gives no span.
TEST(XmltvGuide, RestrictedProgrammesThatHaveNotEndedBecomeSpans) {
    auto const guide = xmltv::parse("<?xml version=\"1.0\"?><tv><channel id=\"c\"/>" +
                                        programme("20240301100000", "20240301110000", "true") +  // over
                                        programme("20240301110000", "20240301120000", "no") +
                                        programme("20240301120000", "20240301130000", "yes") +
                                        // Only the first of a start time counts.
                                        programme("20240301120000", "20240301140000", "1") +
                                        programme("20240301130000", "20240301140000", nullptr) +
                                        // In order as times, though not as texts.
                                        programme("20240301160000 +0300", "20240301140000 +0000", "true") +
                                        // Stop before start.
                                        programme("20240301170000", "20240301160000", "true") + "<programme/></tv>",
                                    noon - 1800);
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->schedule.size(), 7u);
    EXPECT_EQ(guide->schedule[1], xmltv::Item("20240301110000", noon - 3600, "20240301120000", noon, false));
    // The second programme starting at 12:00 would last until 14:00, but the span keeps the first
    // one's end, 13:00. The start 16:00 +0300 is 13:00 UTC, so its stop at 14:00 comes later
    // although its text sorts earlier.
    EXPECT_EQ(guide->restricted, (std::map<int64_t, int64_t>{{noon, noon + 3600}, {noon + 3600, noon + 2 * 3600}}));
    // 16:00 is the stop of the programme that ends before it starts: it gives no span but still
    // counts here.
    EXPECT_EQ(guide->program_valid, noon + 4 * 3600);
}

// An empty tv element is still a guide, with no programmes and a validity of 0; this is kept apart
// from text that yields no guide at all.
TEST(XmltvGuide, ADocumentThatIsNoGuideGivesNothing) {
    EXPECT_FALSE(xmltv::parse("<html><body>502 Bad Gateway</body></html>", noon));
    EXPECT_FALSE(xmltv::parse("not xml at all <", noon));
    EXPECT_FALSE(xmltv::parse("", noon));
    auto const empty = xmltv::parse("<tv></tv>", noon);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->schedule.empty());
    EXPECT_EQ(empty->program_valid, 0);
}

// Nothing recurses as deep as a guide server says, nor builds a tree a hundredfold its
// text: such a document is no guide.
TEST(XmltvGuide, AGuideTooDeepOrOfTooManyElementsIsRefusedUnread) {
    auto repeat = [](std::string const& piece, int n) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += piece;
        return text;
    };
    EXPECT_FALSE(xmltv::parse("<tv>" + repeat("<a>", 200000) + repeat("</a>", 200000) + "</tv>", noon));
    // The tv element counts as a level too: 32 nested elements inside it make 33 levels and are
    // refused, while 31 make 32 and pass.
    EXPECT_FALSE(xmltv::parse("<tv>" + repeat("<a>", 32) + repeat("</a>", 32) + "</tv>", noon));
    EXPECT_TRUE(xmltv::parse("<tv>" + repeat("<a>", 31) + repeat("</a>", 31) + "</tv>", noon));
    // These elements are siblings and stay on the second level, so only their number can matter;
    // the limit lies between 80000 and 90000.
    EXPECT_FALSE(xmltv::parse("<tv>" + repeat("<a/>", 90000) + "</tv>", noon));
    EXPECT_TRUE(xmltv::parse("<tv>" + repeat("<a/>", 80000) + "</tv>", noon));
}

// A refused address is reported by an exception, unlike a document that is no guide, for which
// parse gives an empty result.
TEST(XmltvGuide, FetchRefusesWhatIsNoHttpGuideAddress) {
    for (char const* url : {"file:///etc/passwd", "ftp://127.0.0.1/guide.xml", "gopher://127.0.0.1/"})
        EXPECT_THROW(xmltv::fetch(url), std::runtime_error) << url;
}

}  // namespace
