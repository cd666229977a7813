/*
 * Plays small generated media files through FileDemuxer and checks what it emits: stream names,
 * packet counts, timestamps over loops, shifts and wraps, and the answers to its offset requests.
 * A Player wraps the demuxer in a harness; play hooks its signal, starts it and waits, and the
 * hook prints one line made from the messages and exits, so most expectations are texts. The
 * playing that the job's StopAll ends and the tests of restamp_scte35 on hand-made splice sections
 * run in the test process itself.
 */
#include <cstdio>
#include <sstream>
#include <thread>

#include "inputs_helpers.hpp"
#include "scte/splice_info_section.hpp"
#include "tessaline/filedemuxer.hpp"

// A FileDemuxer that has played its input ends its streams and passes StopAll. Every test
// that plays runs in a child process that ends there: the child reports what it saw on
// standard error and the parent matches that report and the exit status.
namespace {

using namespace tessaline_test;
using tl::FileDemuxer;

struct Player {
    Player(std::string uri, int32_t loops, bool realtime = false, bool shift = false, int64_t ts_offset = 0,
           bool wrap = false, std::vector<std::string> streams = {})
        : h(std::move(uri), loops, realtime, shift, "", ts_offset, wrap, std::move(streams)) {
        h.filter->set_name("input");
    }

    // Reports the messages once the input has ended and ends the process.
    void report_at_stop(std::function<std::string(std::vector<MessagePtr> const&)> report) {
        // The hook keeps a pointer to this Player, which therefore has to outlive the playing;
        // play never returns, so a Player on its caller's stack does.
        h.filter->get_signal()->connect([this, report](tl::MessageBase const* m) {
            if (!dynamic_cast<cmd::StopAll const*>(m))
                return;
            std::fprintf(stderr, "report: %s\n", report(h.emitted.messages()).c_str());
            // _Exit runs no destructors, so log lines still queued for the logger's thread would
            // be lost without this.
            utility::logger::flush();
            std::_Exit(0);
        });
    }

    SourceHarness<FileDemuxer> h;
};

// A regular expression for two texts in the child's output, in either order: log lines
// reach it from the logger's thread.
std::string both(std::string const& a, std::string const& b) {
    return "(" + a + "(.|\n)*" + b + ")|(" + b + "(.|\n)*" + a + ")";
}

[[noreturn]] void wait_for_the_end() {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    // No test here expects status 9, so a playing that hangs shows up as a failure after 30
    // seconds instead of blocking the run.
    std::_Exit(9);
}

// Plays to the end of the input, which ends this (child) process, reporting just before.
[[noreturn]] void play(Player& p, std::function<std::string(std::vector<MessagePtr> const&)> report) {
    p.report_at_stop(std::move(report));
    tl::start(p.h.filter);
    wait_for_the_end();
}

std::string names(std::vector<MessagePtr> const& msgs) {
    std::string out;
    for (auto const& s : of_type<cmd::StreamInfo>(msgs))
        out += s->name() + ",";
    return out;
}

TEST(FileDemuxerDeathTest, PlaysOnceThenEndsTheProcess) {
    // The threadsafe style runs the test program afresh for the child, up to the EXPECT_EXIT
    // below, rather than only forking, since the parent's other threads would not exist in a fork.
    // The media file is therefore made in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = av_ts(dir, 1);
    EXPECT_EXIT(
        {
            Player p(file, 1);
            play(p, [file](auto const& m) {
                // The Stop's channel is compared with the path inside the child and reported as 1,
                // so the expected text needs no path. eos=2 is one end per stream.
                std::ostringstream os;
                os << names(m) << " v=" << packets_of(m, "input.v.0").size() << " eos=" << count_of<cmd::EndOfStream>(m)
                   << " stops=" << count_of<cmd::Stop>(m)
                   << " named_after_uri=" << (of_type<cmd::Stop>(m).at(0)->channel()->name() == file)
                   << " channels=" << count_of<cmd::Channel>(m);
                return os.str();
            });
        },
        testing::ExitedWithCode(0),
        both("End of file reached \\.\\.\\.",
             "report: input.v.0,input.a.1, v=25 eos=2 stops=1 named_after_uri=1 channels=0"));
}

TEST(FileDemuxerDeathTest, LoopsWithContinuingTimestamps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = video_ts(dir);
    EXPECT_EXIT(
        {
            utility::logger::adjust_category("filedemuxer", utility::logger::NOTICE);
            Player p(file, 2);
            play(p, [](auto const& m) {
                auto const v = packets_of(m, "input.v.0");
                std::ostringstream os;
                // Packets 0 to 24 are the first pass and 25 to 49 the second. The step over the
                // seam is 3600, one frame at 25 per second in 90 kHz units, and a whole pass is 25
                // * 3600 = 90000, so the second pass goes on without gap or overlap.
                os << "v=" << v.size() << " step=" << v.at(25)->dts() - v.at(24)->dts()
                   << " pass=" << v.at(25)->dts() - v.at(0)->dts();
                return os.str();
            });
        },
        testing::ExitedWithCode(0), both("Reopen file ", "report: v=50 step=3600 pass=90000"));
}

// Each pass of a file of several streams starts at its first packet: seeking the streams
// one by one left the later seek past the video's first key frame.
TEST(FileDemuxerDeathTest, LoopsAVideoAndAudioFileWithEveryPacket) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = av_ts(dir, 1);
    EXPECT_EXIT(
        {
            Player p(file, 2);
            play(p, [](auto const& m) {
                auto const v = packets_of(m, "input.v.0");
                std::ostringstream os;
                // The size is tested before at(25), so a playing that lost packets still gets its
                // counts reported instead of throwing.
                os << "v=" << v.size() << " a=" << packets_of(m, "input.a.1").size()
                   << " second_pass_key=" << (v.size() > 25 && v.at(25)->is_keyframe());
                return os.str();
            });
        },
        testing::ExitedWithCode(0), "report: v=50 a=90 second_pass_key=1");
}

TEST(FileDemuxerDeathTest, LoopsAnAudioOnlyFile) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = dir.file("audio.ts");
    ASSERT_TRUE(MediaDir::ffmpeg("-f lavfi -i sine -t 1 -c:a aac -f mpegts " + file));
    EXPECT_EXIT(
        {
            Player p(file, 2);
            play(p, [](auto const& m) {
                auto const a = packets_of(m, "input.a.0");
                // The number of audio packets in a pass is not fixed here; with two equal passes
                // the second begins at half, and its distance from the packet before must equal
                // the first step of the file.
                size_t const second = a.size() / 2;
                std::ostringstream os;
                os << "even=" << (a.size() % 2 == 0) << " continues="
                   << (a.at(second)->dts() - a.at(second - 1)->dts() == a.at(1)->dts() - a.at(0)->dts());
                return os.str();
            });
        },
        testing::ExitedWithCode(0), "report: even=1 continues=1");
}

// The job's StopAll ends an endless paced playing at once: every stream ends, then the
// channel, and the StopAll goes on last.
TEST(FileDemuxer, TheJobsStopAllEndsThePlaying) {
    MediaDir dir;
    std::string const file = av_ts(dir, 1);
    // Loops of 0 play without end and realtime paces the packets, so the playing cannot finish by
    // itself before the stop below.
    Player p(file, 0, true);
    tl::start(p.h.filter);
    ASSERT_TRUE(eventually([&] { return !packets_of(p.h.emitted.messages(), "input.v.0").empty(); }));
    tl::stop(p.h.filter);
    ASSERT_TRUE(eventually([&] { return count_of<cmd::StopAll>(p.h.emitted.messages()) > 0; }));
    auto const m = p.h.emitted.messages();
    EXPECT_EQ(count_of<cmd::EndOfStream>(m), 2u);
    EXPECT_EQ(count_of<cmd::Stop>(m), 1u);
    EXPECT_EQ(count_of<cmd::StopAll>(m), 1u);
    EXPECT_TRUE(dynamic_cast<cmd::StopAll const*>(m.back().get()));
}

// The first timestamp becomes the offset, 1000, whatever the file started with. The line break in
// the expected report keeps a value such as 10000 from matching.
TEST(FileDemuxerDeathTest, ShiftAlignsTheEarliestStreamToTheOffset) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = video_ts(dir);
    EXPECT_EXIT(
        {
            Player p(file, 1, false, true, 1000);
            play(p, [](auto const& m) { return "first=" + std::to_string(packets_of(m, "input.v.0").at(0)->dts()); });
        },
        testing::ExitedWithCode(0), "report: first=1000\n");
}

TEST(FileDemuxerDeathTest, WrapLowersEveryLaterTimestamp) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = video_ts(dir);
    // Frame n has the timestamp 2^33 - 9 * 3600 - 1 + 3600 * n. Frame 9 is at 2^33 - 1, frame 10
    // at 2^33 + 3599 is past the limit but goes out unchanged, and frame 11 is the first to be
    // lowered: 2^33 + 7199 - 8589600000 = 341791.
    int64_t const wrap = int64_t{1} << 33;
    EXPECT_EXIT(
        {
            // With the shift the first frame is at the offset; frame 10 is the first past 2^33.
            Player p(file, 1, false, true, wrap - 9 * 3600 - 1, true);
            play(p, [](auto const& m) {
                auto const v = packets_of(m, "input.v.0");
                std::ostringstream os;
                os << "tenth=" << v.at(10)->dts() << " eleventh=" << v.at(11)->dts();
                return os.str();
            });
        },
        testing::ExitedWithCode(0),
        "report: tenth=" + std::to_string(wrap + 3599) + " eleventh=" + std::to_string(wrap + 7199 - 8589600000));
}

// Picking by id names the stream after it, "v.256" in place of "v.0". Giving the id twice must not
// double the packets, which stay at 25, and "x.999", which matches no stream, is passed over.
TEST(FileDemuxerDeathTest, StreamsPickedByContainerId) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = av_ts(dir, 1);
    EXPECT_EXIT(
        {
            Player p(file, 1, false, false, 0, false, {"v.256", "v.256", "x.999"});
            play(p,
                 [](auto const& m) { return names(m) + " packets=" + std::to_string(count_of<cmd::MediaPacket>(m)); });
        },
        testing::ExitedWithCode(0), "report: input.v.256, packets=25\n");
}

// 256 is the id of the video stream, but the entry carries no "v", so it is refused once the
// filter has started, with status 1.
TEST(FileDemuxerDeathTest, ALetterThatDisagreesWithTheStreamEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = av_ts(dir, 1);
    EXPECT_EXIT(
        {
            Player p(file, 1, false, false, 0, false, {"256"});
            tl::start(p.h.filter);
            wait_for_the_end();
        },
        testing::ExitedWithCode(1), "Wrong video stream type: 256");
}

TEST(FileDemuxerDeathTest, SetUpFailuresEndTheProcessAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An empty url already fails in the constructor; the missing file below is noticed once the
    // filter is started, so that child has to start it.
    EXPECT_EXIT(Player("", 1), testing::ExitedWithCode(1), "Input url error");
    EXPECT_EXIT(
        {
            Player p("/nonexistent/file.ts", 1);
            tl::start(p.h.filter);
            wait_for_the_end();
        },
        testing::ExitedWithCode(1), "Open input error, err=");
}

// The raw timestamp of a packet the file demuxer moved.
cmd::ts_type raw_dts(boost::intrusive_ptr<cmd::MediaPacket const> const& p) {
    // The packet sent is a delegate around the one read, so the delegate's dts minus this one is
    // the offset in force. The cast to a reference throws if a packet comes without its delegate.
    return dynamic_cast<cmd::MediaPacketDelegate const&>(*p).packet()->dts();
}

// Set replaces the offset and shift adds to it: 90000 and then -45000 leave 45000 on both streams.
// Bad or missing numbers give 400, with "12abc" not taken as 12, while another method, a longer
// path or an unknown name gives 404. The endless paced playing keeps packets coming while the
// requests are made.
TEST(FileDemuxerDeathTest, OffsetCommands) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MediaDir dir;
    std::string const file = av_ts(dir, 1);
    EXPECT_EXIT(
        {
            Player p(file, -1, true);
            tl::start(p.h.filter);
            auto fail = [](std::string const& what) {
                std::fprintf(stderr, "failed: %s\n", what.c_str());
                std::_Exit(2);
            };
            // Offsets apply to the packets read after the answer.
            auto shifted_by = [&](cmd::ts_type offset) {
                // Taken after the request was answered, since && evaluates the status first.
                // Earlier packets are skipped, and the newest one is looked at repeatedly because
                // packets read before the change may still arrive with the old offset.
                size_t const seen = p.h.emitted.messages().size();
                return run_loop_until([&] {
                    auto const m = p.h.emitted.messages();
                    auto const v = packets_of(std::vector<MessagePtr>(m.begin() + seen, m.end()), "input.v.0");
                    return !v.empty() && v.back()->dts() - raw_dts(v.back()) == offset;
                });
            };
            if (!run_loop_until([&] { return !packets_of(p.h.emitted.messages(), "input.v.0").empty(); }))
                fail("no packet");
            auto got = module_request(p.h.filter, "get_offset");
            if (got.status != 200 || got.body != "input.v.0 0\ninput.a.1 0\n" ||
                got.head.find("Content-Type: text/plain") == std::string::npos)
                fail("get_offset: " + got.head + got.body);
            if (module_request(p.h.filter, "set_offset?offset=90000").status != 200 || !shifted_by(90000))
                fail("set_offset");
            if (module_request(p.h.filter, "shift_offset?offset=-45000").status != 200 || !shifted_by(45000))
                fail("shift_offset");
            if (module_request(p.h.filter, "get_offset").body != "input.v.0 45000\ninput.a.1 45000\n")
                fail("get_offset after the changes");
            if (module_request(p.h.filter, "set_offset").status != 400)
                fail("missing offset");
            if (module_request(p.h.filter, "set_offset?offset=abc").status != 400 ||
                module_request(p.h.filter, "shift_offset?offset=12abc").status != 400)
                fail("malformed offset");
            if (module_request(p.h.filter, "get_offset", "HEAD").status != 404 ||
                module_request(p.h.filter, "get_offset/more").status != 404 ||
                module_request(p.h.filter, "offsets").status != 404)
                fail("other requests");
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A splice_insert of the whole program at 1000, or a splice_null.
std::vector<uint8_t> section(bool insert) {
    scte_35::SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_protocol_version(0);
    s.set_tier(0xFFF);
    if (insert) {
        s.set_splice_command_type(scte_35::SPLICE_INSERT);
        auto& si = s.splice_insert();
        si.set_splice_event_id(42);
        si.set_out_of_network_indicator(true);
        si.set_program_splice_flag(true);
        // With an immediate splice the command would carry no time, and the tests need the 1000
        // set below to restamp.
        si.set_splice_immediate_flag(false);
        si.splice_time().set_time_specified_flag(true);
        si.splice_time().set_pts(1000);
    } else {
        s.set_splice_command_type(scte_35::SPLICE_NULL);
    }
    s.encode();
    return s.data();
}

struct Packet {
    explicit Packet(std::vector<uint8_t> const& bytes) : p(av_packet_alloc()) {
        av_new_packet(p, static_cast<int>(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), p->data);
    }
    ~Packet() { av_packet_free(&p); }
    std::vector<uint8_t> bytes() const { return {p->data, p->data + p->size}; }
    AVPacket* p;
};

TEST(FileDemuxer, SpliceTimesAreRestampedAndWrittenBackWhole) {
    Packet pkt(section(true));
    // The value returned is the time found before the change, 1000, while the packet now holds
    // 1000 + 500.
    auto const found = tl::restamp_scte35(pkt.p, 500);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 1000u);
    auto const bytes = pkt.bytes();
    scte_35::SpliceInfoSection back(bytes.data(), bytes.size());
    ASSERT_FALSE(back.decode());
    EXPECT_EQ(back.splice_insert().splice_time().pts_time(), 1500u);
    EXPECT_EQ(back.splice_insert().splice_event_id(), 42u);
    EXPECT_EQ(bytes.size(), section(true).size());
}

TEST(FileDemuxer, OffsetsWrapInTheSpliceTimeRange) {
    Packet pkt(section(true));
    // 1000 - 2000 is -1000, which a 33-bit time holds as 2^33 - 1000.
    ASSERT_TRUE(tl::restamp_scte35(pkt.p, -2000));
    auto const bytes = pkt.bytes();
    scte_35::SpliceInfoSection back(bytes.data(), bytes.size());
    ASSERT_FALSE(back.decode());
    EXPECT_EQ(back.splice_insert().splice_time().pts_time(), (uint64_t{1} << 33) - 1000);
}

TEST(FileDemuxer, SectionsWithoutASpliceTimeStayAsTheyWere) {
    LogCapture log;
    utility::logger::adjust_category("filedemuxer", utility::logger::NOTICE);
    // A splice_null is a whole section with no time in it; the other three bytes end before a
    // section could be complete. Both must come back byte for byte as they were.
    for (auto const& bytes : {section(false), std::vector<uint8_t>{0xFC, 0x30, 0x00}}) {
        Packet pkt(bytes);
        EXPECT_FALSE(tl::restamp_scte35(pkt.p, 500));
        EXPECT_EQ(pkt.bytes(), bytes);
    }
    EXPECT_TRUE(log.contains("splicedump: "));
    EXPECT_TRUE(log.contains("SCTE error: "));
}

}  // namespace
