// Players joining and leaving applications of the RTMP registry.
#include "tessaline/rtmp/rtmpregistry.hpp"

#include <gtest/gtest.h>

#include "rtmp_bytes.hpp"

namespace tessaline_test {
namespace {

// The pointer leads into the registry's own entry, so the tests look it up again after each step
// instead of keeping it. Null means that no application of that name is registered.
tl::BroadcastInfo const* entry_of(std::string const& app) {
    auto entry = tl::broadcasters().find(app);
    return entry == tl::broadcasters().end() ? nullptr : &entry->second;
}

// Runs the event loop until the log holds the line.
bool logged(LogCapture& log, std::string const& line) {
    // The whole captured text is searched again on each check, because the line may be written
    // only while the loop runs. A match inside a longer line is enough.
    return run_loop_until([&] { return log.text().find(line) != std::string::npos; });
}

MessagePtr key_frame(RtmpApp const& app, cmd::ts_type dts = 0) {
    return media(app.video, dts, {0x65}, true);
}

TEST(RtmpRegistry, TwoFiltersShareOneApplication) {
    std::string const name = fresh_app("shared");
    RtmpApp first(rtmp_params(name));
    RtmpApp second(rtmp_params(name, 1));
    ASSERT_TRUE(first.announce());
    // Announcing the same name again joins the existing entry but replaces its limit, so the 1 of
    // the second filter holds for players of both.
    ASSERT_TRUE(second.announce());
    EXPECT_EQ(entry_of(name)->max_sinks, 1u) << "the limit of the filter registered last";

    RtmpPlayer player;
    ASSERT_TRUE(player.play(name));
    first.feed(key_frame(first));
    ASSERT_TRUE(player.run_until([&] { return player.count(9) == 1; }));
    // Sound comes through the other filter, and only after the key frame: a player starts at a key
    // frame, so audio fed earlier would not reach it.
    second.feed(media(second.audio, 480, {0xB0}));
    ASSERT_TRUE(player.run_until([&] { return player.count(8) == 1; }));
    // 0xA1 is the tag byte for 48 kHz stereo AAC, 0x01 marks a frame rather than the
    // configuration, and 0xB0 is the payload.
    EXPECT_EQ(player.media().back().body, (Bytes{0xA1, 0x01, 0xB0}));

    RtmpPlayer refused;
    // The first player holds the only place. The refusal must not disturb it, which the video
    // frame fed next shows.
    EXPECT_FALSE(refused.play(name));
    EXPECT_TRUE(refused.closed());
    second.feed(media(second.video, 1800, {0x41}));
    ASSERT_TRUE(player.run_until([&] { return player.count(9) == 2; }));
}

TEST(RtmpRegistry, PlayOfAnUnknownApplicationIsRefused) {
    struct Case {
        std::string app;  // empty: play without connect
        std::string line;
    };
    // Some application opens the port; the players ask for another.
    RtmpApp served(rtmp_params(fresh_app("served")));
    ASSERT_TRUE(served.announce());
    std::string const unknown = fresh_app("unknown");
    for (auto const& c : {Case{unknown, "application " + unknown + " not found"}, Case{"", "application  not found"}}) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        RtmpPlayer player;
        player.connect(c.app);
        player.write(command(8, {str("play"), 0.0, AMF::Value(), str("live")}));
        EXPECT_TRUE(player.wait_closed());
        EXPECT_FALSE(player.started());
        EXPECT_TRUE(logged(log, c.line));
        // This is the system's text for EBADF, which would turn up if the server went on using the
        // socket after closing it.
        EXPECT_EQ(log.text().find("Bad file descriptor"), std::string::npos) << log.text();
    }
}

TEST(RtmpRegistry, AnyStreamNamePlaysTheApplication) {
    RtmpApp app(rtmp_params(fresh_app("names")));
    ASSERT_TRUE(app.announce());
    std::vector<std::unique_ptr<RtmpPlayer>> players;
    // None of these names is registered anywhere: the application given at connect alone decides
    // what is played.
    for (char const* name : {"", "other", "live?lang=en&x=1"}) {
        players.push_back(std::make_unique<RtmpPlayer>());
        EXPECT_TRUE(players.back()->play(app.name, name)) << name;
    }
    app.feed(key_frame(app));
    for (auto const& p : players)
        EXPECT_TRUE(p->run_until([&] { return p->count(9) == 1; }));
}

TEST(RtmpRegistry, StopEndsTheApplication) {
    RtmpApp app(rtmp_params(fresh_app("stop")));
    ASSERT_TRUE(app.announce());
    RtmpPlayer a, b;
    ASSERT_TRUE(a.play(app.name));
    ASSERT_TRUE(b.play(app.name));
    app.feed(key_frame(app));
    // Both players are being served before the stop, so their closing below comes from the stop
    // and not from a failed join.
    ASSERT_TRUE(RtmpPlayer::read_until({&a, &b}, [&] { return a.count(9) == 1 && b.count(9) == 1; }));

    app.feed(new cmd::Stop(app.channel));
    EXPECT_TRUE(a.wait_closed());
    EXPECT_TRUE(b.wait_closed());
    EXPECT_EQ(entry_of(app.name), nullptr);

    LogCapture log;
    // A packet arriving after the stop does not bring the application back: it is reported, and a
    // later play is still refused.
    app.feed(media(app.video, 3600, {0x41}));
    EXPECT_TRUE(logged(log, "Application with name '" + app.name + "' not found"));
    RtmpPlayer late;
    EXPECT_FALSE(late.play(app.name));
    EXPECT_TRUE(late.closed());
    // The feeding side logs a quoted name and the playing side a bare one, so neither line can
    // satisfy the check meant for the other.
    EXPECT_TRUE(logged(log, "application " + app.name + " not found"));
}

TEST(RtmpRegistry, FullApplicationRefusesNewPlayersWithoutEvicting) {
    RtmpApp app(rtmp_params(fresh_app("full"), 2));
    ASSERT_TRUE(app.announce());
    RtmpPlayer a, b;
    ASSERT_TRUE(a.play(app.name));
    ASSERT_TRUE(b.play(app.name));

    LogCapture log;
    RtmpPlayer refused;
    EXPECT_FALSE(refused.play(app.name));
    EXPECT_TRUE(refused.closed());
    EXPECT_TRUE(logged(log, "application " + app.name + " is full (2 players)"));
    // The refused connection is not read again after it was given up.
    EXPECT_EQ(log.text().find("Bad file descriptor"), std::string::npos) << log.text();
    app.feed(key_frame(app));
    EXPECT_TRUE(RtmpPlayer::read_until({&a, &b}, [&] { return a.count(9) == 1 && b.count(9) == 1; }));
    EXPECT_FALSE(a.closed());
    EXPECT_FALSE(b.closed());

    // A player gone without a word frees its place at the next play.
    a.leave();
    // The list holds weak references in the order of joining, so the front one is that of the
    // player that just left.
    ASSERT_TRUE(run_loop_until([&] { return entry_of(app.name)->sinks.front().expired(); }));
    // An expired reference stays in the list until something clears it, here the next play. The
    // size is therefore 2 before it, and 2 again after it with b and the new player, not 3.
    EXPECT_EQ(entry_of(app.name)->sinks.size(), 2u);
    RtmpPlayer next;
    EXPECT_TRUE(next.play(app.name));
    EXPECT_EQ(entry_of(app.name)->sinks.size(), 2u);
    app.feed(key_frame(app, 3600));
    EXPECT_TRUE(RtmpPlayer::read_until({&next, &b}, [&] { return next.count(9) == 1 && b.count(9) == 2; }));
}

TEST(RtmpRegistry, PlayersGoneLeaveTheApplicationAtItsNextPacket) {
    RtmpApp app(rtmp_params(fresh_app("gone")));
    ASSERT_TRUE(app.announce());
    RtmpPlayer a, b, c;
    ASSERT_TRUE(a.play(app.name));
    ASSERT_TRUE(b.play(app.name));
    ASSERT_TRUE(c.play(app.name));
    app.feed(key_frame(app));
    ASSERT_TRUE(
        RtmpPlayer::read_until({&a, &b, &c}, [&] { return a.count(9) == 1 && b.count(9) == 1 && c.count(9) == 1; }));

    // The first and the last go; the one between them stays served.
    a.leave();
    c.leave();
    ASSERT_TRUE(run_loop_until(
        [&] { return entry_of(app.name)->sinks.front().expired() && entry_of(app.name)->sinks.back().expired(); }));
    // Leaving alone removes nothing: the two expired references still count until a packet is fed,
    // which brings the list from 3 to 1.
    EXPECT_EQ(entry_of(app.name)->sinks.size(), 3u);
    app.feed(key_frame(app, 3600));
    ASSERT_TRUE(b.run_until([&] { return b.count(9) == 2; }));
    ASSERT_EQ(entry_of(app.name)->sinks.size(), 1u);
    EXPECT_FALSE(entry_of(app.name)->sinks.front().expired());
    // One more packet shows that the shortened list still serves the player left in it.
    app.feed(key_frame(app, 7200));
    EXPECT_TRUE(b.run_until([&] { return b.count(9) == 3; }));
}

TEST(RtmpRegistry, EvictionOfTheOldestWhenAsked) {
    auto params = rtmp_params(fresh_app("evict"), 2);
    // With this set, a third play at a limit of 2 is accepted and the player that joined first is
    // closed in its place.
    params.evict_oldest = true;
    RtmpApp app(params);
    ASSERT_TRUE(app.announce());
    RtmpPlayer a, b, c;
    ASSERT_TRUE(a.play(app.name));
    ASSERT_TRUE(b.play(app.name));
    ASSERT_TRUE(c.play(app.name));
    EXPECT_TRUE(a.wait_closed());
    app.feed(key_frame(app));
    EXPECT_TRUE(RtmpPlayer::read_until({&b, &c}, [&] { return b.count(9) == 1 && c.count(9) == 1; }));
    EXPECT_FALSE(b.closed());
    EXPECT_FALSE(c.closed());
}

TEST(RtmpRegistry, OnlyTheFirstListenAddressIsOpened) {
    // Announced first, so that a port is already open when the second address is given.
    RtmpApp opener(rtmp_params(fresh_app("opener")));
    ASSERT_TRUE(opener.announce());
    int const other = free_port();
    auto params = rtmp_params(fresh_app("elsewhere"));
    params.listen = "127.0.0.1:" + std::to_string(other);
    RtmpApp app(params);
    ASSERT_TRUE(app.announce());
    // Nothing listens on the second address, yet its application is registered and can be played
    // through the port that is already open.
    EXPECT_EQ(connect_to(other), -1);
    RtmpPlayer player;
    EXPECT_TRUE(player.play(app.name));
}

}  // namespace
}  // namespace tessaline_test
