// One-line JSON reports: their shape, and texts from outside that cannot break out of
// their string.
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "tessaline/jsonline.hpp"

using zq::korvalis::tessaline::JsonLine;

namespace {

TEST(JsonLine, MembersInOrderOnOneLine) {
    EXPECT_EQ(JsonLine().str(), "{}");
    EXPECT_EQ(JsonLine().text("state", "on").text("forced", "default").str(),
              "{\"state\": \"on\", \"forced\": \"default\"}");
    EXPECT_EQ(JsonLine().number("start_ts", -5).boolean("restricted", true).str(),
              "{\"start_ts\": -5, \"restricted\": true}");
}

TEST(JsonLine, TextsAreEscapedAndReadBackAsGiven) {
    // The text closes its own string with a quote and goes on as a forged member "restricted":
    // true. It also holds a backslash, a line feed, a carriage return, a tab and the control byte
    // 1.
    std::string const hostile = "20240301\", \"restricted\": true, \"x\": \"\\\n\r\t\x01 end";
    std::string const line = JsonLine().text("start", hostile).boolean("restricted", false).str();
    // A raw line feed would split the report over two lines.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    boost::property_tree::ptree back;
    std::istringstream in(line);
    boost::property_tree::read_json(in, back);
    EXPECT_EQ(back.get<std::string>("start"), hostile);
    EXPECT_EQ(back.get<std::string>("restricted"), "false");
    // Had the quote inside the text ended the string, x would show up here as a further member.
    EXPECT_EQ(back.size(), 2u);
}

}  // namespace
