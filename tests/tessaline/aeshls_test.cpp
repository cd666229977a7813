/*
 * Feeds keys and HLS bundles to the AES filter and compares what it emits with the clear text, the
 * expected IVs and the log. Each test builds an Encrypting, which gets the filter from the factory
 * and collects its output, then hands messages over with feed and reads the result through
 * bundles. The filter handles messages apart from the caller, so output is complete only once feed
 * has returned. The order of messages matters: a key serves the bundles already waiting and those
 * that follow, until another key comes.
 */
#include <gtest/gtest.h>

#include "crypto_test_helpers.hpp"
#include "hls_test_helpers.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/aeshls.hpp"

using namespace tessaline_test;
using namespace crypto_test;

namespace {

std::string const key_hex = "2b7e151628aed2a6abf7158809cf4f3c";

boost::intrusive_ptr<cmd::SetAesKey> key_message(std::string const& hex, std::string const& uri) {
    return new cmd::SetAesKey(key_of(hex).data(), uri);
}

std::string bytes(size_t n) {
    auto const v = counting_bytes(n);
    return std::string(v.begin(), v.end());
}

// A chunk of plain bytes, without key or IV.
ChunkSpec plain(std::string const& quality, std::string const& text) {
    return {quality, text, "", ""};
}

// One AesHls as the factory makes it, fed and watched.
struct Encrypting {
    explicit Encrypting(std::string const& info = "")
        : filter(boost::dynamic_pointer_cast<tl::AesHls>(make_module(fa::create_AesHls, info))) {
        emitted.connect_to(*filter);
    }

    std::vector<boost::intrusive_ptr<cmd::HlsBundle const>> bundles() {
        return of_type<cmd::HlsBundle>(emitted.messages());
    }

    // Feeds the messages and waits until the filter has handled them.
    void feed(std::vector<MessagePtr> const& messages) {
        for (auto const& m : messages)
            filter->process(m);
        // The task is queued behind the messages, so a set flag means they have been handled. The
        // flag is shared with the task, which may still run after the wait has given up and this
        // frame is gone.
        auto handled = std::make_shared<std::atomic<bool>>(false);
        filter->schedule([handled] { *handled = true; });
        // In a helper ASSERT_TRUE leaves only feed; the test itself goes on to its own checks.
        ASSERT_TRUE(eventually([&] { return handled->load(); }));
    }

    // Declared before filter, so it is built first and destroyed last: the filter's reference is
    // dropped while the receiver of its output still exists.
    Emitted emitted;
    boost::shared_ptr<tl::AesHls> filter;
};

}  // namespace

TEST(AesHls, ChunksAreEncryptedWithTheKeyAndTheCounterIvAndAnEmptyOneStaysEmpty) {
    Encrypting run;
    std::vector<ChunkSpec> const chunks{plain("hd", bytes(1000)), plain("sd", bytes(1024)), plain("audio", "")};
    run.feed({key_message(key_hex, "https://keys.example/k1"), make_bundle(8000, 4000, chunks)});
    auto const out = run.bundles();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0]->_chunks.size(), 3u);
    // Padding fills the last 16-byte block and adds a whole one when the text already ends on a
    // block: 1000 becomes 1008 and 1024 becomes 1040. The empty chunk gets no padding.
    std::map<std::string, size_t> const sizes{{"hd", 1008}, {"sd", 1040}, {"audio", 0}};
    // All chunks of a bundle share one IV, made from the number of the segment; the first segment
    // has number 0.
    hc::Iv const iv = hc::segment_iv(0);
    for (auto const& spec : chunks) {
        auto const& c = out[0]->_chunks.at(spec.quality);
        EXPECT_EQ(c._bindata.size(), sizes.at(spec.quality));
        // The empty chunk has no padded block to decrypt, so its size alone is checked.
        if (!spec.bytes.empty()) {
            EXPECT_EQ(decrypt(key_of(key_hex), iv, c._bindata),
                      std::vector<uint8_t>(spec.bytes.begin(), spec.bytes.end()));
        }
        EXPECT_EQ(c._keyuri, "https://keys.example/k1");
        EXPECT_EQ(c._iv, "0x" + std::string(32, '0'));
    }
    EXPECT_EQ(out[0]->_segtime_ms, 8000);
    EXPECT_EQ(out[0]->_duration_ms, 4000u);
}

TEST(AesHls, TheCounterAdvancesWithEverySegmentAndStartsAtTheFactorysValue) {
    struct Case {
        char const* info;
        int first;
    };
    // segment_count takes effect only together with save_sequence: without it, or with false, 120
    // is ignored and numbering starts at 0. Both 1 and true switch it on.
    Case const cases[] = {{"", 0},
                          {"segment_count 120", 0},
                          {"save_sequence false\nsegment_count 120", 0},
                          {"save_sequence 1\nsegment_count 25", 25},
                          {"save_sequence true\nsegment_count 7", 7}};
    for (auto const& c : cases) {
        Encrypting run(c.info);
        run.feed({key_message(key_hex, "k"), make_bundle(0, 4000, {plain("hd", "x")}),
                  make_bundle(4000, 4000, {plain("hd", "y")})});
        auto const out = run.bundles();
        ASSERT_EQ(out.size(), 2u) << c.info;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(out[i]->_chunks.at("hd")._iv, hc::iv_text(hc::segment_iv(c.first + i), true)) << c.info;
    }
    // Another spelling of the switch and a negative count are refused when the module is made,
    // before it sees a segment.
    for (char const* bad : {"save_sequence yes\nsegment_count 120", "save_sequence true\nsegment_count -2"})
        EXPECT_THROW(make_module(fa::create_AesHls, bad), fa::BadKey) << bad;
}

TEST(AesHls, WithSaveSequenceTheNextCounterIsStored) {
    ScratchDir dir;
    ActiveJob job("cached_config " + (dir.path / "cached.info").string() +
                  "\nstream { main { aes { class AesHls } } }");
    job.module("aes", "AesHls");
    Encrypting run("save_sequence 1\nsegment_count 41");
    // The number is expected under stream.main.aes, so the filter takes the name its module has in
    // the job.
    run.filter->set_name("aes");
    run.feed({key_message(key_hex, "k"), make_bundle(0, 4000, {plain("hd", "x")}),
              make_bundle(4000, 4000, {plain("hd", "y")})});
    ASSERT_EQ(run.bundles().size(), 2u);
    boost::property_tree::ptree back;
    boost::property_tree::read_info((dir.path / "cached.info").string(), back);
    // The two segments used 41 and 42, so the stored number is the one the next segment would
    // take.
    EXPECT_EQ(back.get<int>("stream.main.aes.segment_count"), 43);
}

// Sets the marks, cue and attributes of the input bundle and expects the output to have them at
// their defaults. The chunk keeps its video and audio descriptions but loses its data stream.
TEST(AesHls, OnlyTimeAndDurationOfTheBundleAreCarried) {
    Encrypting run;
    auto const c = make_channel();
    auto in = make_bundle(1000, 2000, {plain("hd", "abc")}, make_video(c));
    in->_is_discontinuity = true;
    in->_attributes = "NAME=\"hd\"";
    in->_cut = true;
    in->_out_of_network = true;
    in->_in_cue = true;
    in->_elapsed = 500;
    in->_cue = new cmd::CutCue(make_video(c), 90000, true);
    // Refers into the input bundle, which the test holds to the end, so the chunk can still be
    // compared after the filter has run.
    auto& chunk = in->_chunks.at("hd");
    chunk._audio = make_audio(c);
    chunk._data = new cmd::DataStreamInfoImpl(c, "scte", "scte_35", 0, {1, 90000}, "", {}, nullptr);
    run.feed({key_message(key_hex, "k"), in});
    auto const out = run.bundles();
    ASSERT_EQ(out.size(), 1u);
    auto const& b = *out[0];
    EXPECT_FALSE(b._is_discontinuity);
    EXPECT_TRUE(b._attributes.empty());
    EXPECT_FALSE(b._cut || b._out_of_network || b._in_cue);
    EXPECT_EQ(b._elapsed, 0u);
    EXPECT_FALSE(b._cue);
    auto const& oc = b._chunks.at("hd");
    EXPECT_EQ(oc._video, chunk._video);
    EXPECT_EQ(oc._audio, chunk._audio);
    EXPECT_FALSE(oc._data);
    EXPECT_NE(out[0].get(), in.get());
}

TEST(AesHls, BundlesWaitForTheFirstKeyAndTakeLaterOnesInTurn) {
    Encrypting run;
    std::string const second_hex = "000102030405060708090a0b0c0d0e0f";
    run.feed({make_bundle(0, 4000, {plain("hd", "zero")}), make_bundle(4000, 4000, {plain("hd", "one")})});
    EXPECT_TRUE(run.bundles().empty());
    run.feed({key_message(key_hex, "uri1"), make_bundle(8000, 4000, {plain("hd", "two")}),
              key_message(second_hex, "uri2"), make_bundle(12000, 4000, {plain("hd", "three")})});
    auto const out = run.bundles();
    ASSERT_EQ(out.size(), 4u);
    char const* const texts[] = {"zero", "one", "two", "three"};
    for (int i = 0; i < 4; ++i) {
        auto const& c = out[i]->_chunks.at("hd");
        // The first key serves the two waiting segments and the third; the second key serves only
        // the last. Numbering runs on across the change of key, so the last segment has IV number
        // 3 and not 0.
        std::string const hex = i < 3 ? key_hex : second_hex;
        EXPECT_EQ(out[i]->_segtime_ms, 4000 * i);
        EXPECT_EQ(c._keyuri, i < 3 ? "uri1" : "uri2");
        auto const plain = decrypt(key_of(hex), hc::segment_iv(i), c._bindata);
        ASSERT_TRUE(plain) << i;
        EXPECT_EQ(std::string(plain->begin(), plain->end()), texts[i]);
    }
}

TEST(AesHls, PastTheWaitingLimitTheOldestSegmentIsDroppedWithAnError) {
    LogCapture log;
    Encrypting run;
    std::vector<MessagePtr> in;
    // Makes one bundle more than the limit, so just the first, at 0 ms, has to go and the one at
    // 4000 ms comes out first.
    for (size_t i = 0; i <= tl::AesHls::waiting_limit; ++i)
        in.push_back(make_bundle(static_cast<int64_t>(i) * 4000, 4000, {plain("hd", "x")}));
    run.feed(in);
    EXPECT_TRUE(log.contains("no AES key yet, segment dropped: HlsBundle(segtime=0ms"));
    run.feed({key_message(key_hex, "k")});
    auto const out = run.bundles();
    ASSERT_EQ(out.size(), tl::AesHls::waiting_limit);
    EXPECT_EQ(out.front()->_segtime_ms, 4000);
}

TEST(AesHls, SegmentsStillWaitingAtTheEndAreReported) {
    LogCapture log;
    Encrypting run;
    // No key is sent. StopAll makes the filter give up both waiting segments, and is itself still
    // passed on, once.
    run.feed({make_bundle(0, 4000, {plain("hd", "x")}), make_bundle(4000, 4000, {plain("hd", "y")}), new cmd::StopAll});
    EXPECT_TRUE(log.contains("no AES key arrived, 2 segments dropped"));
    EXPECT_TRUE(run.bundles().empty());
    EXPECT_EQ(of_type<cmd::StopAll>(run.emitted.messages()).size(), 1u);
}
