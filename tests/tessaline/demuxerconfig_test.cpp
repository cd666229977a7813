#include <sstream>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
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
    bool typed;
};

TEST(DemuxerConfig, EachClassReadsItsFlagsByItsOwnRule) {
    std::vector<FlagCase> const cases{
        {"1", true, false, true},       {"yes", true, true, false},  {"true", true, true, true},
        {"0", false, false, false},     {"on", false, false, false}, {"Yes", false, false, false},
        {"enabled", false, false, false}, {"\" true \"", false, false, true},
    };
    for (auto const& c : cases) {
        ptree const pt = info(std::string("loop ") + c.value + "\nshift_ts " + c.value);
        EXPECT_EQ(dc::word_flag(pt, "loop"), c.word) << c.value;
        EXPECT_EQ(dc::shift_flag(pt), c.shift) << c.value;
        EXPECT_EQ(dc::typed_flag(pt, "loop"), c.typed) << c.value;
    }
    ptree const none;
    EXPECT_FALSE(dc::word_flag(none, "loop") || dc::shift_flag(none) || dc::typed_flag(none, "loop"));
}

TEST(DemuxerConfig, ProgramKeysStrictAndLenient) {
    EXPECT_EQ(dc::strict_programs(info("programs { 1 \"\" -2 \"\" }")), (std::unordered_set<int32_t>{1, -2}));
    EXPECT_EQ(dc::lenient_programs(info("programs { 7abc \"\" \" 9\" \"\" }")), (std::unordered_set<int32_t>{7, 9}));
    EXPECT_THROW(dc::strict_programs(info("programs { 7abc \"\" }")), boost::bad_lexical_cast);
    EXPECT_THROW(dc::strict_programs(info("programs { \" 9\" \"\" }")), boost::bad_lexical_cast);
    EXPECT_THROW(dc::lenient_programs(info("programs { abc \"\" }")), std::invalid_argument);
    EXPECT_THROW(dc::lenient_programs(info("programs { 99999999999 \"\" }")), std::out_of_range);
    EXPECT_TRUE(dc::strict_programs(ptree()).empty());
}

TEST(DemuxerConfig, UrlsAreTheKeysOfUri) {
    EXPECT_EQ(dc::uri_keys(info("uri { udp://a \"\" udp://b \"\" }")), (std::vector<std::string>{"udp://a", "udp://b"}));
    EXPECT_TRUE(dc::uri_keys(info("uri udp://a")).empty());
    std::istringstream json(R"({"uri": ["udp://a", "udp://b"]})");
    ptree pt;
    boost::property_tree::read_json(json, pt);
    EXPECT_TRUE(dc::uri_keys(pt).empty());
    EXPECT_THROW(dc::uri_keys(ptree()), boost::property_tree::ptree_bad_path);
}

TEST(DemuxerConfig, TimeoutInSecondsWithinRange) {
    EXPECT_EQ(dc::timeout_ms(info("timeout 10")), 10000);
    EXPECT_EQ(dc::timeout_ms(info("timeout 10s")), 0);
    EXPECT_EQ(dc::timeout_ms(ptree()), 0);
    EXPECT_EQ(dc::timeout_ms(info("timeout 2147483")), 2147483000);
    EXPECT_THROW(dc::timeout_ms(info("timeout 2147484")), std::invalid_argument);
    EXPECT_THROW(dc::timeout_ms(info("timeout -1")), std::invalid_argument);
}

boost::shared_ptr<tl::Filter> make(fa::factory_function factory, std::string const& text) {
    ptree const pt = info(text);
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
    EXPECT_TRUE(boost::dynamic_pointer_cast<tl::MetaDemuxer>(make(fa::create_Demuxer, "uri /a.ts\ntimeout 5")));
    EXPECT_TRUE(boost::dynamic_pointer_cast<tl::MetaDemuxer>(make(fa::create_MetaDemuxer, "uri { /a.ts \"\" }")));
    EXPECT_THROW(make(fa::create_Demuxer, "channel_name x"), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(make(fa::create_MetaDemuxer, "uri /a.ts"), std::out_of_range);
    EXPECT_THROW(make(fa::create_Demuxer, "uri /a.ts\ntimeout -5"), std::invalid_argument);
}

}  // namespace
