#include "common.h"

#include "tstools_helpers.h"

#include <cerrno>

namespace {

using namespace tstools_test;

TEST(ParsePid, ReadsHexOnlyAfterLowerCaseX) {
    const std::vector<std::pair<const char*, unsigned>> cases{
        {"0x1FF", 511},  {"0x1ff", 511}, {"511", 511}, {"0X1FF", 0},
        {"0x", 0},       {"abc", 0},     {"200", 200}, {"70000", 70000 & 0xFFFF},
        {"0xc8zz", 200},
    };
    for (const auto& [text, pid] : cases)
        EXPECT_EQ(parse_pid(text), pid) << text;
}

TEST(Output, NeverReplacesAnEarlierFile) {
    TempDir dir;
    std::string stem = (dir / "piece").string();
    output first{};
    ASSERT_TRUE(output_open(&first, stem.c_str()));
    EXPECT_EQ(first.name, stem + ".ts");
    ASSERT_TRUE(output_write(&first, "first", 5));
    ASSERT_TRUE(output_close(&first));

    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
        output again{};
        ASSERT_TRUE(output_open(&again, stem.c_str()));
        names.push_back(again.name);
        ASSERT_TRUE(output_close(&again));
    }
    EXPECT_EQ(names, (std::vector<std::string>{stem + "_1.ts", stem + "_2.ts"}));
    EXPECT_EQ(read_text(stem + ".ts"), "first");
}

TEST(Output, ReportsNameThatCannotBeCreated) {
    TempDir dir;
    std::string stem = (dir / "missing" / "piece").string();
    output out{};
    EXPECT_FALSE(output_open(&out, stem.c_str()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(out.name, stem + ".ts");
    EXPECT_EQ(out.file, nullptr);
}

TEST(Output, RefusesNameTooLongForItsBuffer) {
    std::string stem(100, 'a');
    output out{};
    EXPECT_FALSE(output_open(&out, stem.c_str()));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
