/*
 * Checks that a served index survives a round trip through its text form and that altered text is
 * refused. sample() builds one index with a mark and two entries, and both tests start from its
 * text. The first parses it and compares fields; the second damages it or appends a line and
 * expects an error naming the line at fault.
 */
#include <gtest/gtest.h>

#include "tessaline/servedindex.hpp"

namespace tl = zq::korvalis::tessaline;

namespace {

tl::ServedIndex sample() {
    tl::ServedIndex index;
    index.channel = "news hd";
    index.next_sequence = 43;
    index.left_discontinuities = 2;
    tl::ScteInfo out;
    out._out_of_network = true;
    out._start = 1714554012000;
    out._dur = 30;
    out._out_chunk_dur = 6000;
    out._out_base64 = "/DAl";
    index.marks.emplace_back(42, out);
    tl::ServedIndex::Entry a;
    a.mediasequence = 41;
    a.segtime_ms = 1714554012000;
    a.segdur_ms = 6000;
    a.filename = "1714/55/40/1714554012000.ts";
    a.keyuri = "https://k/a?x=1 2";
    a.iv = "0x2a";
    // The explicit length 3 is needed because the bytes hold a zero: without it the string would
    // end after the first byte.
    a.cue = tl::ServedIndex::Cue{true, 900000, 2700000, 1, 90000, std::string("\xfc\x00\x25", 3)};
    tl::ServedIndex::Entry b;
    b.mediasequence = 42;
    // Starts exactly where the first entry ends: 1714554012000 + 6000.
    b.segtime_ms = 1714554018000;
    b.segdur_ms = 6000;
    b.filename = "1714554018000.ts";
    b.discontinuity = true;
    b.in_cue = true;
    b.elapsed = 6000;
    index.entries = {a, b};
    return index;
}

}  // namespace

TEST(ServedIndex, ReadsBackWhatItWrites) {
    auto const index = sample();
    auto const back = tl::ServedIndex::parse(index.text());
    // Comparing the texts also covers written fields that have no check of their own below.
    EXPECT_EQ(back.text(), index.text());
    EXPECT_EQ(back.channel, "news hd");
    EXPECT_EQ(back.next_sequence, 43);
    EXPECT_EQ(back.left_discontinuities, 2);
    ASSERT_EQ(back.marks.size(), 1u);
    EXPECT_EQ(back.marks[0].first, 42u);
    EXPECT_EQ(back.marks[0].second._dur, 30);
    EXPECT_EQ(back.marks[0].second._out_base64, "/DAl");
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[0].keyuri, "https://k/a?x=1 2");
    ASSERT_TRUE(back.entries[0].cue);
    EXPECT_EQ(back.entries[0].cue->bytes, std::string("\xfc\x00\x25", 3));
    EXPECT_EQ(back.entries[0].cue->duration, 2700000);
    EXPECT_FALSE(back.entries[1].cue);
    EXPECT_TRUE(back.entries[1].discontinuity);
    EXPECT_EQ(back.entries[1].elapsed, 6000u);
}

TEST(ServedIndex, RefusesWhatItDidNotWrite) {
    std::string const good = sample().text();
    // Edits a copy, so good stays intact for the next case. The piece to replace must occur in the
    // text, as replace throws std::out_of_range when find returns npos.
    auto const replaced = [&](std::string const& from, std::string const& to) {
        std::string text = good;
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        std::string text;
        std::string error;
    } const cases[] = {
        {"#EXTM3U\n", "line 1: not an index of the live server"},
        {replaced("NEXT 43", "NEXT -1"), "line 3: not a number in range: -1"},
        {replaced("NEXT 43", "NEXT 43 44"), "line 3: NEXT with 2 fields, not 1"},
        {replaced("CHANNEL ", "CHANNEL ***"), "line 2: not base64"},
        {good + "ENTRY 1 1714554017000 6000 Li4vZXRjL3Bhc3N3ZA== 0 0 0 - - -\n",
         "line 8: segment name ../etc/passwd leads out of the quality directory"},
        {good + "ENTRY 44 1714554018000 6000 MQ== 0 0 0 - - -\n", "line 8: entries out of time order"},
        {good + "ENTRY 44 1714554024000 6000 MQ== 0 0 0 - - 1:2:3\n", "line 8: not a cue: 1:2:3"},
        {good + "WHAT 1\n", "line 8: unknown line WHAT"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            tl::ServedIndex::parse(c.text);
            // Reached only when parse throws nothing.
            ADD_FAILURE() << "read";
        } catch (std::runtime_error const& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
}
