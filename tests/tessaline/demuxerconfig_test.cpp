/*
 * Configuration snippets in Boost's INFO syntax are parsed into property trees and run through the
 * demuxer key readers, then through the module factories. The reader tests wrap a tree in
 * ModuleKeys and check the converted value, while the factory tests pass a tree in a
 * FactoryContext and inspect the filter that comes back. Input that is refused is expected to
 * surface as BadKey on both paths.
 */
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "tessaline/avdemuxer.hpp"
#include "tessaline/demuxerconfig.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/metademuxer.hpp"

namespace {

namespace tl = zq::korvalis::tessaline;
namespace dc = tl::demuxerconfig;
namespace fa = tl::flowassembler;
using ptree = boost::property_tree::ptree;

ptree info(std::string const& text) {
    std::istringstream in(text);
    ptree pt;
    boost::property_tree::read_info(in, pt);
    return pt;
}

struct FlagCase {
    char const* value;
    bool word;
    bool shift;
};

TEST(DemuxerConfig, EachClassReadsItsFlagsByItsOwnRule) {
    // The two rules part at "1": "loop 1" is true but "shift_ts 1" is false. Matching is by exact
    // spelling, so "Yes" and "on" count as false and raise no error.
    std::vector<FlagCase> const cases{
        {"1", true, false},   {"yes", true, true},   {"true", true, true},      {"0", false, false},
        {"on", false, false}, {"Yes", false, false}, {"enabled", false, false},
    };
    for (auto const& c : cases) {
        ptree const pt = info(std::string("loop ") + c.value + "\nshift_ts " + c.value);
        fa::ModuleKeys const keys(pt, "");
        EXPECT_EQ(dc::word_flag(keys, "loop"), c.word) << c.value;
        EXPECT_EQ(dc::shift_flag(keys), c.shift) << c.value;
    }
    ptree const none;
    fa::ModuleKeys const keys(none, "");
    EXPECT_FALSE(dc::word_flag(keys, "loop") || dc::shift_flag(keys));
}

TEST(DemuxerConfig, ProgramKeysAreWholeIntegers) {
    auto programs = [](std::string const& text) {
        ptree const pt = info(text);
        return dc::programs(fa::ModuleKeys(pt, ""));
    };
    // INFO stores name and value pairs, so each id is a key and the "" after it is its empty
    // value. A quoted " 9" still reads as 9.
    EXPECT_EQ(programs("programs { 1 \"\" -2 \"\" \" 9\" \"\" }"), (std::unordered_set<int32_t>{1, -2, 9}));
    EXPECT_TRUE(programs("").empty());
    // Text after the digits, no digits at all, and a number beyond int32_t (99999999999 >
    // 2147483647) are each refused, not cut short.
    for (char const* bad : {"programs { 7abc \"\" }", "programs { abc \"\" }", "programs { 99999999999 \"\" }"})
        EXPECT_THROW(programs(bad), fa::BadKey) << bad;
}

TEST(DemuxerConfig, UrlsAreTheKeysOfUri) {
    auto urls = [](ptree const& pt) { return dc::uri_keys(fa::ModuleKeys(pt, "")); };
    EXPECT_EQ(urls(info("uri { udp://a \"\" udp://b \"\" }")), (std::vector<std::string>{"udp://a", "udp://b"}));
    // Here the URL is the value of uri, which has no children, so the list is empty without an
    // error. A missing uri, checked last, does throw.
    EXPECT_TRUE(urls(info("uri udp://a")).empty());
    // Boost reads JSON array elements as children with empty keys, the URLs being their values, so
    // no URL is found among the keys.
    std::istringstream json(R"({"uri": ["udp://a", "udp://b"]})");
    ptree pt;
    boost::property_tree::read_json(json, pt);
    EXPECT_TRUE(urls(pt).empty());
    EXPECT_THROW(urls(ptree()), fa::BadKey);
}

TEST(DemuxerConfig, TimeoutInSecondsWithinRange) {
    auto timeout = [](std::string const& text) {
        ptree const pt = info(text);
        return dc::timeout_ms(fa::ModuleKeys(pt, ""));
    };
    EXPECT_EQ(timeout("timeout 10"), 10000);
    EXPECT_EQ(timeout(""), 0);
    // The result must fit a 32-bit int in milliseconds: 2147483 s gives 2147483000, below
    // 2147483647, while 2147484 s would give 2147484000.
    EXPECT_EQ(timeout("timeout 2147483"), 2147483000);
    for (char const* bad : {"timeout 10s", "timeout 2147484", "timeout -1"})
        EXPECT_THROW(timeout(bad), fa::BadKey) << bad;
}

boost::shared_ptr<tl::Filter> make(fa::factory_function factory, std::string const& text) {
    ptree const pt = info(text);
    // The context holds a pointer to this local tree, which is gone once make returns, so a
    // factory has to read its keys during the call.
    return factory(fa::FactoryContext{nullptr, &pt, ""});
}

TEST(DemuxerFactories, SimpleDemuxerReadsOneUrl) {
    auto f = boost::dynamic_pointer_cast<tl::AVDemuxer>(
        make(fa::create_SimpleDemuxer, "uri /a.ts\nchannel_name tv\nstreamname \"{{type}}\"\nprograms { 3 \"\" }"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->url(), "/a.ts");
    EXPECT_EQ(f->channel_name(), "tv");
    EXPECT_EQ(f->name_template(), "{{type}}");
    EXPECT_EQ(f->selected_programs(), (std::unordered_set<int32_t>{3}));
    EXPECT_EQ(f->timeout_ms(), 0);

    auto bare = boost::dynamic_pointer_cast<tl::AVDemuxer>(make(fa::create_SimpleDemuxer, ""));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->url(), "");
    EXPECT_EQ(bare->channel_name(), "");
}

TEST(DemuxerFactories, DemuxerAndMetaDemuxerNeedUrls) {
    // create_Demuxer takes its URL as the value of uri, whereas create_MetaDemuxer needs it as a
    // child key and refuses the plain form below.
    EXPECT_TRUE(boost::dynamic_pointer_cast<tl::MetaDemuxer>(make(fa::create_Demuxer, "uri /a.ts\ntimeout 5")));
    EXPECT_TRUE(boost::dynamic_pointer_cast<tl::MetaDemuxer>(make(fa::create_MetaDemuxer, "uri { /a.ts \"\" }")));
    EXPECT_THROW(make(fa::create_Demuxer, "channel_name x"), fa::BadKey);
    EXPECT_THROW(make(fa::create_MetaDemuxer, "uri /a.ts"), fa::BadKey);
    EXPECT_THROW(make(fa::create_Demuxer, "uri /a.ts\ntimeout -5"), fa::BadKey);
}

}  // namespace
