/*
 * Gives the VTTWriter subtitle and audio packets and reads back the WebVTT text that it writes to
 * a file or a named pipe. Between cues the writer puts out heartbeats, empty cues of one
 * millisecond at a fixed period, and much of the expected text depends on where they start again.
 * Messages sent through process are followed by a wait for the text or the failure they should
 * cause, while direct handler calls let exceptions reach the test. The reason for a job's failure
 * is kept outside the writer and shared by the tests, so those that look at it clear it before and
 * after.
 */
#include <fcntl.h>
#include <unistd.h>

#include <boost/property_tree/info_parser.hpp>

#include "mediadump_helpers.hpp"
#include "rendition_test_helpers.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/vttwriter.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/vttwriter.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

// The options are checked and the destination is prepared during the factory call, so a bad
// configuration throws from here, before any packet.
boost::shared_ptr<tl::Filter> make_writer(std::string const& config) {
    boost::property_tree::ptree params;
    std::istringstream in(config);
    boost::property_tree::read_info(in, params);
    return fa::create_VTTWriter({nullptr, &params, ""});
}

boost::intrusive_ptr<cmd::StreamInfo const> subtitle(boost::intrusive_ptr<cmd::Channel const> c,
                                                     std::string const& name, std::string const& codec = "webvtt") {
    // The time base is 1/1000, so times of subtitle packets are milliseconds: 10000 is 00:10.000.
    return new cmd::SubtitleStreamInfoImpl(std::move(c), name, codec, 0, {1, 1000}, 0, 0, "", "", {}, nullptr);
}

// Times count in 1/90000 s here, unlike those of the subtitles, so the writer has to convert them:
// 90000 is one second.
boost::intrusive_ptr<cmd::StreamInfo const> audio_90k(boost::intrusive_ptr<cmd::Channel const> c) {
    return new cmd::AudioStreamInfoImpl(std::move(c), "a", "aac", 0, {1, 90000}, "", 48000, cmd::AudioLayout("stereo"),
                                        AV_SAMPLE_FMT_FLTP, {}, nullptr);
}

boost::intrusive_ptr<cmd::MediaPacketImpl> cue(boost::intrusive_ptr<cmd::StreamInfo const> s, cmd::ts_type dts,
                                               std::string const& text, cmd::ts_offset_type offset = 0) {
    // The packet is made exactly as long as the text, with no closing zero. The offset is added to
    // dts to give the time at which the cue is shown. No duration is set, so such a cue ends at
    // the time it starts.
    auto p = make_packet(std::move(s), dts, text.size(), true, offset);
    std::copy(text.begin(), text.end(), p->data_storage());
    return p;
}

// A cue as FFmpeg's WebVTT muxer writes it after the "WEBVTT\n" header.
std::string cue_text(std::string const& from, std::string const& to, std::string const& text = "") {
    // The leading newline is the blank line that separates cues. With no text the result is what a
    // heartbeat looks like.
    return "\n" + from + " --> " + to + "\n" + text + "\n";
}

// A writer of the stream "sub" into a file, with a heartbeat of 100 ms.
class VTTWriterToFile : public ::testing::Test {
protected:
    // Members are made in this order and destroyed in reverse: out needs dir and writer needs out,
    // so the directory must come first and go last.
    ScratchDir dir;
    std::string const out = dir.file("out.vtt");
    boost::shared_ptr<tl::Filter> writer = make_writer("uri \"" + out + "\"\nstream sub\nheartbeat_period_ms 100");
    // The writer is taken down while the directory is still there.
    void TearDown() override { destroy(writer); }
    boost::intrusive_ptr<cmd::Channel const> c = make_channel();
    boost::intrusive_ptr<cmd::StreamInfo const> sub = subtitle(c, "sub");
};

}  // namespace

TEST_F(VTTWriterToFile, HeartbeatKeepsTimeFromTheFirstAudioPacket) {
    // 90000 ticks of 1/90000 s put the first beat at 00:01.000, and 100 ms later comes the next.
    // The chosen stream has not been seen yet; audio alone starts the clock.
    writer->process(make_packet(audio_90k(c), 90000));
    ASSERT_TRUE(run_loop_until([&] { return read_file(out).find("00:01.200") != std::string::npos; }));
    // Only the beginning is compared, since more beats may have been written by the time the file
    // is read.
    EXPECT_TRUE(read_file(out).starts_with("WEBVTT\n" + cue_text("00:01.000", "00:01.001") +
                                           cue_text("00:01.100", "00:01.101") + cue_text("00:01.200", "00:01.201")));
}

TEST_F(VTTWriterToFile, HeartbeatResumesAtTheEndOfACue) {
    auto other = subtitle(c, "other");
    writer->process(sub);
    // A cue of another stream at 9 s must leave no text and start no beat: the file has to begin
    // with the cue at 10 s.
    writer->process(cue(other, 9000, "not this one"));
    auto timed = cue(sub, 10000, "hello", 5);
    writer->process(timed);
    // The cue is shown at 10000 + 5 = 00:10.005, but the beats go on from its dts of 10000 plus a
    // duration of zero. That is why a beat at 00:10.000 stands after a cue that begins later.
    ASSERT_TRUE(run_loop_until([&] { return read_file(out).find("00:10.100 --> 00:10.101") != std::string::npos; }));
    std::string const text = read_file(out);
    EXPECT_EQ(text.find("not this one"), std::string::npos);
    EXPECT_TRUE(text.starts_with("WEBVTT\n" + cue_text("00:10.005", "00:10.005", "hello") +
                                 cue_text("00:10.000", "00:10.001") + cue_text("00:10.100", "00:10.101")))
        << text;
}

TEST_F(VTTWriterToFile, CueWithDurationPushesTheNextHeartbeat) {
    // Built by hand because the cue helper sets no duration.
    auto with_duration = boost::intrusive_ptr<tl::AVMediaPkt>(new tl::AVMediaPkt);
    // This allocates the two bytes and resets the packet's fields, so the text, the times and the
    // duration have to be set after it.
    av_new_packet(with_duration->_pkt.get(), 2);
    std::copy_n("hi", 2, with_duration->_pkt->data);
    with_duration->_pkt->dts = with_duration->_pkt->pts = 2000;
    with_duration->_pkt->duration = 300;
    with_duration->_si = sub;
    writer->process(with_duration);
    // 2000 + 300 puts the end of the cue and the next beat at 00:02.300, and the one after that at
    // 00:02.400.
    ASSERT_TRUE(run_loop_until([&] { return read_file(out).find("00:02.400 --> ") != std::string::npos; }));
    EXPECT_TRUE(read_file(out).starts_with("WEBVTT\n" + cue_text("00:02.000", "00:02.300", "hi") +
                                           cue_text("00:02.300", "00:02.301") + cue_text("00:02.400", "00:02.401")));
}

TEST(VTTWriter, ChosenStreamMustBeWebVtt) {
    ScratchDir dir;
    tl::VTTWriter writer(dir.file("out.vtt"), "sub", 1000);
    auto c = make_channel();
    auto other = subtitle(c, "other", "ass");
    // The codec matters only for the stream with the chosen name, so ass is accepted under another
    // one. The cast selects the handler for subtitle descriptions.
    EXPECT_NO_THROW(writer.handler(static_cast<cmd::SubtitleStreamInfo const*>(other.get())));
    auto good = subtitle(c, "sub");
    EXPECT_NO_THROW(writer.handler(static_cast<cmd::SubtitleStreamInfo const*>(good.get())));
    // Once the stream is found, the others are still not its concern.
    EXPECT_NO_THROW(writer.handler(static_cast<cmd::SubtitleStreamInfo const*>(other.get())));
    LogCapture log;
    // The chosen stream is checked at every description, even after a good one has been taken.
    auto bad = subtitle(c, "sub", "ass");
    try {
        writer.handler(static_cast<cmd::SubtitleStreamInfo const*>(bad.get()));
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unexpected codec ass");
    }
    EXPECT_TRUE(log.contains("Unexpected codec ass"));
}

TEST(VTTWriter, OptionsFirstValueWinsAndUnknownOnesAreLogged) {
    ScratchDir dir;
    // The message about the successful creation needs INFO; the level goes back to WARNING at the
    // end of the test.
    utility::logger::adjust_category("vttwriter", utility::logger::INFO);
    LogCapture log;
    // The key stands twice, and the line looked for bears the first value. An unknown option does
    // not stop the creation.
    make_writer("uri \"" + dir.file("out.vtt") + "\"\nstream sub\noptions { no_such_option 1 no_such_option 2 }");
    EXPECT_TRUE(log.contains("Can't apply option no_such_option=1 to VTTWriter"));
    EXPECT_TRUE(log.contains("VTTWriter successfully created"));
    utility::logger::adjust_category("vttwriter", utility::logger::WARNING);
}

TEST(VTTWriter, ConfigurationErrors) {
    ScratchDir dir;
    std::string const uri = "uri \"" + dir.file("out.vtt") + "\"\n";
    // In turn: no uri, no stream, a period of zero, and a period that is not a number.
    EXPECT_THROW(make_writer("stream sub"), tl::flowassembler::BadKey);
    EXPECT_THROW(make_writer(uri), tl::flowassembler::BadKey);
    EXPECT_THROW(make_writer(uri + "stream sub\nheartbeat_period_ms 0"), tl::flowassembler::BadKey);
    EXPECT_THROW(make_writer(uri + "stream sub\nheartbeat_period_ms often"), tl::flowassembler::BadKey);
    // The file is opened by the factory, so a directory that does not exist is noticed at creation
    // and not at the first cue.
    EXPECT_THROW(make_writer("uri \"" + dir.file("no/dir/out.vtt") + "\"\nstream sub"), std::runtime_error);
}

TEST(VTTWriter, NamedPipeOpensAtTheFirstPacketAndLosesNoCue) {
    ScratchDir dir;
    std::string const fifo = dir.file("fifo");
    auto writer = make_writer("uri \"pipe:" + fifo + "\"\nstream sub");
    ASSERT_TRUE(fs::is_fifo(fifo));
    // With O_NONBLOCK this open returns at once although nobody writes yet; without it the test
    // would stand still here. It has to come before the first packet, so that the writer finds a
    // reader when it opens the pipe.
    int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto c = make_channel();
    auto sub = subtitle(c, "sub");
    // More cue text than the pipe holds: the writer waits for the reader.
    std::string const long_text(40000, 'x');
    // Four cues make over 160000 bytes, while a pipe on Linux holds 65536 by default. All are
    // handed over before the first read, so the writer has to keep what does not fit.
    for (int i = 0; i < 4; ++i)
        writer->process(cue(sub, 1000 * (i + 1), long_text + std::to_string(i)));
    std::string got;
    ASSERT_TRUE(eventually([&] {
        char buf[65536];
        // read gives 0 while no writer has the pipe open and -1 while it is empty. Both end this
        // loop only, and the next try reads on.
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        return got.find(long_text + "3") != std::string::npos;
    }));
    EXPECT_TRUE(got.starts_with("WEBVTT\n\n00:01.000 --> "));
    // The last cue ended the wait above; these are the ones before it, each whole and followed by
    // its line end.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(got.find(long_text + std::to_string(i) + "\n"), std::string::npos) << i;
    // The writer goes before the reader is closed, since writing to a pipe without a reader fails
    // with EPIPE or raises SIGPIPE.
    destroy(writer);
    ::close(reader);
}

// A reader that stops reading the pipe: the output is dropped alone with a warning naming
// the writer and the destination, the cues of the pause are discarded, and after it the
// output opens again, with its header, for the cues that come; the job fails for the loss.
TEST(VTTWriter, APipeThatTakesNoBytesIsDroppedAndOpenedAgainLater) {
    ScratchDir dir;
    LogCapture log;
    tl::JobFailure::clear();
    std::string const fifo = dir.file("fifo");
    auto writer = make_writer("uri \"pipe:" + fifo + "\"\nstream sub\nstall_timeout_ms 200");
    writer->set_name("vtt");
    int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto c = make_channel();
    auto sub = subtitle(c, "sub");
    std::string const long_text(40000, 'x');
    // 120000 bytes with nobody reading: the pipe fills up and takes nothing for the 200 ms
    // allowed.
    for (int i = 0; i < 3; ++i)
        writer->process(cue(sub, 1000 * (i + 1), long_text + std::to_string(i)));
    EXPECT_TRUE(
        log.contains("vtt: output pipe:" + fifo + " took no bytes for 200 ms: dropped, opened again in 200 ms"));
    // Falls into the pause after the drop, so it must never reach the reader.
    writer->process(cue(sub, 5000, "during"));

    std::string got;
    auto const drain = [&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    };
    cmd::ts_type t = 6000;
    // Each try empties the pipe and sends a new cue. One cue would not do, because those that come
    // during the pause are discarded; the first one after it gets through. Times rise by a second
    // each try, so the cues stay in order.
    ASSERT_TRUE(eventually([&] {
        drain();
        writer->process(cue(sub, t += 1000, "after"));
        return got.find("after") != std::string::npos;
    }));
    EXPECT_EQ(got.find("during"), std::string::npos);
    // The search starts at 1 to pass over the header at the very beginning; a second one shows
    // that the output was opened again.
    EXPECT_NE(got.find("WEBVTT\n", 1), std::string::npos) << "the output opened again";
    MessagePtr const stop(new cmd::StopAll);
    // StopAll turns the loss into the failure of the job, so the reason is awaited only after it.
    writer->process(stop);
    ASSERT_TRUE(eventually([&] { return tl::JobFailure::reason().has_value(); }));
    EXPECT_NE(tl::JobFailure::reason()->find("output pipe:" + fifo + ": "), std::string::npos);
    // The number of cues is left out, as it depends on how many tries fell into the pause.
    EXPECT_NE(tl::JobFailure::reason()->find(" cues discarded while its destination took no bytes"), std::string::npos);
    tl::JobFailure::clear();
    destroy(writer);
    ::close(reader);
}

// A stream name that no description or packet bears: the packets of the other streams
// tell it at most once a second with a count, naming the streams that came, and the first
// StopAll fails the job naming it. A stream that was described is found, packets or not.
TEST(VTTWriter, AStreamThatNeverCameIsToldWithACountAndFailsTheJob) {
    ScratchDir dir;
    auto const c = make_channel();
    auto const other = subtitle(c, "other");
    // Both rounds send the same packets of another stream. Only the description of sub differs,
    // and it alone must be enough to keep the job from failing.
    for (bool described : {false, true}) {
        SCOPED_TRACE(described);
        tl::JobFailure::clear();
        LogCapture log;
        {
            auto writer = boost::make_shared<tl::VTTWriter>(dir.file("out.vtt"), "sub", 1000);
            writer->set_name("vw");
            // The audio stream is known by its description and the stream other only by its
            // packets; both must appear among the streams that came.
            writer->handler(static_cast<cmd::StreamInfo const*>(audio_90k(c).get()));
            if (described)
                writer->handler(static_cast<cmd::SubtitleStreamInfo const*>(subtitle(c, "sub").get()));
            for (int i = 0; i < 10; ++i)
                writer->handler(cue(other, 1000 * i, "elsewhere").get());
            // Sent twice, yet the error may be logged only once.
            boost::intrusive_ptr<cmd::StopAll const> const stop(new cmd::StopAll);
            writer->handler(stop.get());
            writer->handler(stop.get());
        }
        // As at a program's end: what is still counted is told.
        utility::logger::release_held();
        auto const told =
            told_lines(log.text(), "vw: WARNING! elementary stream not found: sub (streams that came: a, other)");
        // events adds up the packets that the warnings account for and lines counts the log lines
        // used: all ten packets must be covered, in three lines at most.
        EXPECT_EQ(told.events, described ? 0 : 10) << log.text();
        EXPECT_LE(told.lines, 3u) << log.text();
        EXPECT_EQ(told_lines(log.text(), "[ERROR] Stream never arrived: sub; streams that came: a, other").lines,
                  described ? 0u : 1u)
            << log.text();
        // Without a failure there is no reason at all, rather than an empty one.
        EXPECT_EQ(tl::JobFailure::reason(),
                  described ? std::nullopt : std::optional<std::string>("output vw: stream sub never arrived"));
    }
    tl::JobFailure::clear();
}
