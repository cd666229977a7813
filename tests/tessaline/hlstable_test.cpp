/*
 * Checks that HlsTable turns each written segment into one save_hls call, using a PostgreSQL
 * cluster that records the arguments of the calls. A recorded call is a list of texts in argument
 * order, so calls[i][12] is the thirteenth argument of call i, and nullopt stands for SQL NULL.
 * Apart from the test through the queue, the handler is called directly and the rows are looked at
 * as soon as it returns. The cluster is shared and can be told to refuse calls or be stopped, so
 * each test begins by resetting its records and refusals.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hls_test_helpers.hpp"
#include "pg_cluster.hpp"
#include "tessaline/db.hpp"
#include "tessaline/hlstable.hpp"

using namespace tessaline_test;
namespace db = zq::korvalis::tessaline::db;

namespace {

using Arg = std::optional<std::string>;

boost::intrusive_ptr<cmd::SubtitleStreamInfo const> make_sub(boost::intrusive_ptr<cmd::Channel const> c) {
    return new cmd::SubtitleStreamInfoImpl(std::move(c), "sub", "webvtt", 0, {1, 1000}, 0, 0, "", "", {}, nullptr);
}

boost::intrusive_ptr<cmd::DataStreamInfo const> make_data(boost::intrusive_ptr<cmd::Channel const> c) {
    return new cmd::DataStreamInfoImpl(std::move(c), "scte", "scte_35", 0, {1, 90000}, "", {}, nullptr);
}

// Selects the streams a test segment carries; those not named stay absent.
struct Streams {
    bool video = false;
    bool audio = false;
    bool sub = false;
    bool data = false;
};

// Gives each kind of stream a channel of its own name, so that the channel recorded in a row tells
// which stream it was taken from. The argument names the channel of the video only.
boost::intrusive_ptr<cmd::SegmentWritten> make_segment(std::string const& stream_id, Streams s,
                                                       std::string const& channel = "ch1") {
    auto const c = make_channel(channel);
    boost::intrusive_ptr<cmd::SegmentWritten> w(new cmd::SegmentWritten);
    // Not a whole second, so that a row shows the cut to 1700000000.
    w->_segtime_ms = 1700000000123;
    w->_segdur_ms = 4000;
    w->_stream_id = stream_id;
    w->_root = "/var/hls";
    // The recorded path puts the stream id between root and file name:
    // /var/hls/hd/1700/00/00/1700000000123.ts.
    w->_filename = "1700/00/00/1700000000123.ts";
    w->_iv = "0x00000000000000000000000000000001";
    if (s.video)
        w->_video = make_video(c);
    if (s.audio)
        w->_audio = make_audio(make_channel("audio channel"));
    if (s.sub)
        w->_sub = make_sub(make_channel("sub channel"));
    if (s.data)
        w->_data = make_data(make_channel("data channel"));
    return w;
}

class HlsTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        boost::property_tree::ptree pt;
        pt.put("database.dsn", cluster.dsn());
        db::init_db_conn_pool(pt);
        cluster.exec("TRUNCATE save_hls_calls");
        // Cancels refusals that an earlier test asked for and did not use up, for instance because
        // it failed halfway.
        cluster.refuse_next(0);
    }

    // A table made by the factory from INFO parameters; its handler is called directly.
    boost::shared_ptr<tl::HlsTable> make_table(std::string const& info = "") {
        return boost::dynamic_pointer_cast<tl::HlsTable>(make_module(fa::create_HlsTable, info));
    }

    pg_test::PgCluster& cluster = pg_test::shared_cluster();
};

}  // namespace

TEST_F(HlsTableTest, EveryArgumentOfASegmentWithVideoAndAudio) {
    auto table = make_table("host_name edge1\nhost_address 10.0.0.7");
    auto seg = make_segment("hd", {.video = true, .audio = true});
    seg->_attributes = "NAME=\"hd\"";
    table->handler(seg.get());
    auto const calls = cluster.calls();
    ASSERT_EQ(calls.size(), 1u);
    // In order: channel, stream id, the flags for video, audio and subtitles, bit rate,
    // attributes, width, height, start, path, duration, discontinuity, key method, key URI, IV,
    // two NULLs, host name and host address. The bit rate is that of the video alone, 100000,
    // without the 16000 of the audio. The IV is sent although the segment has no key.
    std::vector<Arg> const expected{"ch1",
                                    "hd",
                                    "true",
                                    "true",
                                    "false",
                                    "100000",
                                    "NAME=\"hd\"",
                                    "640",
                                    "360",
                                    "1700000000",
                                    "/var/hls/hd/1700/00/00/1700000000123.ts",
                                    "4",
                                    "true",
                                    std::nullopt,
                                    "",
                                    "0x00000000000000000000000000000001",
                                    std::nullopt,
                                    std::nullopt,
                                    "edge1",
                                    "10.0.0.7"};
    EXPECT_EQ(calls[0], expected);
}

TEST_F(HlsTableTest, TheStreamsPresentDecideChannelRateAndSize) {
    struct Case {
        Streams streams;
        Arg channel, video, audio, sub, bitrate, width, height;
    };
    // The video's channel goes before the others, and audio or subtitles give theirs when there is
    // no video. Data never gives one: alone it leaves the channel empty, and beside subtitles it
    // is passed over. Without video the size is 0 by 0, and without video and audio the rate is 0.
    Case const cases[] = {
        {{.audio = true}, "audio channel", "false", "true", "false", "16000", "0", "0"},
        {{.sub = true, .data = true}, "sub channel", "false", "false", "true", "0", "0", "0"},
        {{.data = true}, "", "false", "false", "false", "0", "0", "0"},
        {{.video = true, .sub = true}, "ch1", "true", "false", "true", "100000", "640", "360"},
    };
    auto table = make_table();
    for (auto const& c : cases)
        table->handler(make_segment("q", c.streams).get());
    auto const calls = cluster.calls();
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto const& row = calls[i];
        auto const& c = cases[i];
        EXPECT_EQ((std::vector<Arg>{row[0], row[2], row[3], row[4], row[5], row[7], row[8]}),
                  (std::vector<Arg>{c.channel, c.video, c.audio, c.sub, c.bitrate, c.width, c.height}))
            << "case " << i;
        // Host name and address that are not configured are sent as empty texts, not as NULL.
        EXPECT_EQ(row[18], "");
        EXPECT_EQ(row[19], "");
    }
}

TEST_F(HlsTableTest, TheFirstSegmentOfEachStreamIsADiscontinuity) {
    auto table = make_table();
    struct Step {
        std::string stream;
        bool discontinuity;
        char const* sent;
    };
    // The table remembers which stream ids it has seen, so "sd" gets its own first mark after
    // three segments of "hd". Step three shows that a mark set on the segment itself is still
    // passed on later.
    Step const steps[] = {{"hd", false, "true"},
                          {"hd", false, "false"},
                          {"hd", true, "true"},
                          {"sd", false, "true"},
                          {"sd", false, "false"}};
    for (auto const& s : steps) {
        auto seg = make_segment(s.stream, {.video = true});
        seg->_is_discontinuity = s.discontinuity;
        table->handler(seg.get());
    }
    auto const calls = cluster.calls();
    ASSERT_EQ(calls.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(calls[i][12], steps[i].sent) << "step " << i;
}

TEST_F(HlsTableTest, TimesAreWholeSecondsAndTheKeyNamesTheMethod) {
    auto table = make_table();
    auto plain = make_segment("hd", {.video = true});
    // Milliseconds are cut, not rounded: 12345999 gives 12345 and 3999 gives 3. Below zero the cut
    // goes toward zero, so -1500 gives -1, not -2.
    plain->_segtime_ms = 12345999;
    plain->_segdur_ms = 3999;
    table->handler(plain.get());
    auto encrypted = make_segment("hd", {.video = true});
    encrypted->_segtime_ms = -1500;
    // The key URI alone decides the method: with one it is AES-128, without one the method is NULL
    // and the URI an empty text.
    encrypted->_keyuri = "https://keys.example/k?timestamp=1";
    table->handler(encrypted.get());
    auto const calls = cluster.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0][9], "12345");
    EXPECT_EQ(calls[0][11], "3");
    EXPECT_EQ(calls[0][13], std::nullopt);
    EXPECT_EQ(calls[0][14], "");
    EXPECT_EQ(calls[1][9], "-1");
    EXPECT_EQ(calls[1][11], "4");
    EXPECT_EQ(calls[1][13], "AES-128");
    EXPECT_EQ(calls[1][14], "https://keys.example/k?timestamp=1");
}

TEST_F(HlsTableTest, QuotesInTextsArriveIntact) {
    auto table = make_table("host_name \"it's\"");
    // A single quote ends an SQL literal, so texts put into the statement unescaped would break
    // the call. Stream id, channel, attributes, file name and host name are each tried with one.
    auto seg = make_segment("o'q", {.video = true}, "O'Brien");
    seg->_attributes = "NAME=\"O'Brien's\"";
    seg->_filename = "a'b.ts";
    table->handler(seg.get());
    auto const calls = cluster.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], "O'Brien");
    EXPECT_EQ(calls[0][1], "o'q");
    EXPECT_EQ(calls[0][6], "NAME=\"O'Brien's\"");
    EXPECT_EQ(calls[0][10], "/var/hls/o'q/a'b.ts");
    EXPECT_EQ(calls[0][18], "it's");
}

TEST_F(HlsTableTest, RefusedCallsAreRetriedUntilOneIsStored) {
    auto table = make_table();
    // One less than the limit of five tries: the fifth call is stored, and the handler returns
    // only after it.
    cluster.refuse_next(4);
    table->handler(make_segment("hd", {.video = true}).get());
    EXPECT_EQ(cluster.calls().size(), 1u);
}

// A row refused at every try is let go and told; the rows after it are written, and the
// stream's first segment still counts as seen.
TEST_F(HlsTableTest, ASegmentRefusedFiveTimesIsLetGoAndStillCountsAsSeen) {
    LogCapture log;
    auto table = make_table();
    // Uses up all five tries of the first row, so the next segment meets no refusal.
    cluster.refuse_next(5);
    table->handler(make_segment("hd", {.video = true}).get());
    EXPECT_TRUE(cluster.calls().empty());
    EXPECT_NE(log.text().find("the row of segment /var/hls/hd/1700/00/00/1700000000123.ts is let go (1 so far): "
                              "save_hls refused it: "),
              std::string::npos)
        << log.text();
    table->handler(make_segment("hd", {.video = true}).get());
    auto const calls = cluster.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The lost row was the stream's first and had carried the mark; the next one is not marked in
    // its place.
    EXPECT_EQ(calls[0][12], "false");
}

// While the database is gone the rows wait; they are written in order at the first
// segment after it answers again.
TEST_F(HlsTableTest, RowsWaitThroughAnOutageAndAreWrittenInOrder) {
    // Four rows, at 0, 1, 2 and 3 s, come during the outage, but three may wait, so the one at 0
    // goes. With the segment at 4 s that follows the restart, the rows stored are 1, 2, 3 and 4.
    auto table = make_table("backlog 3");
    cluster.stop();
    pg_test::Restart restart{cluster};
    for (int i = 0; i < 4; ++i) {
        auto seg = make_segment("hd", {.video = true});
        seg->_segtime_ms = 1000 * i;
        table->handler(seg.get());
    }
    cluster.start();
    auto seg = make_segment("hd", {.video = true});
    seg->_segtime_ms = 4000;
    table->handler(seg.get());
    auto const calls = cluster.calls();
    // The bound of 3 let the oldest go.
    ASSERT_EQ(calls.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(calls[i][9], std::to_string(i + 1));
}

TEST_F(HlsTableTest, SegmentsThroughTheQueueAreRecordedInOrder) {
    // Here segments go in through the module's queue, as in a running graph, and not by a direct
    // call of the handler.
    FilterHarness<tl::HlsTable> h("", "");
    h.feed(new cmd::StartAll);
    for (int i = 0; i < 3; ++i) {
        auto seg = make_segment("hd", {.video = true});
        seg->_segtime_ms = 1000 * i;
        h.feed(seg);
    }
    // Feeding does not wait for the database, so the rows have to be polled for.
    ASSERT_TRUE(eventually([&] { return cluster.calls().size() == 3; }));
    auto const calls = cluster.calls();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(calls[i][9], std::to_string(i));
    // Lets the module finish its work before the check that no segment was passed on: the table
    // consumes them.
    settle(h);
    EXPECT_EQ(of_type<cmd::SegmentWritten>(h.emitted.messages()).size(), 0u);
}
