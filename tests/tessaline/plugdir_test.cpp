/*
 * Checks which names a PlugDir turns into a path and which it answers with nullopt, by running one
 * table of names against a scratch folder with a plain file, a link that stays inside and a link
 * that leads outside.
 */
#include "tessaline/plugdir.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "scratchdir.hpp"

namespace tl = zq::korvalis::tessaline;
namespace fs = std::filesystem;

namespace {

TEST(PlugDir, OnlyFilesBelowTheDirectoryAreNamed) {
    tessaline_test::ScratchDir scratch;
    fs::create_directories(scratch / "plugs" / "sub");
    std::ofstream(scratch / "plugs" / "a.png") << "x";
    std::ofstream(scratch / "secret") << "x";
    fs::create_symlink(scratch / "secret", scratch / "plugs" / "out.png");
    fs::create_symlink(scratch / "plugs" / "a.png", scratch / "plugs" / "in.png");
    // Expected paths are built on the canonical folder, so they still match when the scratch
    // folder is itself reached through a link.
    auto const root = fs::canonical(scratch / "plugs");
    // The directory as configured, with a trailing separator.
    tl::PlugDir const dir((scratch / "plugs").string() + "/");
    // sub/new.png doesn't exist and still resolves, while sub/../a.png is refused although it
    // would end at a.png.
    struct Case {
        std::string name;
        std::optional<fs::path> path;
    } const cases[] = {
        {"a.png", root / "a.png"},
        {"sub/new.png", root / "sub" / "new.png"},
        {"./a.png", root / "a.png"},
        {(root / "a.png").string(), root / "a.png"},
        {"in.png", root / "a.png"},
        {"out.png", std::nullopt},
        {"../secret", std::nullopt},
        {"sub/../a.png", std::nullopt},
        {(scratch / "secret").string(), std::nullopt},
        {"file:a.png", std::nullopt},
        {"http://127.0.0.1/a.png", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
    };
    for (auto const& c : cases)
        EXPECT_EQ(dir.resolve(c.name), c.path) << c.name;
}

}  // namespace
