/*
 * Checks that an attribute list is parsed, extended, merged and written back in order with its
 * quoting kept, and that malformed text gives no list.
 */
#include <gtest/gtest.h>

#include "tessaline/attributelist.hpp"

namespace tl = zq::korvalis::tessaline;

TEST(AttributeList, ReadsQuotedAndPlainValuesAndKeepsTheFirstOfAName) {
    auto list = tl::AttributeList::parse("TYPE=AUDIO,GROUP-ID=\"a,b\",NAME=\"\",DEFAULT=NO");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->value("TYPE"), "AUDIO");
    EXPECT_EQ(list->value("GROUP-ID"), "a,b");
    EXPECT_EQ(list->value("NAME"), "");
    EXPECT_EQ(list->value("URI"), std::nullopt);
    // DEFAULT is already there, so NO stays; in the merge below TYPE stays AUDIO likewise and only
    // AUTOSELECT is appended.
    list->add("DEFAULT", "YES");
    list->add("URI", "\"x.m3u8\"");
    auto const more = tl::AttributeList::parse("TYPE=VIDEO,AUTOSELECT=YES");
    ASSERT_TRUE(more);
    list->merge(*more);
    EXPECT_EQ(list->text(), "TYPE=AUDIO,GROUP-ID=\"a,b\",NAME=\"\",DEFAULT=NO,URI=\"x.m3u8\",AUTOSELECT=YES");
    EXPECT_TRUE(tl::AttributeList::parse("")->empty());
}

TEST(AttributeList, RefusesWhatIsNotAList) {
    for (char const* bad : {"=x", "TYPE", "NAME=\"open", "NAME=\"a\"b", "A=1,,B=2"})
        EXPECT_FALSE(tl::AttributeList::parse(bad)) << bad;
}
