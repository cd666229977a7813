/*
 * Drives a scene detector with synthetic pictures and reads back its snapshot, status and channel,
 * directly and over HTTP. A painter fills a picture with one brightness, and show() passes the
 * resulting packets straight to handler(), so results are checked right after the call. The
 * detector carries state from picture to picture, so the order of the show() calls matters. A
 * factory test covers the option texts.
 */
#include "tessaline/scenedetector.hpp"

#include "metrics_helpers.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

using tl::SceneDetector;

// Plane 0 takes the given luma and the others stay at 128, the neutral chroma value, so two flat
// pictures differ in brightness alone.
Painter flat(uint8_t luma) {
    return [luma](int, int p, int, int) { return p ? uint8_t{128} : luma; };
}

// Looks for FF D8, the marker that opens a JPEG; testing the size first keeps an empty snapshot
// from being indexed.
bool is_jpeg(std::vector<uint8_t> const& b) {
    return b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8;
}

class SceneDetectorTest : public ::testing::Test {
protected:
    boost::intrusive_ptr<cmd::VideoStreamInfo const> stream = make_picture_stream(make_channel("news"), "");

    void show(SceneDetector& d, Painter const& paint, int count = 1) {
        for (int n = 0; n < count; ++n)
            d.handler(make_picture_packet(stream, n, paint).get());
    }
};

TEST_F(SceneDetectorTest, MeanDifferenceOverRowPairs) {
    tl::details::SceneDetectorContext ctx(stream, pic_w, pic_h);
    auto prev = make_picture_packet(stream, 0, flat(10));
    auto cur = make_picture_packet(stream, 1, flat(20));
    ctx.keep_previous(prev->data().first, prev->data().second);
    // Half of the samples take part, each differing by 10.
    EXPECT_DOUBLE_EQ(ctx._mafd(reinterpret_cast<uint8_t const*>(cur->data().first)), 5.0);
}

TEST_F(SceneDetectorTest, FirstPictureAndSceneChangesAreSnapshots) {
    SceneDetector d(SceneDetector::Params{});
    EXPECT_TRUE(d.picture().empty());
    show(d, flat(16));
    auto const first = d.picture();
    EXPECT_TRUE(is_jpeg(first));
    show(d, flat(20));  // a small change keeps the snapshot
    EXPECT_EQ(d.picture(), first);
    // By the measure tested above, 16 to 20 comes to 4 / 2 = 2, while 20 to 235 comes to 215 / 2 =
    // 107.5.
    show(d, flat(235));
    EXPECT_TRUE(is_jpeg(d.picture()));
    EXPECT_NE(d.picture(), first);
    EXPECT_EQ(d.status(), "ok");
    EXPECT_EQ(d.channel(), "news");
}

TEST_F(SceneDetectorTest, LongRunsOfSamePicturesChangeTheStatus) {
    struct Case {
        double min;
        char const* expected;
    };
    // Equal pictures differ by 0, which lies below a min of 0.1 but not below a min of 0.0, so the
    // same run ends in two different words.
    for (auto const& c : {Case{0.1, "static"}, Case{0.0, "freeze"}}) {
        SceneDetector::Params p;
        p.min = c.min;
        SceneDetector d(p);
        show(d, flat(50), SceneDetector::run_limit);  // the first picture is compared with itself
        EXPECT_EQ(d.status(), "ok") << c.expected;
        // One picture more than run_limit tips the status, and the first differing picture sets it
        // back.
        show(d, flat(50));
        EXPECT_EQ(d.status(), c.expected);
        show(d, flat(90));
        EXPECT_EQ(d.status(), "ok") << c.expected;
    }
}

TEST_F(SceneDetectorTest, ShortOrCodedPacketsAreDropped) {
    SceneDetector d(SceneDetector::Params{});
    // One packet belongs to an h264 stream, the other to the picture stream but with just 100
    // bytes; neither may leave a snapshot.
    d.handler(make_packet(make_picture_stream(make_channel(), "h264"), 0, 100).get());
    d.handler(make_packet(stream, 0, 100).get());
    EXPECT_TRUE(d.picture().empty());
    EXPECT_EQ(d.status(), "ok");
}

TEST_F(SceneDetectorTest, AnswersOverHttp) {
    SceneDetector::Params p;
    p.width = 16;
    p.height = 16;
    auto d = boost::make_shared<SceneDetector>(p);
    show(*d, flat(16));
    HttpProbe probe([&](auto const& server) { d->on_http(server); });
    struct Case {
        char const* method;
        char const* target;
        char const* expected;
    };
    // The last part of the path picks the answer. HEAD is refused even for a target that GET
    // serves, as is a path that goes on after a known word.
    for (auto const& c : std::vector<Case>{{"GET", "/module/s/status", "Content-Type: text/plain\r\n"},
                                           {"GET", "/module/s/pic", "Content-Type: image/jpeg"},
                                           {"GET", "/module/s/channel", "text/plain; charset=utf-8\r\n"},
                                           {"HEAD", "/module/s/status", "404 Not found"},
                                           {"GET", "/module/s/other", "404 Not found"},
                                           {"GET", "/module/s/status/x", "404 Not found"}})
        EXPECT_NE(probe.request(c.method, c.target).find(c.expected), std::string::npos) << c.method << " " << c.target;
    auto const pic = probe.request("GET", "/module/s/pic");
    EXPECT_NE(pic.find("\r\n\r\n\xFF\xD8"), std::string::npos);
    EXPECT_NE(probe.request("GET", "/module/s/channel").find("\r\n\r\nnews"), std::string::npos);
}

}  // namespace

namespace {

TEST(SceneDetectorFactory, OptionsAreReadStrictly) {
    // An empty k is accepted where a word is not, zero is fine for min but not for width, and
    // 99999999999 does not fit into 32 bits.
    for (auto const& [key, value, ok] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"k", "12.5", true},
                                                                 {"min", "0", true},
                                                                 {"k", "", true},
                                                                 {"width", "320", true},
                                                                 {"k", "sharp", false},
                                                                 {"width", "0", false},
                                                                 {"height", "99999999999", false}}) {
        boost::property_tree::ptree params;
        params.put("options." + key, value);
        tl::flowassembler::FactoryContext ctx;
        ctx.params = &params;
        if (ok)
            EXPECT_TRUE(tl::flowassembler::create_SceneDetector(ctx)) << key << value;
        else
            EXPECT_THROW(tl::flowassembler::create_SceneDetector(ctx), tl::flowassembler::BadKey) << key << value;
    }
}

}  // namespace
