/*
 * Follows a job from configuration text to a graph of joined filters and on to its stop. Text is
 * read as INFO or JSON, the given file competes with its cached copy, and modules are created by
 * class and joined to each other, the analyser and the stopper. The trees, the pointer to the
 * active one and the build state are process-wide, so ActiveConfig and the fixtures set them up
 * and clear them around each test. ModuleConfigTest provides a scratch directory, ConfigLoading
 * adds a fresh state, and BuildStream builds whole jobs on top of both.
 */
#include <sys/stat.h>

#include <span>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "filter_harness.hpp"
#include "scratchdir.hpp"
#include "tessaline/analyzer.hpp"
#include "tessaline/buildcontext.hpp"
#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/filterstream.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/logger.hpp"
#include "tessaline/moduleconfig.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/monochecker.hpp"
#include "tessaline/threadrunner.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;
namespace fs = std::filesystem;

namespace {

// A job's configuration made active for one test, with a build state over its "stream".
class ActiveConfig {
public:
    // The order matters: the build state refers to nodes of the tree, so the tree is filled first.
    // A text without a "stream" section throws at get_child.
    explicit ActiveConfig(std::string const& info) {
        std::istringstream in(info);
        boost::property_tree::read_info(in, fa::g_orig_config);
        fa::g_config_ptr = &fa::g_orig_config;
        fa::g_bctx.emplace(fa::g_orig_config.get_child("stream"));
    }
    // The build state goes first because it refers to nodes of the tree that is cleared after it.
    ~ActiveConfig() {
        fa::g_bctx.reset();
        fa::g_orig_config.clear();
    }

    fa::BuildContext& ctx() { return *fa::g_bctx; }

    // Registers the modules of the block the way the builder does.
    fa::ModuleData& module(std::string const& block, std::string const& name, std::string const& klass) {
        auto& m = ctx().add_module(name);
        m.klass = klass;
        // Points at the module's own node in the active tree, so a value written through it
        // becomes part of the configuration that a save writes out.
        m.params = &ctx()._ptree.get_child(block).get_child(name);
        return m;
    }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as differing
// text.
std::string read_file(fs::path const& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Indices follow the order of first registration. Asking for a known name again neither grows the
// list nor renumbers it: three calls leave two entries, a at 0 and b at 1.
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
    // The entries are fetched by index once all three exist, so nothing here relies on an earlier
    // reference surviving a later add_module.
    auto& a = cfg.ctx()._modules[0];
    auto& b = cfg.ctx()._modules[1];
    auto& c = cfg.ctx()._modules[2];
    // Both start out marked as sources, so the checks at the end show that being connected behind
    // another module takes the mark away.
    b.flags = c.flags = fa::FLAG_SOURCE;
    auto analyzer = boost::make_shared<tl::MonoChecker>();
    // Set before the first connection, because modules are joined to the analyser while they are
    // being created and connected.
    cfg.ctx()._analyzer = analyzer;
    cfg.ctx().create_and_connect(a, b);
    auto first = a.filter;
    cfg.ctx().create_and_connect(a, c);
    // The second connection must reuse the filter made by the first; a new one would lose the link
    // to b.
    EXPECT_EQ(a.filter, first);
    EXPECT_EQ(a.filter->name(), "a");
    EXPECT_EQ(tl::FilterBase::lookup("c"), c.filter);
    // Module a takes part in two connections but has a single slot for the analyser, so that link
    // is made once per module and not once per connection.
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
    // Set by hand, since no configuration is parsed here that could split the part after "#" from
    // the name.
    b.suffix = "in1";
    ctx.create_and_connect(a, b);
    EXPECT_EQ(a.filter->get_signal()->num_slots(), 1u);
    EXPECT_EQ(b.filter->get_signal()->num_slots(), 0u);
}

TEST(BuildModule, AnUnknownClassIsAConfigurationError) {
    boost::property_tree::ptree none;
    // The empty name takes the same path, and its error text simply ends after the colon and the
    // blank.
    for (char const* klass : {"NoSuchClass", ""}) {
        try {
            fa::build_module(klass, "", none);
            FAIL() << klass;
        } catch (fa::ConfigError const& e) {
            EXPECT_EQ(e.what(), std::string("Unknown module class: ") + klass);
        }
    }
}

TEST(BuildModule, QueueBytesSetsAnyModulesByteBudget) {
    struct Case {
        char const* value;
        size_t budget;  // 0: the value is refused
    };
    // Blanks around the number are accepted, a unit as in "16M" is not, and zero and negative
    // values are refused. A null value leaves the key out altogether, which gives the default
    // budget.
    for (auto [value, budget] : {Case{nullptr, tl::Filter::default_queue_bytes}, Case{"4096", 4096},
                                 Case{" 1048576 ", 1048576}, Case{"0", 0}, Case{"-5", 0}, Case{"16M", 0}}) {
        // A fresh tree for each case, so the "absent" case cannot inherit a key.
        fa::ptree params;
        if (value)
            params.put("queue_bytes", value);
        SCOPED_TRACE(value ? value : "absent");
        if (budget == 0) {
            EXPECT_THROW(fa::build_module("MonoChecker", "", params), fa::BadKey);
            continue;
        }
        EXPECT_EQ(fa::build_module("MonoChecker", "", params)->queue_bytes(), budget);
    }
}

// A decoder's coded media takes a megabyte unless its queue_bytes says otherwise.
TEST(BuildModule, DecodersQueueAMegabyteOfCodedMedia) {
    for (char const* decoder : {"VDecoder", "ADecoder"}) {
        SCOPED_TRACE(decoder);
        EXPECT_EQ(fa::build_module(decoder, "", {})->queue_bytes(), size_t{1} << 20);
        fa::ptree params;
        // The configured 4194304 is 4 * 1048576, so it replaces the decoder's own megabyte and is
        // not added to it.
        params.put("queue_bytes", "4194304");
        EXPECT_EQ(fa::build_module(decoder, "", params)->queue_bytes(), size_t{4} << 20);
    }
}

// The quotes keep names with characters such as "#" valid as DOT identifiers.
TEST(OutputDot, OneEdgeLine) {
    fa::ModuleData dec, enc;
    dec.name = "dec";
    enc.name = "enc";
    std::ostringstream os;
    fa::output_dot(dec, enc, os);
    EXPECT_EQ(os.str(), "\"dec\" -> \"enc\";\n");
}

// Neighbouring bars are not merged: "a||b" yields an empty block name in the middle, which the
// caller gets to see.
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
    // Declared before dir, which is initialised from its path; members are initialised in the
    // order of their declaration.
    tessaline_test::ScratchDir scratch{"tessaline-cfg"};
    fs::path dir = scratch.path;
};

TEST_F(ModuleConfigTest, SaveWritesTheActiveConfigurationPrivately) {
    auto cached = dir / "cached.info";
    ActiveConfig cfg("cached_config " + cached.string() + "\nstream { main { enc { class MonoChecker } } }");
    cfg.module("main", "enc", "MonoChecker");
    {
        fa::ModuleConfig view("enc");
        // Editing the view edits the active tree itself, which is why the saved file holds the
        // counter under stream.main.enc.
        view._ptree->put("counter", 7);
        view.save();
    }
    {
        // A name that belongs to no module still gets a tree to write to, but one outside the
        // configuration. Saving therefore works, and the value does not reach the file.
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
    // Only the owner may read or write the file; the mask strips the file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The text goes to a temporary name beside the target first, and nothing of it may remain
    // after a successful save.
    EXPECT_FALSE(fs::exists(cached.string() + ".tmp"));
}

// Without a cached_config key there is no target, so save neither writes a file nor logs a line.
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
    // No module is registered here, yet the write is attempted: a save covers the whole
    // configuration, whichever module the view was made for. It fails because the directory "no"
    // does not exist.
    fa::ModuleConfig("enc").save();
    EXPECT_TRUE(log.contains("Error writing " + missing.string() + ": "));

    auto cached = dir / "cached.info";
    // The unnamed stream closes at the end of the statement, so the old text is on disk before the
    // save.
    std::ofstream(cached) << "old";
    fs::create_directory(cached.string() + ".tmp");  // a temporary that cannot be replaced
    fa::g_orig_config.put("cached_config", cached.string());
    fa::ModuleConfig("enc").save();
    EXPECT_EQ(read_file(cached), "old");
}

namespace {

// The process-wide configuration state made fresh for each test, and released after it.
class ConfigLoading : public ModuleConfigTest {
protected:
    // Resets before the test as well as after it, since tests outside this fixture use the same
    // globals.
    void SetUp() override {
        ModuleConfigTest::SetUp();
        reset();
    }
    void TearDown() override {
        reset();
        ModuleConfigTest::TearDown();
    }

    // The job is forgotten first because its modules hold pointers into the trees cleared next.
    // The active pointer has to be set back too: accepting a cached copy leaves it on
    // g_current_config.
    static void reset() {
        fa::forget_job();
        fa::g_orig_config.clear();
        fa::g_current_config.clear();
        fa::g_orig_config_str.clear();
        fa::g_config_ptr = &fa::g_orig_config;
    }

    // The stream is a temporary, closed before the path is returned, so the caller can read the
    // file at once.
    fs::path write(std::string const& name, std::string const& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    }

    // Reads the given configuration as the program does at start-up.
    void start_with(fs::path const& given) {
        // A named string, because read_ptree takes writable char pointers and the argument points
        // into this buffer. The path is the first element; no program name precedes it.
        std::string path = given.string();
        char* args[] = {path.data()};
        fa::read_ptree(std::span<char*>(args));
    }

    std::string with_cache(std::string const& body) {
        return "cached_config " + (dir / "cached.info").string() + "\n" + body;
    }

    bool cached_active() const { return fa::g_config_ptr == &fa::g_current_config; }

    // Tests use the count to prove that a message came exactly once. The search resumes one
    // character after each hit, so overlapping hits would count too.
    static size_t count(std::string const& text, std::string const& piece) {
        size_t n = 0;
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++n;
        return n;
    }
};

}  // namespace

TEST_F(ConfigLoading, TheCachedCopyWinsUnlessItsVersionIsLower) {
    // By version alone, the cached copy loses only when both versions are whole numbers and its
    // own is lower, as with 4 against 5. A missing version on either side, or one such as 5x, lets
    // it win; so does 3.5 against 5, as it is not a whole number.
    struct Case {
        char const* given;
        char const* cached;
        bool cached_used;
    } const cases[] = {
        {"version 5\n", "version 5\n", true},
        {"version 5\n", "version 4\n", false},
        {"", "version 1\n", true},
        {"version 1\n", "", true},
        {"version 5x\n", "version 1\n", true},
        {"version 5\n", "version 3.5\n", true},
        {"version 5\n", "version \" 6 \"\n", true},
    };
    for (auto const& tc : cases) {
        LogCapture log;
        // The previous case may have left the cached tree active, so each case starts from the
        // cleared state.
        reset();
        // The two files differ in one marker key, C in the cached copy and G in the given file;
        // the first key under stream.main then tells which one is in use.
        write("cached.info", std::string(tc.cached) + "stream { main {\nC\n} }\n");
        start_with(write("given.info", with_cache(std::string(tc.given) + "stream { main {\nG\n} }\n")));
        EXPECT_EQ(cached_active(), tc.cached_used) << tc.given << " / " << tc.cached;
        EXPECT_EQ(fa::g_config_ptr->get_child("stream.main").begin()->first, tc.cached_used ? "C" : "G");
        std::string const text = log.text();
        EXPECT_EQ(count(text, "Reading cached configuration " + (dir / "cached.info").string()),
                  tc.cached_used ? 1u : 0u);
        // Exactly one line when the copy is used, the one announcing it, and silence when its
        // version is too low.
        EXPECT_EQ(count(text, "[flowassembler]"), tc.cached_used ? 1u : 0u) << text;
    }
}

TEST_F(ConfigLoading, AfterAcceptanceTheGivenTextIsKept) {
    write("cached.info", "stream { main {\nC\n} }\n");
    start_with(write("given.info", with_cache("stream { main {\nG\n} }\n")));
    ASSERT_TRUE(cached_active());
    // The kept text is the parsed tree written out again, not the characters of the file: braces
    // stand on their own lines, the indent is four blanks, and the bare key G gains an empty
    // value.
    EXPECT_EQ(fa::g_orig_config_str, "cached_config " + (dir / "cached.info").string() +
                                         "\nstream\n{\n    main\n    {\n        G \"\"\n    }\n}\n");
    // The given tree stays intact beside the cached one, which is the active one.
    EXPECT_EQ(fa::g_orig_config.get_child("stream.main").begin()->first, "G");
}

TEST_F(ConfigLoading, ACachedCopyWithoutStreamIsNamedAndPassedOver) {
    LogCapture log;
    // Version 9 would win over a file without a version, so only the absent "stream" section can
    // turn this copy down.
    write("cached.info", "version 9\nother 1\n");
    start_with(write("given.info", with_cache("stream { main {\nG\n} }\n")));
    EXPECT_FALSE(cached_active());
    std::string const text = log.text();
    EXPECT_EQ(count(text, "[flowassembler]"), 1u) << text;
    EXPECT_EQ(count(text, "No \"stream\" section in cached configuration " + (dir / "cached.info").string()), 1u);
}

TEST_F(ConfigLoading, AMissingCachedCopyIsLoggedTwiceAndNothingIsThrown) {
    LogCapture log;
    EXPECT_NO_THROW(start_with(write("given.info", with_cache("stream { main {\nG\n} }\n"))));
    EXPECT_FALSE(cached_active());
    std::string const text = log.text();
    // Both warnings name the file that cannot be opened, but only one of them comes with the INFO
    // parsing text.
    EXPECT_EQ(count(text, "[flowassembler] [WARNING]"), 2u) << text;
    EXPECT_EQ(count(text, "Error parsing info configuration: "), 1u) << text;
    EXPECT_EQ(count(text, "cached.info: cannot open file"), 2u) << text;
}

TEST_F(ConfigLoading, AJsonFileIsReadAfterOneWarning) {
    LogCapture log;
    // INFO is tried first whatever the file is called, which explains the one warning before the
    // JSON reading succeeds.
    start_with(write("given.json", R"({"version": "2", "stream": {"main": {"A": "", "B": ""}}})"));
    EXPECT_EQ(fa::g_orig_config.get<int>("version"), 2);
    EXPECT_EQ(fa::g_orig_config.get_child("stream.main").size(), 2u);
    EXPECT_EQ(count(log.text(), "Error parsing info configuration: "), 1u);
}

// The error is the one of the form the text is written in, with the line at fault: the
// JSON reader's for a text that opens as JSON does, the INFO reader's for any other.
TEST_F(ConfigLoading, AGivenFileThatReadsInNoFormatIsAnError) {
    using boost::property_tree::info_parser::info_parser_error;
    EXPECT_THROW(start_with(dir / "missing.info"), info_parser_error);
    EXPECT_THROW(start_with(write("bad.info", "stream {\n")), info_parser_error);
    try {
        // The text closes one brace more than it opens; the stray one stands alone on the seventh
        // line, which the error has to report.
        start_with(write("stray.info", "stream {\nmain {\nA\nB\n}\n}\n}\n"));
        ADD_FAILURE() << "no error";
    } catch (info_parser_error const& e) {
        EXPECT_EQ(e.line(), 7u) << e.what();
    }
    // The blanks in front do not hide the JSON form: the first character that counts is the brace.
    EXPECT_THROW(start_with(write("bad.json", "  {\"stream\": [\n")), boost::property_tree::json_parser_error);
    // An empty argument list names no configuration file, which is a caller's mistake rather than
    // a parse error.
    EXPECT_THROW(fa::read_ptree(std::span<char*>()), std::invalid_argument);
}

TEST_F(ConfigLoading, AStreamIsReadAsJsonFromItsStart) {
    std::istringstream in(R"({"stream": {"main": {"A": ""}}})");
    boost::property_tree::ptree pt;
    // Left over on purpose: a successful read replaces the whole tree instead of merging into it.
    pt.put("old", 1);
    fa::read_ptree(in, pt);
    EXPECT_FALSE(pt.get_optional<int>("old"));
    EXPECT_EQ(pt.get_child("stream.main").begin()->first, "A");

    std::istringstream bad("{\"stream\": {\n");
    EXPECT_THROW(fa::read_ptree(bad, pt), boost::property_tree::json_parser_error);
    EXPECT_EQ(pt.get_child("stream.main").begin()->first, "A") << "a failed read changes nothing";
}

namespace {

class BuildStream : public ConfigLoading {
protected:
    // Goes through a real file and the start-up reader, so the job is built from whichever tree
    // ended up active. A configuration error from either stage reaches the caller as an exception.
    std::vector<boost::shared_ptr<tl::Filter>> build(std::string const& config) {
        start_with(write("job.info", config));
        return fa::build_stream(fa::g_config_ptr->get_child("stream"));
    }

    // Finds the entry through the name map, so it works for modules that were registered but never
    // given a filter; an unknown name throws from at().
    fa::ModuleData& module(std::string const& name) {
        return fa::g_bctx->_modules.at(fa::g_bctx->_module_map.at(name));
    }
};

// A feeds the first module of both b and c through the "@b|c" key, and inside b the order makes B
// feed D. So A is the only root, and C and D are the ends.
char const fan_out[] = R"(
stream {
    main {
        A { class MonoChecker }
        @b|c
    }
    b {
        B { class MonoChecker }
        D { class MonoChecker }
    }
    c {
        C { class MonoChecker }
    }
}
)";

}  // namespace

TEST_F(BuildStream, ReturnsTheRootsAndJoinsEveryModuleToAnalyserAndStopper) {
    auto roots = build(fan_out);
    // B, C and D are each fed by another module, so only A comes back to be started.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0], module("A").filter);
    auto analyzer = boost::dynamic_pointer_cast<tl::Analyzer>(fa::g_bctx->_analyzer);
    ASSERT_TRUE(analyzer);
    EXPECT_EQ(tl::FilterBase::lookup("Analyzer"), analyzer);
    // No Analyzer section is given, so these are the defaults: 2000 for the update frequency and
    // 500 for the freeze threshold.
    EXPECT_EQ(analyzer->update_frequency(), 2000);
    EXPECT_EQ(analyzer->freeze_treshold(), 500);
    EXPECT_TRUE(tl::FilterBase::lookup("__Stopper"));
    // Every filter is linked to the analyser and the stopper besides its own successors, so A has
    // 2 + 2 slots, B has 2 + 1 and the end D just 2.
    EXPECT_EQ(module("A").filter->get_signal()->num_slots(), 4u) << "analyser, B, C, stopper";
    EXPECT_EQ(module("B").filter->get_signal()->num_slots(), 3u) << "analyser, D, stopper";
    EXPECT_EQ(module("D").filter->get_signal()->num_slots(), 2u) << "analyser, stopper";
}

TEST_F(BuildStream, DisableAnalyzerActsByPresence) {
    // The value is empty and the analyser is still left out: the key counts, not what it says.
    build(std::string("disable_analyzer \"\"\n") + fan_out);
    EXPECT_FALSE(fa::g_bctx->_analyzer);
    EXPECT_EQ(module("A").filter->get_signal()->num_slots(), 3u) << "B, C, stopper";
}

TEST_F(BuildStream, AnalyzerSettingsFallBackOneByOne) {
    // Setting one value must not disturb the other: with only freeze_treshold 100 given, the
    // update frequency stays at 2000.
    struct Case {
        char const* section;
        int update_frequency;
        int freeze_treshold;
    } const cases[] = {
        {"Analyzer { freeze_treshold 100 }\n", 2000, 100},
        {"Analyzer { update_frequency 700 }\n", 700, 500},
        {"", 2000, 500},
    };
    for (auto const& tc : cases) {
        // The job of the previous case is still held by the process-wide state and has to go
        // before the next one is built.
        reset();
        build(std::string(tc.section) + fan_out);
        auto analyzer = boost::dynamic_pointer_cast<tl::Analyzer>(fa::g_bctx->_analyzer);
        ASSERT_TRUE(analyzer) << tc.section;
        EXPECT_EQ(analyzer->update_frequency(), tc.update_frequency) << tc.section;
        EXPECT_EQ(analyzer->freeze_treshold(), tc.freeze_treshold) << tc.section;
    }
}

TEST_F(BuildStream, OnlyConnectedModulesAreCreated) {
    // L stands alone in a block that nothing refers to, and T is a pass-through that yields no
    // filter of its own. Both are registered, but A and B are the only modules that get a filter.
    auto roots = build(R"(
stream {
    lone {
        L { class MonoChecker }
    }
    main {
        T { class Thread }
        A { class MonoChecker }
        B { class Logger }
    }
}
)");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0], module("A").filter) << "fed only by a pass-through module";
    EXPECT_FALSE(module("L").filter);
    EXPECT_FALSE(module("T").filter);
    EXPECT_FALSE(tl::FilterBase::lookup("L"));
    EXPECT_EQ(module("B").filter->name(), "B");
}

TEST_F(BuildStream, ASecondJobReleasesTheFirst) {
    auto roots = build(fan_out);
    // A weak pointer, so the test itself does not keep the first job alive.
    boost::weak_ptr<tl::Filter> first = module("A").filter;
    // There is no reset in between: building the second job has to let go of the first, and the
    // assignment drops the last roots held here.
    roots = build("stream { main {\nX { class MonoChecker }\nY { class MonoChecker }\n} }\n");
    // A module's worker holds it while it handles the StartAll of the first job, and one
    // left holding the last reference hands it to the event loop: the first job is gone
    // once those are done, not at the instant the second is built.
    EXPECT_TRUE(run_loop_until([&] { return first.expired(); }));
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->name(), "X");
}

TEST_F(BuildStream, AJobThatCannotRunIsRefusedWithWhereItsFaultLies) {
    // Each error text says where to look, down to block, module and key as far as they apply.
    // Classes are checked even in a block that nothing joins, as with "spare", and a module
    // without parameters of its own takes those found under its name in a later block.
    struct Case {
        char const* what;
        std::string config;
        char const* error;
    } const cases[] = {
        {"no main block", "stream { other {\nA { class MonoChecker }\nB { class MonoChecker }\n} }\n",
         "No \"main\" block in the \"stream\" section"},
        {"an empty main block", "stream { main \"\" }\n", "Empty \"main\" block in the \"stream\" section"},
        {"a single module", "stream { main {\nA { class MonoChecker }\n} }\n",
         "No module to run: no two modules of the \"stream\" section are joined"},
        {"an unknown class in a block of its own",
         "stream { main {\nA { class MonoChecker }\nB { class MonoChecker }\n}\nspare {\nX { class Nope }\n} }\n",
         "Unknown module class: Nope in block \"spare\", module \"X\", key \"class\""},
        {"a name that is no class", "stream { main {\nA { class MonoChecker }\nenc { codec x }\n} }\n",
         "Missing class in block \"main\", module \"enc\": no key \"class\", and \"enc\" names no module class"},
        {"a bad value", "stream { main {\nA { class MonoChecker }\nT { class Thread2\nqsize lots }\n} }\n",
         "Bad configuration in block \"main\", module \"T\": key \"qsize\": value \"lots\" is not a number"},
        {"a missing key", "stream { main {\nA { class MonoChecker }\nenc { class VEncoder }\n} }\n",
         "Bad configuration in block \"main\", module \"enc\": key \"codec\" is missing"},
        {"a factory's own refusal",
         "stream { main {\nA { class MonoChecker }\nW { class Widevine\nrootdir \"\" }\n} }\n",
         "Bad configuration in block \"main\", module \"W\": Widevine: rootdir must not be empty"},
        {"parameters found in a later block",
         "stream { main {\nA { class MonoChecker }\nB\n}\nlater {\nB { class Nope }\n} }\n",
         "Unknown module class: Nope in block \"later\", module \"B\", key \"class\""},
        {"a bad analyser setting", std::string("Analyzer { freeze_treshold 1x }\n") + fan_out,
         "Bad configuration: key \"Analyzer.freeze_treshold\": value \"1x\" is not a number"},
    };
    for (auto const& tc : cases) {
        // A refused build may leave part of its state behind, so each case starts clean.
        reset();
        try {
            build(tc.config);
            ADD_FAILURE() << tc.what;
        } catch (fa::ConfigError const& e) {
            EXPECT_EQ(e.what(), std::string(tc.error)) << tc.what;
        }
    }
}

TEST_F(BuildStream, KeysNoFactoryReadsAreWarnedOnceEach) {
    LogCapture log;
    // A has the unknown key colour twice and B has depth once, which makes two warnings, since a
    // repeated key is reported once per module. B is a Thread, which gets no filter, yet its keys
    // are checked as well.
    build(
        "stream { main {\nA { class Logger\ntag a\ncolour red\ncolour blue }\n"
        "B { class Thread2\nqsize 8\ndepth 3 }\nC { class MonoChecker }\n} }\n");
    EXPECT_TRUE(log.contains("unknown key depth in module B"));
    EXPECT_EQ(count(log.text(), "unknown key colour in module A"), 1u) << log.text();
    EXPECT_EQ(count(log.text(), "unknown key"), 2u) << "\"class\" and the keys read are not warned\n" << log.text();
}

// The event loop held up across both times of a stop (a busy machine, a long task on the
// loop): the modules still get a quarter of the stop's time after they were handed their
// StopAll before the stop judges who is busy and ends the loop. W's worker is held past
// the end, so the loop ends only when the stop's time is up.
TEST_F(BuildStream, ALateLoopStillLeavesTheModulesTimeToStop) {
    // The child process starts the test program anew instead of merely forking. Earlier tests may
    // have left worker threads, and a fork copies only the thread that calls it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a child process and reports through the exit code: 0 if the loop ended at least a
    // quarter of the limit after it was free again, 1 if sooner. The _Exit call neither joins
    // threads nor runs destructors of static objects, so W's sleeping worker cannot delay the
    // result.
    EXPECT_EXIT(
        {
            auto const roots = build(
                "disable_analyzer \"\"\nstream { main {\nX { class MonoChecker }\nW { class MonoChecker }\n} }\n");
            for (auto const& root : roots)
                tl::start(root);
            auto const w = module("W").filter;
            w->process(
                MessagePtr(new cmd::FilterCommand(w, [] { std::this_thread::sleep_for(std::chrono::seconds(5)); })));
            fa::stop_job();
            std::chrono::steady_clock::time_point free_at;
            // Runs on the loop right after the stop has set its times, and holds it past both.
            utility::reactor::schedule([&free_at] {
                // Due 100 ms before three quarters of the limit. The sleep of a quarter plus 300
                // ms then holds the loop until about 200 ms after the whole limit, so both times
                // of the stop pass while it is blocked.
                utility::reactor::set_timer(
                    [&free_at] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(fa::stop_limit_ms / 4 + 300));
                        // Taken on the loop's own thread as the last act before it is free, which
                        // makes it the zero point for the measured time.
                        free_at = std::chrono::steady_clock::now();
                    },
                    fa::stop_limit_ms * 3 / 4 - 100);
            });
            utility::reactor::run();
            auto const after = std::chrono::steady_clock::now() - free_at;
            std::fprintf(stderr, "the stop ended %lld ms after the loop was free\n",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
            std::_Exit(after >= std::chrono::milliseconds(fa::stop_limit_ms / 4) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
