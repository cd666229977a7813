// The damaged feed of the whole-job tests: what it sends for each kind of damage, the
// same for the same seed, and clean stretches as the file holds them.
#include "damaged_feed.hpp"

#include <gtest/gtest.h>

#include "inputs_job_helpers.hpp"

using namespace job_test;
using damaged_feed::Damage;
using damaged_feed::FeedScript;

namespace {

class DamagedFeedScript : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        auto const file = *dir / "feed.ts";
        ASSERT_TRUE(ffmpeg(*dir,
                           "-f lavfi -i testsrc2=size=64x64:rate=25 -f lavfi -i sine=sample_rate=48000 -t 3 "
                           "-c:v libx264 -preset ultrafast -g 25 -bf 0 -c:a aac -ac 1 -f mpegts " +
                               file.string()));
        ts = new std::string(read_file(file));
    }
    static void TearDownTestSuite() {
        delete ts;
        delete dir;
    }

    // Every datagram of one pass of the file (the feed not looped).
    static std::vector<FeedScript::Datagram> all(damaged_feed::Plan plan) {
        plan.loop = false;
        FeedScript script(*ts, plan);
        std::vector<FeedScript::Datagram> out;
        while (auto d = script.next())
            out.push_back(std::move(*d));
        return out;
    }

    static damaged_feed::Plan plan_of(Damage d, uint32_t seed = 5) {
        damaged_feed::Plan p;
        p.damage = {d};
        p.clean = std::chrono::seconds(1);
        p.damaged = std::chrono::seconds(1);
        p.seed = seed;
        return p;
    }

    static inline TempDir* dir = nullptr;
    static inline std::string* ts = nullptr;
};

TEST_F(DamagedFeedScript, ReadsTheProgrammeAndPacesByThePcr) {
    FeedScript script(*ts, plan_of(Damage::all));
    auto const& l = script.layout();
    ASSERT_TRUE(l.video());
    ASSERT_TRUE(l.audio());
    EXPECT_NE(*l.video(), *l.audio());
    EXPECT_NEAR(script.duration(), 3.0, 0.2);
    auto const sent = all(plan_of(Damage::all));
    ASSERT_FALSE(sent.empty());
    EXPECT_NEAR(sent.back().at_s, 3.0, 0.2);
    for (size_t i = 1; i < sent.size(); ++i)
        ASSERT_LE(sent[i - 1].at_s, sent[i].at_s);
}

// Clean stretches are the file's bytes; damaged ones differ from them, the same for the
// same seed and otherwise for another.
TEST_F(DamagedFeedScript, EachKindDamagesOnlyTheDamagedStretchesAndTheSeedDecides) {
    for (int k = 0; k <= static_cast<int>(Damage::all); ++k) {
        auto const kind = static_cast<Damage>(k);
        SCOPED_TRACE(damaged_feed::name_of(kind));
        auto const first = all(plan_of(kind));
        std::string clean;
        std::string damaged;
        std::string whole;
        for (auto const& d : first)
            (d.damaged ? damaged : clean) += d.bytes;
        for (auto const& d : first)
            whole += d.damaged ? std::string() : d.bytes;
        EXPECT_NE(ts->find(clean.substr(0, 188 * 7)), std::string::npos);
        EXPECT_FALSE(damaged.empty());
        EXPECT_EQ(ts->find(damaged), std::string::npos);
        std::string again;
        for (auto const& d : all(plan_of(kind)))
            again += d.bytes;
        std::string sent;
        for (auto const& d : first)
            sent += d.bytes;
        EXPECT_EQ(again, sent);
        if (kind != Damage::swapped_pids && kind != Damage::relabelled_pmt) {
            std::string other;
            for (auto const& d : all(plan_of(kind, 6)))
                other += d.bytes;
            EXPECT_NE(other, sent);
        }
    }
}

// The relabelled map gives the audio PID the new stream type under a CRC that holds, in
// every other second of the stretch.
TEST_F(DamagedFeedScript, TheRelabelledMapCarriesTheNewTypeUnderAValidCrc) {
    auto const plan = plan_of(Damage::relabelled_pmt);
    FeedScript script(*ts, plan);
    auto const layout = script.layout();
    int relabelled = 0;
    for (auto const& d : all(plan)) {
        if (!d.damaged)
            continue;
        for (size_t at = 0; at + 188 <= d.bytes.size(); at += 188) {
            std::string const pkt = d.bytes.substr(at, 188);
            if (damaged_feed::ts::pid_of(pkt) != layout.pmt_pid)
                continue;
            auto const section = damaged_feed::ts::section_of(pkt);
            ASSERT_TRUE(section);
            EXPECT_EQ(scte_ts::crc32(reinterpret_cast<uint8_t const*>(section->data()), section->size()), 0u);
            relabelled += section->find(std::string{'\x03', static_cast<char>(0xe0 | *layout.audio() >> 8),
                                                    static_cast<char>(*layout.audio() & 0xff)}) != std::string::npos;
        }
    }
    EXPECT_GT(relabelled, 0);
}

}  // namespace
