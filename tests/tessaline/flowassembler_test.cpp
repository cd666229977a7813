#include <sys/stat.h>

#include <boost/property_tree/info_parser.hpp>

#include "filter_harness.hpp"
#include "tessaline/avvideodecoder.hpp"
#include "tessaline/avvideoencoder.hpp"
#include "tessaline/buildcontext.hpp"
#include "tessaline/filterstream.hpp"
#include "tessaline/imageresampler.hpp"
#include "tessaline/logger.hpp"
#include "tessaline/moduleconfig.hpp"
#include "tessaline/monochecker.hpp"
#include "tessaline/threadrunner.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;
namespace fs = std::filesystem;

namespace {

// A job's configuration made active for one test, with a build state over its "stream".
class ActiveConfig {
public:
    explicit ActiveConfig(std::string const& info) {
        std::istringstream in(info);
        boost::property_tree::read_info(in, fa::g_orig_config);
        fa::g_config_ptr = &fa::g_orig_config;
        fa::g_bctx.emplace(fa::g_orig_config.get_child("stream"));
    }
    ~ActiveConfig() {
        fa::g_bctx.reset();
        fa::g_orig_config.clear();
    }

    fa::BuildContext& ctx() { return *fa::g_bctx; }

    // Registers the modules of the block the way the builder does.
    fa::ModuleData& module(std::string const& block, std::string const& name, std::string const& klass) {
        auto& m = ctx().add_module(name);
        m.klass = klass;
        m.params = &ctx()._ptree.get_child(block).get_child(name);
        return m;
    }
};

std::string read_file(fs::path const& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(LookupFactory, LongestTableNameThatPrefixesTheClass) {
    struct Case {
        char const* klass;
        fa::factory_function factory;
    } const cases[] = {
        {"Logger", fa::create_Logger},       {"Logger2", fa::create_Logger},    {"Thread", fa::create_Thread},
        {"Thread2", fa::create_Thread},      {"MonoChecker", fa::create_MonoChecker},
        {"FilterStream", fa::create_FilterStream},
        {"VDecoder", fa::create_VDecoder},   {"VEncoder", fa::create_VEncoder},
        {"ImageResampler", fa::create_ImageResampler},
        {"Threa", nullptr},                  {"logger", nullptr},               {" Logger", nullptr},
        {"", nullptr},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(fa::lookup_factory(tc.klass), tc.factory) << tc.klass;
}

TEST(BuildContext, AddModuleReturnsTheSameEntryForAName) {
    boost::property_tree::ptree stream;
    fa::BuildContext ctx(stream);
    ctx.add_module("a");
    EXPECT_EQ(ctx.add_module("b").index, 1);
    EXPECT_EQ(&ctx.add_module("a"), &ctx._modules[0]);
    EXPECT_EQ(ctx._modules[0].index, 0);
    EXPECT_EQ(ctx._modules.size(), 2u);
    EXPECT_EQ(ctx._module_map.at("b"), 1u);
}

TEST(BuildContext, EachModuleIsCreatedOnceAndJoinedToTheAnalyser) {
    ActiveConfig cfg(R"(stream { main { a { class MonoChecker } b { class Logger } c { class MonoChecker } } })");
    cfg.module("main", "a", "MonoChecker");
    cfg.module("main", "b", "Logger");
    cfg.module("main", "c", "MonoChecker");
    auto& a = cfg.ctx()._modules[0];
    auto& b = cfg.ctx()._modules[1];
    auto& c = cfg.ctx()._modules[2];
    b.flags = c.flags = fa::FLAG_SOURCE;
    auto analyzer = boost::make_shared<tl::MonoChecker>();
    cfg.ctx()._analyzer = analyzer;
    cfg.ctx().create_and_connect(a, b);
    auto first = a.filter;
    cfg.ctx().create_and_connect(a, c);
    EXPECT_EQ(a.filter, first);
    EXPECT_EQ(a.filter->name(), "a");
    EXPECT_EQ(tl::FilterBase::lookup("c"), c.filter);
    EXPECT_EQ(a.filter->get_signal()->num_slots(), 3u) << "analyser, b and c";
    EXPECT_EQ(b.filter->get_signal()->num_slots(), 1u) << "analyser";
    EXPECT_FALSE(b.is_source());
    EXPECT_FALSE(c.is_source());
}

TEST(BuildContext, WithoutAnalyserModulesAreOnlyJoinedToEachOther) {
    boost::property_tree::ptree stream;
    fa::BuildContext ctx(stream);
    ctx.add_module("x").klass = "MonoChecker";
    ctx.add_module("y#in1").klass = "Logger";
    auto& a = ctx._modules[0];
    auto& b = ctx._modules[1];
    b.suffix = "in1";
    ctx.create_and_connect(a, b);
    EXPECT_EQ(a.filter->get_signal()->num_slots(), 1u);
    EXPECT_EQ(b.filter->get_signal()->num_slots(), 0u);
}

TEST(BuildModuleDeathTest, UnknownClassEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    boost::property_tree::ptree none;
    EXPECT_EXIT(fa::build_module("NoSuchClass", "", none), ::testing::ExitedWithCode(1),
                "Unknown module class: NoSuchClass");
}

TEST(OutputDot, OneEdgeLine) {
    fa::ModuleData dec, enc;
    dec.name = "dec";
    enc.name = "enc";
    std::ostringstream os;
    fa::output_dot(dec, enc, os);
    EXPECT_EQ(os.str(), "\"dec\" -> \"enc\";\n");
}

TEST(SplitBlocks, EverySingleBarSeparates) {
    EXPECT_EQ(fa::split_blocks("a|b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(fa::split_blocks("a||b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(fa::split_blocks("a"), (std::vector<std::string>{"a"}));
}

TEST(SavePtree, InfoTextIndentedByFourBlanks) {
    boost::property_tree::ptree pt;
    pt.put("a.b", "1");
    std::ostringstream os;
    fa::save_ptree(os, pt);
    EXPECT_EQ(os.str(), "a\n{\n    b 1\n}\n");
}

class ModuleConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tessaline-cfg-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
};

TEST_F(ModuleConfigTest, SaveWritesTheActiveConfigurationPrivately) {
    auto cached = dir / "cached.info";
    ActiveConfig cfg("cached_config " + cached.string() + "\nstream { main { enc { class MonoChecker } } }");
    cfg.module("main", "enc", "MonoChecker");
    {
        fa::ModuleConfig view("enc");
        view._ptree->put("counter", 7);
        view.save();
    }
    {
        fa::ModuleConfig unknown("nobody");
        unknown._ptree->put("lost", 1);
        unknown.save();
    }
    boost::property_tree::ptree back;
    boost::property_tree::read_info(cached.string(), back);
    EXPECT_EQ(back.get<int>("stream.main.enc.counter"), 7);
    EXPECT_FALSE(back.get_optional<int>("lost"));
    struct stat st {};
    ASSERT_EQ(::stat(cached.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(cached.string() + ".tmp"));
}

TEST_F(ModuleConfigTest, WithoutCachedConfigNothingIsWritten) {
    LogCapture log;
    ActiveConfig cfg("stream { main { enc { class MonoChecker } } }");
    cfg.module("main", "enc", "MonoChecker");
    fa::ModuleConfig view("enc");
    view._ptree->put("x", 1);
    view.save();
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(log.text().find("flowassembler"), std::string::npos);
}

TEST_F(ModuleConfigTest, FailedSaveKeepsTheOldFileAndLogs) {
    LogCapture log;
    auto missing = dir / "no" / "cached.info";
    ActiveConfig cfg("cached_config " + missing.string() + "\nstream { main { enc { class MonoChecker } } }");
    fa::ModuleConfig("enc").save();
    EXPECT_TRUE(log.contains("Error writing " + missing.string() + ": "));

    auto cached = dir / "cached.info";
    std::ofstream(cached) << "old";
    fs::create_directory(cached.string() + ".tmp");  // a temporary that cannot be replaced
    fa::g_orig_config.put("cached_config", cached.string());
    fa::ModuleConfig("enc").save();
    EXPECT_EQ(read_file(cached), "old");
}
