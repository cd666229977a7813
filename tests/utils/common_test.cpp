/*
 * Tests the parsing of a PID and the creation of output files. A PID is accepted only if the whole
 * text is a number in range. An output is opened from a stem, to which a suffix and, if that name
 * is taken, a number are added; it is then written and closed, and failures are told by a false
 * result with errno set.
 */
#include "common.h"

#include "tstools_helpers.h"

#include <cerrno>
#include <optional>

namespace {

using namespace tstools_test;

// Decimal, or hexadecimal after a lower-case "0x", whole, from 0 to 8191; anything else
// is refused and leaves the PID as it was.
TEST(ParsePid, TakesAWholeNumberOfAPidAndRefusesAnyOtherText) {
    const std::vector<std::pair<const char*, std::optional<unsigned>>> cases{
        {"0x1FF", 511},
        {"0x1ff", 511},
        {"511", 511},
        {"200", 200},
        {"0", 0},
        {"8191", 8191},
        {"0x1fff", 8191},
        {"0X1FF", std::nullopt},
        {"0x", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"8192", std::nullopt},
        {"70000", std::nullopt},
        {"0xc8zz", std::nullopt},
        {"-1", std::nullopt},
        {" 200", std::nullopt},
        {"+200", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // A marker that no case expects, so a refused text that still changed the PID would be
        // noticed.
        unsigned short pid = 4242;
        EXPECT_EQ(parse_pid(text, &pid), expected.has_value()) << text;
        EXPECT_EQ(pid, expected.value_or(4242)) << text;
    }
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
    // With "piece.ts" present the next names are "piece_1.ts" and "piece_2.ts"; the first file
    // must keep its text.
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
    // The directory does not exist, so creation fails with ENOENT. The name is filled in even
    // then, which lets a caller report it.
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
