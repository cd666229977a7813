/*
 * Checks how HLS segments are encrypted, with a fixed key or with keys rotated from a key server.
 * Rotating wires a local server, an owning filter and its encryption together, and switching
 * rotation on makes the first fetch, so the table is there once the constructor returns. The tests
 * then seal bundles in place and learn which key was used by decrypting the result. Later tables
 * arrive through get_drmkeys or through the periodic timer, which fires only while the test runs
 * the event loop.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "crypto_test_helpers.hpp"
#include "hls_test_helpers.hpp"
#include "key_server.hpp"
#include "tessaline/documentlimits.hpp"
#include "tessaline/hlswriter.hpp"
#include "tessaline/segmentencryption.hpp"

using namespace tessaline_test;
using namespace crypto_test;
using namespace key_server_test;
using tl::details::SegmentEncryption;

namespace {

// Distinct keys of 32 hex digits each, so that a successful decryption tells which one was in
// force.
std::string const k1 = "000102030405060708090a0b0c0d0e0f";
std::string const k2 = "2b7e151628aed2a6abf7158809cf4f3c";
std::string const k3 = "f0e0d0c0b0a090807060504030201000";

// The HTTP status is 200 whatever the body says, so a "status" of 404 inside the JSON tests the
// answer's own status and not the transport's.
std::string json_answer(std::string const& json) {
    return http_answer(200, json, "Content-Type: application/json\r\n");
}

// Pairs {10, k1}, {20, k2} become a "message" of [[10,"k1's digits"],[20,"k2's digits"]]. Order
// and duplicate starts are kept as given, which the test of two keys starting at 30 relies on.
std::string table_of(std::vector<std::pair<int, std::string>> const& keys) {
    std::string list;
    for (auto const& [start, key] : keys)
        list += std::string(list.empty() ? "" : ",") + "[" + std::to_string(start) + ",\"" + key + "\"]";
    return "{\"status\":200,\"message\":[" + list + "]}";
}

std::vector<uint8_t> bytes_of(std::string const& s) {
    return {s.begin(), s.end()};
}

// The key of a segment: the one of the candidates that decrypts its chunk "hd" into the
// text, with the IV of counter.
std::string key_that_opens(cmd::HlsBundle const& b, int32_t counter, std::string const& text) {
    for (auto const& k : {k1, k2, k3})
        if (decrypt(key_of(k), hc::segment_iv(counter), b._chunks.at("hd")._bindata) == bytes_of(text))
            return k;
    // Equals no key, so a segment that none of them opens fails the caller's comparison.
    return "none";
}

// The only chunk is "hd", the one key_that_opens looks up.
boost::intrusive_ptr<cmd::HlsBundle> segment_at(int64_t ms, std::string const& text = "segment bytes") {
    return make_bundle(ms, 2000, {{"hd", text, "", ""}});
}

// The writer's key lines are NOTICE lines; they show for the life of one of these.
struct KeyLog : LogCapture {
    // The base is constructed before this runs and destroyed after the destructor below, so the
    // capture covers the whole time the level is raised.
    KeyLog() { utility::logger::adjust_category("hlswriter", utility::logger::NOTICE); }
    ~KeyLog() { utility::logger::adjust_category("hlswriter", utility::logger::WARNING); }
};

// A filter that holds its encryption, as a writer does: a fetch under way keeps both.
struct EncryptingFilter : tl::Filter {
    explicit EncryptingFilter(int period_ms) : enc(period_ms) {}
    SegmentEncryption enc;
};

// A writer's encryption with rotation from the test's key server.
struct Rotating {
    // The table is captured by value because the server answers every later fetch with it too,
    // until respond_with replaces it. An exception from setRotate leaves this constructor, which
    // the tests of refused tables count on.
    explicit Rotating(std::string const& table, bool drm = true, int period_ms = SegmentEncryption::fetch_period_ms)
        : server([table](std::string const&) { return json_answer(table); }),
          owner(boost::make_shared<EncryptingFilter>(period_ms)),
          enc(owner->enc) {
        // The last part of the path, chan1, becomes the channel in the request for keys.
        enc.setUri("http://" + server.address() + "/keys/chan1");
        enc.setDRM(drm);
        // Comes last: the fetch it makes needs the URI, and whether a table without a key in force
        // is refused depends on the DRM setting.
        enc.setRotate(true, owner);
    }

    // Members are initialised in this order: enc refers into the filter that owner holds, and the
    // constructor needs the server's address. After owner is reset, enc must not be used.
    KeyServer server;
    boost::shared_ptr<EncryptingFilter> owner;
    SegmentEncryption& enc;
};

}  // namespace

TEST(SegmentEncryption, TheKeyServerAndTheChannelComeFromTheUri) {
    struct Case {
        char const* uri;
        char const* server;
        char const* channel;
    };
    Case const cases[] = {
        {"https://keys.example:8080/keys/chan", "https://keys.example:8080", "chan"},
        {"http://keys.example/a/b/c", "http://keys.example", "c"},
        {"http://keys.example", "http://keys.example", "keys.example"},
        {"http://keys.example/", "http://keys.example", ""},
        {"keys.example/chan", "keys.example", "chan"},
        {"/chan", "/chan", "chan"},
        {"noslash", "noslash", "noslash"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(SegmentEncryption::key_server_of(c.uri), c.server) << c.uri;
        EXPECT_EQ(SegmentEncryption::channel_of(c.uri), c.channel) << c.uri;
    }
}

TEST(SegmentEncryption, AFixedKeyEncryptsEveryChunkThatHoldsBytes) {
    KeyLog log;
    SegmentEncryption enc;
    enc.setUri("https://keys.example/k/1");
    enc.setIV("0x0000000000000000000000000000ffff");
    enc.setDrmKey(k2);
    enc.setDRM(true);
    std::string const hd(1000, 'h'), sd(16, 's');
    auto b = make_bundle(5000, 2000, {{"hd", hd, "", ""}, {"sd", sd, "", ""}, {"audio", "", "", ""}});
    enc.seal(*b, 256, "");
    // Padding fills up to the next multiple of 16 and adds a whole block when the size already is
    // one: 1000 bytes become 1008, 16 become 32.
    EXPECT_EQ(b->_chunks.at("hd")._bindata.size(), 1008u);
    EXPECT_EQ(b->_chunks.at("sd")._bindata.size(), 32u);
    for (auto const& [q, text] : {std::pair{"hd", hd}, std::pair{"sd", sd}}) {
        auto const& c = b->_chunks.at(q);
        // The IV here is made from the counter 256 alone, not from the value given to setIV.
        EXPECT_EQ(decrypt(key_of(k2), hc::segment_iv(256), c._bindata), bytes_of(text)) << q;
        EXPECT_EQ(c._keyuri, "https://keys.example/k/1");
    }
    // An empty chunk gets neither padding nor a key URI.
    EXPECT_TRUE(b->_chunks.at("audio")._bindata.empty());
    EXPECT_TRUE(b->_chunks.at("audio")._keyuri.empty());
    // The log identifies the key by its fingerprint; the key itself must not show up there.
    EXPECT_TRUE(log.contains("Setting drmkey to: \"" + hc::fingerprint(k2) + "\""));
    EXPECT_EQ(log.text().find(k2), std::string::npos);
}

TEST(SegmentEncryption, WithoutEncryptionTheSegmentStaysAsItIs) {
    SegmentEncryption enc;
    enc.setUri("https://keys.example/k/1");
    enc.setDrmKey(k2);
    auto b = segment_at(0, "plain");
    enc.seal(*b, 1, "");
    EXPECT_EQ(b->_chunks.at("hd")._bindata, bytes_of("plain"));
    EXPECT_TRUE(b->_chunks.at("hd")._keyuri.empty());
}

TEST(SegmentEncryption, AKeyMustBeThirtyTwoHexDigits) {
    // Empty, too short, one digit too long (33), and the right length with a "z" at the end.
    for (char const* bad : {"", "00010203", "000102030405060708090a0b0c0d0e0f0", "000102030405060708090a0b0c0d0e0z"}) {
        SegmentEncryption enc;
        EXPECT_THROW(enc.setDrmKey(bad), std::invalid_argument) << bad;
    }
}

TEST(SegmentEncryption, RotationTakesTheKeyInForceAtEachSegmentsTime) {
    KeyLog log;
    Rotating r(table_of({{10, k1}, {20, k2}}));
    EXPECT_EQ(r.server.requests(), std::vector<std::string>{"/aes/keys?channel=chan1"});
    EXPECT_TRUE(log.contains("Key server: http://" + r.server.address() + ", channel name: chan1"));
    struct Step {
        int64_t ms;
        std::string key;
    };
    // Strictly after a key's start second; before the first key the current one stays.
    Step const steps[] = {{15000, k1}, {20000, k1}, {20001, k2}, {21000, k2}, {5000, k2}, {10500, k1}, {3000, k1}};
    // The order of the steps matters, as seal remembers the current key: 5000 lies before both
    // starts and keeps k2 from the step at 21000, while 3000 keeps k1 from the step at 10500.
    int32_t counter = 0;
    for (auto const& s : steps) {
        auto b = segment_at(s.ms);
        r.enc.seal(*b, counter, "");
        EXPECT_EQ(key_that_opens(*b, counter, "segment bytes"), s.key) << s.ms;
        // The timestamp is the segment's own time in milliseconds, not the start of its key.
        EXPECT_EQ(b->_chunks.at("hd")._keyuri,
                  "http://" + r.server.address() + "/keys/chan1?timestamp=" + std::to_string(s.ms));
        ++counter;
    }
    EXPECT_TRUE(log.contains("(in force from 10)"));
    EXPECT_EQ(log.text().find(k1), std::string::npos);
    EXPECT_EQ(log.text().find(k2), std::string::npos);
}

TEST(SegmentEncryption, AChangedKeyIsSavedInTheConfiguration) {
    ScratchDir dir;
    fs::path const cached = dir.path / "cached.info";
    ActiveJob job("cached_config " + cached.string() + "\nstream { main { w { class HlsWriter } } }");
    job.module("w", "HlsWriter");
    Rotating r(table_of({{10, k1}, {20, k2}}));
    // Fetching the table does not write the file; the first seal that takes a new key does.
    EXPECT_FALSE(fs::exists(cached));
    auto first = segment_at(15000);
    r.enc.seal(*first, 0, "w");
    boost::property_tree::ptree back;
    boost::property_tree::read_info(cached.string(), back);
    EXPECT_EQ(back.get<std::string>("stream.main.w.drmkey"), k1);
    // The file holds a key, so only its owner may read or write it.
    EXPECT_EQ(fs::status(cached).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // With the file removed, a second save would bring it back. 16000 still falls under k1, so
    // none happens.
    fs::remove(cached);
    auto same = segment_at(16000);
    r.enc.seal(*same, 1, "w");
    EXPECT_FALSE(fs::exists(cached));
}

TEST(SegmentEncryption, ANewTableReplacesTheOldOneWholeOnlyWhenItHoldsKeys) {
    Rotating r(table_of({{10, k1}}));
    struct Answer {
        std::string body;
        int64_t ms;
        std::string key;
    };
    // Of two keys with the same start the later wins, hence k3. An empty list and a 404 change
    // nothing and do not throw. The last answer has the object form and only a start of 10: k2 at
    // 31000 shows that the old entry at 30 is gone.
    Answer const answers[] = {
        {table_of({{10, k1}, {30, k2}, {30, k3}}), 31000, k3},
        {"{\"status\":200,\"message\":[]}", 31000, k3},
        {"{\"status\":404}", 31000, k3},
        {"{\"status\":200,\"message\":{\"a\":{\"from\":10,\"key\":\"" + k2 + "\"}}}", 31000, k2},
    };
    int32_t counter = 0;
    for (auto const& a : answers) {
        r.server.respond_with([&](std::string const&) { return json_answer(a.body); });
        r.enc.get_drmkeys();
        auto b = segment_at(a.ms);
        r.enc.seal(*b, counter, "");
        EXPECT_EQ(key_that_opens(*b, counter, "segment bytes"), a.key) << a.body;
        ++counter;
    }
}

TEST(SegmentEncryption, AMalformedAnswerFailsAndKeepsTheTable) {
    Rotating r(table_of({{10, k1}}));
    // The 500 carries a valid table, so the HTTP status alone must refuse it. Further down, a
    // start too large for 32 bits, a key that is too short and an answer one byte over the limit
    // are refused as well.
    std::string const bad[] = {
        http_answer(500, table_of({{10, k2}})),
        json_answer("not json"),
        json_answer("{\"message\":[]}"),
        json_answer("{\"status\":\"ok\"}"),
        json_answer("{\"status\":200}"),
        json_answer("{\"status\":200,\"message\":[[10]]}"),
        json_answer("{\"status\":200,\"message\":[[\"ten\",\"" + k2 + "\"]]}"),
        json_answer("{\"status\":200,\"message\":[[99999999999,\"" + k2 + "\"]]}"),
        json_answer("{\"status\":200,\"message\":[[10,\"0102\"]]}"),
        http_answer(200, std::string(SegmentEncryption::max_answer + 1, ' ')),
    };
    int32_t counter = 0;
    for (auto const& answer : bad) {
        r.server.respond_with([&](std::string const&) { return answer; });
        EXPECT_THROW(r.enc.get_drmkeys(), std::exception) << answer.substr(0, 80);
        // 11000 is past the start of 10 that the bad tables give k2, so k1 shows that nothing was
        // taken from them.
        auto b = segment_at(11000);
        r.enc.seal(*b, counter, "");
        EXPECT_EQ(key_that_opens(*b, counter, "segment bytes"), k1);
        ++counter;
    }
}

TEST(SegmentEncryption, ATableNestedTooDeepIsRefusedWithAWarningAndTheTableStays) {
    std::string const deep = "{\"status\":200,\"message\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Called directly, the parser throws; in the periodic fetch below, the same refusal becomes a
    // warning and the timer goes on.
    EXPECT_THROW(SegmentEncryption::key_table(deep), tl::documents::Refused);
    Rotating r(table_of({{10, k1}}), true, 50);
    LogCapture log;
    r.server.respond_with([&](std::string const&) { return json_answer(deep); });
    size_t const before = r.server.requests().size();
    // A single new request would only show that a fetch had begun, perhaps not yet that its answer
    // was handled.
    ASSERT_TRUE(run_loop_until([&] { return r.server.requests().size() >= before + 2; }));
    EXPECT_TRUE(log.contains("Key table refused: document nested deeper than 8 levels")) << log.text();
    EXPECT_NE(log.text().find("[hlswriter] [WARNING]"), std::string::npos);
    auto b = segment_at(11000);
    r.enc.seal(*b, 0, "");
    EXPECT_EQ(key_that_opens(*b, 0, "segment bytes"), k1);
}

TEST(SegmentEncryption, TheTableIsFetchedAgainAfterEveryPeriodAlsoAfterAFailure) {
    Rotating r(table_of({{10, k1}}), true, 50);
    r.server.respond_with([](std::string const&) { return json_answer("not json"); });
    // The constructor made the first request, so the second is the timer's and gets the unusable
    // answer.
    ASSERT_TRUE(run_loop_until([&] { return r.server.requests().size() >= 2; }));
    r.server.respond_with([](std::string const&) { return json_answer(table_of({{10, k2}})); });
    size_t const failed = r.server.requests().size();
    // At least two requests after the count was taken, so that the good table has time to arrive.
    ASSERT_TRUE(run_loop_until([&] { return r.server.requests().size() > failed + 1; }));
    auto b = segment_at(11000);
    r.enc.seal(*b, 0, "");
    EXPECT_EQ(key_that_opens(*b, 0, "segment bytes"), k2);
}

TEST(SegmentEncryption, NoFetchFollowsOnceTheOwnerIsGone) {
    std::optional<Rotating> r(std::in_place, table_of({{10, k1}}), true, 50);
    // Drops the fixture's hold on the filter; from here on only the server is used.
    r->owner.reset();
    auto const before = r->server.requests();
    // Well past the period, the timer armed at creation has fired and found no owner.
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    run_loop_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(r->server.requests(), before);
}

TEST(SegmentEncryption, EncryptionWithoutAnyKeyInForceIsRefused) {
    std::string const future = table_of({{2000000000, k1}});
    // At construction there is no earlier key to fall back on, so a table whose only key starts
    // far in the future is an error, and so is a 503 below. Without DRM the same table is
    // accepted.
    EXPECT_THROW(Rotating r(future), std::runtime_error);
    EXPECT_NO_THROW(Rotating r(future, false));
    EXPECT_THROW(Rotating r("{\"status\":503}"), std::runtime_error);
}

TEST(SegmentEncryption, TheFactoryRefusesEncryptionItCannotDo) {
    struct Case {
        char const* info;
        char const* error;
    };
    // "yes", "on" and "1" all switch encryption on, and an empty "drmuri" counts as none. The last
    // case has no "drm" at all: a malformed key is refused even when encryption is off.
    Case const cases[] = {
        {"drm yes\ndrmkey 000102030405060708090a0b0c0d0e0f", "key \"drm\" needs a \"drmuri\""},
        {"drm on\ndrmuri \"\"\ndrmkey 000102030405060708090a0b0c0d0e0f", "key \"drm\" needs a \"drmuri\""},
        {"drm 1\ndrmuri https://k/1", "key \"drm\" needs a \"drmkey\" or \"rotate\""},
        {"drmuri https://k/1\ndrmkey 0001", "HlsWriter: \"drmkey\" must be exactly 32 hexadecimal digits"},
    };
    for (auto const& c : cases) {
        // Caught by hand because the whole message is compared; a case that does not throw is
        // recorded and the others still run.
        try {
            make_module(fa::create_HlsWriter, c.info);
            ADD_FAILURE() << "no error for " << c.info;
        } catch (std::exception const& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // An empty "drm" counts as off, and a "drmuri" without a key is fine as long as encryption is
    // not asked for.
    for (char const* fine :
         {"drm \"\"", "drm off", "drm true\ndrmuri https://k/1\ndrmkey 000102030405060708090a0b0c0d0e0f",
          "drmuri https://k/1\niv 0x1"})
        EXPECT_NO_THROW(make_module(fa::create_HlsWriter, fine)) << fine;
}
