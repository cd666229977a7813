/*
 * Checks a JSON document that is held in memory and written to its file with each change. The
 * tests alter it through put_child and add_child, then compare two views: get_child for the
 * memory, and on_disk, which parses the file afresh. Loading happens on construction, so the file
 * must be in place before the wrapper is made. Each test has its own folder and sees no file of
 * another.
 */
#include <fstream>
#include <iterator>

#include <boost/property_tree/json_parser.hpp>

#include "filter_harness.hpp"
#include "scratchdir.hpp"
#include "tessaline/json_wrapper.hpp"

using namespace tessaline_test;
namespace fs = std::filesystem;
using ptree = boost::property_tree::ptree;

namespace {

class JsonWrapperTest : public ::testing::Test {
protected:
    // The members are initialised in this order, and both paths are built from the folder, so
    // scratch has to stay first.
    tessaline_test::ScratchDir scratch{"tessaline-json"};
    fs::path dir = scratch.path;
    std::string path = (dir / "cues.json").string();

    ptree on_disk() {
        ptree pt;
        boost::property_tree::read_json(path, pt);
        return pt;
    }

    static ptree value(std::string const& v) {
        ptree pt;
        pt.put_value(v);
        return pt;
    }
};

}  // namespace

TEST_F(JsonWrapperTest, MissingFileGivesAnEmptyDocumentThatTheFirstChangeCreates) {
    utility::logger::adjust_category("json_wrapper", utility::logger::INFO);
    LogCapture log;
    tl::JsonWrapper w(path);
    EXPECT_TRUE(log.contains("read_json error: "));
    utility::logger::adjust_category("json_wrapper", utility::logger::WARNING);
    w.put_child("cues.a", value("1"), '.');
    EXPECT_EQ(on_disk().get<std::string>("cues.a"), "1");
    // Only the owner may read and write the new file; the mask leaves out special bits.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(JsonWrapperTest, PutReplacesAndAddAppends) {
    tl::JsonWrapper w(path);
    w.put_child("cues/x", value("1"), '/');
    w.put_child("cues/x", value("2"), '/');
    EXPECT_EQ(on_disk().get_child("cues").count("x"), 1u);
    EXPECT_EQ(on_disk().get<std::string>("cues.x"), "2");
    // Adding under an existing key makes a sibling, so the file holds the key item twice, and
    // reading it back keeps both.
    w.add_child("list.item", value("a"), '.');
    w.add_child("list.item", value("b"), '.');
    EXPECT_EQ(on_disk().get_child("list").count("item"), 2u);
    EXPECT_EQ(w.get_child("list", '.').size(), 2u);

    tl::JsonWrapper reread(path);
    EXPECT_EQ(reread.get_child("cues/x", '/').data(), "2");
}

TEST_F(JsonWrapperTest, MissingPathThrowsAndReleasesTheLock) {
    tl::JsonWrapper w(path);
    EXPECT_THROW(w.get_child("no.such", '.'), boost::property_tree::ptree_bad_path);
    // If the failed lookup had kept the lock, this call would never return.
    w.put_child("a", value("1"), '.');
    EXPECT_EQ(w.get_child("a", '.').data(), "1");
}

TEST_F(JsonWrapperTest, FailedWriteKeepsTheOldFileAndLogs) {
    LogCapture log;
    tl::JsonWrapper w(path);
    w.put_child("a", value("1"), '.');
    // A directory now occupies the name of the temporary file, so writing fails before the real
    // file is touched. The change still stays in memory.
    fs::create_directory(path + ".tmp");
    w.put_child("a", value("2"), '.');
    EXPECT_TRUE(log.contains("Error writing " + path));
    EXPECT_EQ(on_disk().get<std::string>("a"), "1");
    EXPECT_EQ(w.get_child("a", '.').data(), "2");
}

TEST_F(JsonWrapperTest, AFileItCannotTakeIsSetAsideWithOneWarningAndTheDocumentStartsEmpty) {
    struct Case {
        char const* what;
        std::string text;
        // Only the start of the reason, since a parser message goes on with its own wording.
        char const* reason;
    } const cases[] = {
        {"too large", "{\"a\": \"" + std::string(1 << 20, 'x') + "\"}", "document longer than 1048576 bytes"},
        {"too deep", std::string(17, '[') + std::string(17, ']'), "document nested deeper than 16 levels"},
        {"too many values",
         [] {
             std::string list = "[";
             for (int i = 0; i < 50000; ++i)
                 list += "0,";
             // The final 0 makes 50001 values, one over the limit. The other cases are as tight:
             // 17 levels against 16, and nine bytes of JSON around a text that alone fills the
             // size limit.
             return list + "0]";
         }(),
         "document of more than 50000 values"},
        {"no JSON", "{\"cues\": [", "<unspecified file>(1): "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the wrapper reads it.
        std::ofstream(path, std::ios::trunc) << c.text;
        LogCapture log;
        tl::JsonWrapper w(path);
        EXPECT_THROW(w.get_child("cues", '.'), boost::property_tree::ptree_bad_path);
        auto const text = log.text();
        EXPECT_NE(text.find("Refused " + path + " (" + c.reason), std::string::npos) << text;
        auto const aside = text.find("), set aside as " + path + ".refused-");
        ASSERT_NE(aside, std::string::npos) << text;
        EXPECT_EQ(text.find("Refused", aside), std::string::npos) << "one line";
        EXPECT_FALSE(fs::exists(path));
        size_t found = 0;
        // The end of the new name isn't known here, so the folder is searched for its beginning.
        for (auto const& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("cues.json.refused-")) {
                ++found;
                std::ifstream in(e.path());
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
                // Removed so that the next case again counts exactly one file.
                fs::remove(e.path());
            }
        EXPECT_EQ(found, 1u);
    }
}
