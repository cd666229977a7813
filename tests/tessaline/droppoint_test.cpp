#include "tessaline/droppoint.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tessaline/avaudiodecoder.hpp"
#include "tessaline/avvideodecoder.hpp"

#include "filter_harness.hpp"

namespace tessaline_test {
namespace {

using tl::DropPoint;
using Clock = DropPoint::Clock;

constexpr int fps = 25;
constexpr int gop = 25;
constexpr double sound_packet_s = 1024.0 / 48000;

// The lines of a log that hold piece.
std::vector<std::string> lines_holding(std::string const& log, std::string const& piece) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(piece) != std::string::npos)
            out.push_back(line);
    return out;
}

// A live source's two decoders at one drop point, given packets at times the test chooses:
// 25 pictures a second, a key frame every second, and the sound of the same span between
// them, in the order of their times. The wall clock is the test's. Unless the source sends
// at real time (live), every packet is there as soon as the job can take it.
class Channel {
public:
    Channel() {
        _video_decoder->set_name("decode");
        _sound_decoder->set_name("decode_audio");
    }

    // The job takes the next `seconds` of media at `pace` (seconds of media a second): a
    // picture kept costs its duration at that pace, one dropped costs nothing. A packet at
    // the end is the next call's: the key frame there begins a GOP this one does not give.
    void take(double seconds, double pace) {
        _until += seconds;
        while (true) {
            double const picture_at = _picture * (1.0 / fps);
            double const sound_at = _sound * sound_packet_s;
            bool const picture_next = picture_at <= sound_at - _sound_lead;
            double const at = picture_next ? picture_at : sound_at;
            if (at >= _until - 1e-9)
                break;
            wait_until_sent(at);
            if (picture_next) {
                bool const kept =
                    give(*video_packet(_shift + picture_at, _picture % gop == 0), *_video_decoder, _video_idle, _after);
                if (--_video_batch <= 0)
                    _video_idle = {};
                if (kept) {
                    if (_picture % gop == 0) {
                        // The slice before this key frame leaves its encoder with it, and lasts
                        // up to it over what was dropped: until then the output ends at the
                        // key frame kept before.
                        if (_output_to)
                            worst_output_age =
                                std::max(worst_output_age, _wall + in_seconds(_after) - sent_at(*_output_to));
                        _output_to = picture_at;
                    }
                    kept_pictures.push_back(_picture);
                    _wall += (1.0 / fps) / pace;
                    worst_behind = std::max(worst_behind, _wall - sent_at(picture_at));
                } else {
                    dropped_pictures.push_back(_picture);
                }
                ++_picture;
            } else {
                bool const kept = give(*sound_packet(_shift + sound_at), *_sound_decoder, _sound_idle, {});
                if (--_sound_batch <= 0)
                    _sound_idle = {};
                if (kept)
                    kept_sound.push_back(_sound);
                else
                    ++dropped_sound;
                ++_sound;
            }
        }
    }

    // The source sends at `rate` of real time from now on (1: as fast as its timestamps go),
    // what it sent in the `probed` seconds before handed at once (as FFmpeg does once it
    // probed a source): the job waits, with nothing queued, for what is not sent yet.
    void live(double probed, double rate = 1.0) {
        _rate = rate;
        _sent_time = _until;
        _sent_from = _wall - _until - probed;
    }

    // The source pauses with its clock stopped: the decoders wait with nothing queued.
    void pause(double seconds) {
        _wall += seconds;
        _video_idle = _sound_idle = seconds_of(seconds);
    }

    // The decoders had waited that long with nothing queued when the next `batch` packets of
    // each kind came, which a filter's worker takes in one batch and hands each with that wait.
    void waited_before(double seconds, int batch) {
        _video_idle = _sound_idle = seconds_of(seconds);
        _video_batch = _sound_batch = batch;
    }

    // The job is held up with its queues full (an encoder opening on a busy machine).
    void stall(double seconds) { _wall += seconds; }

    // What a picture the video decoder passes on from now on waits after it, which
    // dropping in front of it does not shorten (an encoder's queue, full whatever comes).
    void wait_after(double seconds) { _after = seconds_of(seconds); }

    // The source's clock steps by `seconds` at once (a loop, a return).
    void step_timeline(double seconds) { _shift += seconds; }

    // Sound reaches its decoder that much earlier than the pictures of its time.
    void sound_ahead(double seconds) { _sound_lead = seconds; }

    // The decoders open anew, as at a new stream or a codec change.
    void reopen() {
        give(*_video, *_video_decoder, {}, {});
        give(*_audio, *_sound_decoder, {}, {});
    }

    // Whether a sound packet was kept from the span of a dropped picture.
    bool sound_of_dropped_spans_gone() const {
        for (int sound : kept_sound) {
            int const picture = static_cast<int>(std::floor(sound * sound_packet_s * fps + 1e-9));
            if (std::binary_search(dropped_pictures.begin(), dropped_pictures.end(), picture))
                return false;
        }
        return true;
    }

    // Whether every sound packet of a kept picture's span was kept.
    bool sound_of_kept_pictures_kept() const {
        for (int sound = 0, k = 0; sound < _sound; ++sound) {
            if (k < static_cast<int>(kept_sound.size()) && kept_sound[k] == sound) {
                ++k;
                continue;
            }
            int const picture = static_cast<int>(std::floor(sound * sound_packet_s * fps + 1e-9));
            if (std::binary_search(kept_pictures.begin(), kept_pictures.end(), picture))
                return false;
        }
        return true;
    }

    // The most GOPs dropped one after the other.
    int longest_dropped_run() const {
        int longest = 0;
        int run = 0;
        for (size_t i = 0; i < dropped_pictures.size(); ++i) {
            run = i && dropped_pictures[i] == dropped_pictures[i - 1] + 1 ? run + 1 : 1;
            longest = std::max(longest, run);
        }
        return longest / gop;
    }

    // The wall clock's time since the start.
    double wall() const { return _wall; }

    // What the drop point told of the output's age at worst, once told.
    std::optional<double> told_output_age() {
        LogCapture log;
        _point.tell_totals();
        std::string const prefix = "the output was up to ";
        auto const at = log.text().find(prefix);
        if (at == std::string::npos)
            return std::nullopt;
        return std::stod(log.text().substr(at + prefix.size()));
    }

    // Without pauses or steps: how far behind real time a kept picture was at worst, and
    // the output's age at worst, once a slice leaves its encoder only with the next key
    // frame kept.
    double worst_behind = 0;
    double worst_output_age = 0;
    std::vector<int> kept_pictures;
    std::vector<int> dropped_pictures;
    std::vector<int> kept_sound;
    int dropped_sound = 0;

private:
    static double in_seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
    static Clock::duration seconds_of(double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }

    // When the media at that time was sent, on the wall clock.
    double sent_at(double time) const { return time + _sent_from.value_or(0) + (time - _sent_time) * (1 / _rate - 1); }

    void wait_until_sent(double time) {
        if (!_sent_from || sent_at(time) <= _wall)
            return;
        auto const waited = seconds_of(sent_at(time) - _wall);
        _video_idle = std::max(_video_idle, waited);
        _sound_idle = std::max(_sound_idle, waited);
        _wall = sent_at(time);
    }

    bool give(tl::MessageBase const& m, tl::Filter const& decoder, Clock::duration idle, Clock::duration after) {
        return _point.take(m, decoder, idle, after, _start + seconds_of(_wall));
    }

    MessagePtr video_packet(double time, bool key) {
        return make_packet(_video, static_cast<cmd::ts_type>(std::llround(time * 90000)), 4, key);
    }

    MessagePtr sound_packet(double time) {
        return make_packet(_audio, static_cast<cmd::ts_type>(std::llround(time * 48000)), 4, false);
    }

    boost::intrusive_ptr<cmd::Channel const> _channel = make_channel();
    boost::intrusive_ptr<cmd::VideoStreamInfo const> _video = make_video(_channel, "video");
    boost::intrusive_ptr<cmd::AudioStreamInfo const> _audio = make_audio(_channel, "audio");
    boost::shared_ptr<tl::AVVideoDecoder> _video_decoder =
        boost::make_shared<tl::AVVideoDecoder>(false, 5, "", false, "", false, false, false);
    boost::shared_ptr<tl::AVAudioDecoder> _sound_decoder = boost::make_shared<tl::AVAudioDecoder>(10);
    DropPoint _point{"source", {}};
    Clock::time_point const _start = Clock::now();
    double _wall = 0;
    // The media time taken up to, the source's steps left out, and the steps' sum.
    double _until = 0;
    double _shift = 0;
    int _picture = 0;
    int _sound = 0;
    double _sound_lead = 0;
    Clock::duration _video_idle{};
    Clock::duration _sound_idle{};
    // How many packets more of each kind come in the batch handed with the wait.
    int _video_batch = 0;
    int _sound_batch = 0;
    Clock::duration _after{};
    // Where a live source's media began, on the wall clock, and from which of its times it
    // sends at its rate.
    std::optional<double> _sent_from;
    double _sent_time = 0;
    double _rate = 1.0;
    std::optional<double> _output_to;
};

// A channel that keeps up, whatever its source does, drops nothing.
struct KeepsUpCase {
    char const* name;
    void (*run)(Channel&);
};

void PrintTo(KeepsUpCase const& c, std::ostream* os) {
    *os << c.name;
}

class DropPointKeepingUp : public ::testing::TestWithParam<KeepsUpCase> {};

TEST_P(DropPointKeepingUp, DropsNothing) {
    Channel channel;
    GetParam().run(channel);
    EXPECT_EQ(channel.dropped_pictures.size(), 0u);
    EXPECT_EQ(channel.dropped_sound, 0);
}

KeepsUpCase const keeps_up_cases[] = {
    {"AtRealTime", [](Channel& c) { c.take(60, 1.0); }},
    // What FFmpeg hands at once after it probed a source (6 s), then real time.
    {"AfterABurstAtTheStart",
     [](Channel& c) {
         c.take(6, 50.0);
         c.take(30, 1.0);
     }},
    // A playout loop: the clock back by the loop's length, at once.
    {"ThroughALoop",
     [](Channel& c) {
         c.take(8, 1.0);
         c.step_timeline(-8);
         c.take(8, 1.0);
         c.step_timeline(-8);
         c.take(20, 1.0);
     }},
    // The source pauses 10 s with its clock stopped, and its return comes in a burst.
    {"AfterAPauseWithTheClockStopped",
     [](Channel& c) {
         c.take(8, 1.0);
         c.pause(10);
         c.take(5, 50.0);
         c.take(20, 1.0);
     }},
    // A stretch at 80 % of real time, a codec change (the decoders open anew), another:
    // 3.5 s behind at the change, and as much after it.
    {"AcrossACodecChangeBetweenSlowStretches",
     [](Channel& c) {
         c.take(14, 0.8);
         c.reopen();
         c.take(14, 0.8);
     }},
    // The job held up 5 s, then catching up at four times real time.
    {"AfterOneLongStall",
     [](Channel& c) {
         c.take(8, 1.0);
         c.stall(5);
         c.take(6, 4.0);
         c.take(20, 1.0);
     }},
};

// A source that sends slower than its timestamps (a link short of bandwidth, a sender
// falling behind) is late by its own doing: a job that keeps up with what comes drops
// nothing for it, however late it gets; the source's lateness is told at most once a minute
// and once when it is on time again. A job too slow for what comes still drops, as much as
// its own lateness needs.
TEST(DropPoint, WhatTheSourceDeliversLateIsNotTheJobsLateness) {
    struct Case {
        char const* name;
        double source_rate;
        double job_pace;
        bool drops;
        // Whether the source is told late, and then on time again after a loop of its clock.
        bool told_late;
    } const cases[] = {
        {"a source at 95 % of real time", 0.95, 1.0, false, true},
        {"a source at 90 % of real time", 0.90, 1.0, false, true},
        {"a source at 99.5 % of real time, a sender's clock that runs slow", 0.995, 1.0, false, false},
        {"a job at half the pace of a source at real time", 1.0, 0.5, true, false},
        // What the job waits for once GOPs went is the source's doing too.
        {"a job at half the pace of a source at 90 %", 0.9, 0.45, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Channel channel;
        channel.live(0, c.source_rate);
        channel.take(240, c.job_pace);
        // The source loops: its clock steps back and the measure is based afresh.
        channel.step_timeline(-240);
        channel.live(0, 1.0);
        channel.take(30, 1.0);
        EXPECT_EQ(!channel.dropped_pictures.empty(), c.drops);
        auto const late = lines_holding(log.text(), ": the source sends slower than real time: its media comes ");
        if (!c.told_late) {
            EXPECT_TRUE(late.empty()) << log.text();
            continue;
        }
        // Late by 4 % of the time (5 % less the 1 % a sender's clock may drift) at 90 %:
        // more than 4 s after 100 s and before 200 s; told at 110 s and 170 s, then 230 s.
        ASSERT_FALSE(late.empty()) << log.text();
        EXPECT_LE(late.size(), 4u) << log.text();
        EXPECT_TRUE(log.contains(": the source sends on time again")) << log.text();
        if (!c.drops) {
            EXPECT_FALSE(log.has("the channel keeps up with real time again")) << log.text();
            EXPECT_FALSE(log.has("the output fell up to")) << log.text();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, DropPointKeepingUp, ::testing::ValuesIn(keeps_up_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// A wait after the door that dropping in front of it cannot shorten: the drop point stops
// dropping once the door has caught up and a GOP dropped did not shorten that wait, and
// does not drop GOP after GOP for nothing.
struct WaitAfterCase {
    char const* name;
    void (*run)(Channel&);
    // At most, in all and one after the other.
    int gops_dropped;
    int gops_in_a_row;
    // The first picture from which none is dropped.
    int none_dropped_from;
};

void PrintTo(WaitAfterCase const& c, std::ostream* os) {
    *os << c.name;
}

class DropPointWaitAfterTheDoor : public ::testing::TestWithParam<WaitAfterCase> {};

TEST_P(DropPointWaitAfterTheDoor, DropsOnlyWhileDroppingShortensTheWait) {
    Channel channel;
    GetParam().run(channel);
    EXPECT_LE(static_cast<int>(channel.dropped_pictures.size()), GetParam().gops_dropped * gop);
    EXPECT_LE(channel.longest_dropped_run(), GetParam().gops_in_a_row);
    if (!channel.dropped_pictures.empty()) {
        EXPECT_LT(channel.dropped_pictures.back(), GetParam().none_dropped_from);
    }
}

WaitAfterCase const wait_after_cases[] = {
    // At real time with 4.5 s waiting after the door: one GOP dropped shows that dropping
    // does not help.
    {"AtRealTimeAboveTheLimit",
     [](Channel& c) {
         c.wait_after(4.5);
         c.take(40, 1.0);
     },
     1, 1, 10 * fps},
    // The job falls 5 s behind at its door with 3.5 s waiting after it (as an overloaded
    // encoder's full queue does), then keeps up: the GOPs dropped bring the door back, and
    // once they no longer shorten the wait after it none goes.
    {"FallenBehindAtTheDoorThenAtRealTime",
     [](Channel& c) {
         c.wait_after(3.5);
         c.take(10, 0.5);
         c.take(30, 1.0);
     },
     5, 3, 16 * fps},
    // Once the wait after the door falls within a second of the limit, the whole measure counts again.
    {"AfterTheWaitFell",
     [](Channel& c) {
         c.wait_after(4.5);
         c.take(10, 1.0);
         c.wait_after(0);
         c.take(10, 1.0);
         c.wait_after(4.5);
         c.take(10, 1.0);
     },
     2, 1, 25 * fps},
};

INSTANTIATE_TEST_SUITE_P(Waits, DropPointWaitAfterTheDoor, ::testing::ValuesIn(wait_after_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// A job that fell behind and dropped says once that it keeps up again, once a report's
// span went by without a GOP dropped and without more lateness of its own than the limit:
// also when a wait after the door that dropping cannot shorten stays (an encoder's queue,
// full whatever comes).
TEST(DropPoint, AJobThatKeepsUpAgainSaysSoOnce) {
    struct Case {
        char const* name;
        void (*run)(Channel&);
    } const cases[] = {
        {"back to real time after falling behind at the door",
         [](Channel& c) {
             c.take(30, 0.5);
             c.take(10, 4.0);
             c.take(40, 1.0);
         }},
        {"with a wait after the door that dropping does not shorten",
         [](Channel& c) {
             c.wait_after(3.5);
             c.take(10, 0.5);
             c.take(60, 1.0);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Channel channel;
        c.run(channel);
        ASSERT_FALSE(channel.dropped_pictures.empty());
        auto const text = log.text();
        EXPECT_EQ(lines_holding(text, "the channel keeps up with real time again").size(), 1u) << text;
        auto const told = text.find("the channel keeps up with real time again");
        EXPECT_GT(told, text.rfind("the output fell up to")) << text;
        EXPECT_EQ(text.find("the output fell up to", told), std::string::npos) << text;
    }
}

// A job that takes its media at half of real time drops whole GOPs once it has been more
// than 4 s behind for 2 s, with their sound, and stays within reach of real time.
TEST(DropPoint, AJobAtHalfOfRealTimeDropsWholeGopsWithTheirSound) {
    LogCapture log;
    Channel channel;
    channel.take(120, 0.5);

    ASSERT_FALSE(channel.dropped_pictures.empty());
    // Not before 8 s of wall time (4 s behind) and 2 s more: 5 s of media at half pace.
    EXPECT_GE(channel.dropped_pictures.front(), 5 * fps);
    // Whole GOPs: each dropped run starts at a key frame and ends before one.
    for (size_t i = 0; i < channel.dropped_pictures.size(); ++i) {
        int const p = channel.dropped_pictures[i];
        if (i == 0 || p != channel.dropped_pictures[i - 1] + 1) {
            EXPECT_EQ(p % gop, 0) << "a dropped run starts at picture " << p;
        }
        if (i + 1 == channel.dropped_pictures.size() || channel.dropped_pictures[i + 1] != p + 1) {
            EXPECT_EQ((p + 1) % gop, 0) << "a dropped run ends at picture " << p;
        }
    }
    // About half of the media goes, and the job stays within the limit, the 2 s it waits
    // and a GOP of real time.
    EXPECT_NEAR(static_cast<double>(channel.dropped_pictures.size()) / (120 * fps), 0.5, 0.1);
    EXPECT_LT(channel.worst_behind, 4 + 2 + 2 * 1.0 / 0.5);
    EXPECT_GT(channel.dropped_sound, 0);
    EXPECT_TRUE(channel.sound_of_dropped_spans_gone());
    EXPECT_TRUE(log.contains(" s behind real time: a GOP of video dropped in front of the decoders, 1 GOPs so far"))
        << log.text();
}

// What the job tells of its output's age counts the GOP kept that waits after the encoders
// for the next key frame kept, and the slice that key frame closes lasts up to it, over the
// GOPs dropped between: told no less than the output's age (to the tenth it is told in, and
// but for the 1 % of the time a sender's clock may run slow) and no more than a GOP beyond,
// for a live source that the job took at its share from the start, though the first of it
// came in one batch after the decoders waited for the source.
struct OutputAgeCase {
    char const* name;
    double pace;
    double after;
    // How long the decoders waited before the first batch, and the packets of each kind in it.
    double waited = 0;
    int batch = 0;
};

void PrintTo(OutputAgeCase const& c, std::ostream* os) {
    *os << c.name;
}

class DropPointOutputAge : public ::testing::TestWithParam<OutputAgeCase> {};

TEST_P(DropPointOutputAge, TheOutputsAgeToldCountsTheGopKeptThatWaitsForTheNextKeyFrameKept) {
    Channel channel;
    channel.wait_after(GetParam().after);
    channel.live(0);
    channel.waited_before(GetParam().waited, GetParam().batch);
    channel.take(90, GetParam().pace);
    ASSERT_FALSE(channel.dropped_pictures.empty());
    auto const told = channel.told_output_age();
    ASSERT_TRUE(told);
    EXPECT_GE(*told, channel.worst_output_age - 0.01 * channel.wall() - 0.05);
    EXPECT_LE(*told, channel.worst_output_age + 1.0);
}

OutputAgeCase const output_age_cases[] = {
    {"AtHalfOfRealTime", 0.5, 0},
    {"AtThreeTenthsOfRealTime", 0.3, 0},
    {"AtHalfOfRealTimeWithAWaitAfterTheDoor", 0.5, 1.5},
    // FFmpeg probed the source for 6 s: 2 s of media in the batch taken after that wait.
    {"AtThreeTenthsOfRealTimeAfterABatchTakenAfterAWait", 0.3, 0, 6, 50},
};

INSTANTIATE_TEST_SUITE_P(Paces, DropPointOutputAge, ::testing::ValuesIn(output_age_cases),
                         [](auto const& info) { return std::string(info.param.name); });

// What FFmpeg hands at once after it probed a live source, taken at a slow start (the
// encoders opening) and then at real time: the GOPs dropped from it bring the job back to
// real time, and what is told of the output's age is no more than a GOP beyond it, with
// the sound behind the pictures of its time, in step or ahead. (Less may be told: a burst
// taken slower than real time looks like media sent late.)
class DropPointBurstAtASlowStart : public ::testing::TestWithParam<double> {};

TEST_P(DropPointBurstAtASlowStart, DropsGopsOfTheBurstWithoutOverstatingTheOutputsAge) {
    Channel channel;
    channel.sound_ahead(GetParam());
    channel.live(6);
    channel.take(8, 0.5);
    channel.take(40, 1.0);
    ASSERT_FALSE(channel.dropped_pictures.empty());
    auto const told = channel.told_output_age();
    ASSERT_TRUE(told);
    EXPECT_LE(*told, channel.worst_output_age + 1.0);
}

INSTANTIATE_TEST_SUITE_P(SoundLeads, DropPointBurstAtASlowStart, ::testing::Values(-0.5, 0.0, 0.5),
                         [](auto const& info) {
                             return info.param < 0   ? std::string("SoundBehind")
                                    : info.param > 0 ? std::string("SoundAhead")
                                                     : std::string("InStep");
                         });

// Sound that comes ahead of the pictures of its time (their decoder's queue is fuller)
// is not dropped before the video is decided there: every GOP kept keeps its sound, and
// the sound that comes once its span is dropped still goes.
TEST(DropPoint, SoundAheadOfThePicturesIsKeptWithEveryGopKept) {
    for (double const lead : {0.5, 2.5}) {
        SCOPED_TRACE(lead);
        Channel channel;
        channel.sound_ahead(lead);
        channel.take(60, 0.5);
        ASSERT_FALSE(channel.dropped_pictures.empty());
        EXPECT_FALSE(channel.kept_pictures.empty());
        EXPECT_TRUE(channel.sound_of_kept_pictures_kept());
    }
    // Sound that comes behind the pictures of its time goes with their dropped spans.
    Channel late;
    late.sound_ahead(-0.5);
    late.take(60, 0.5);
    EXPECT_GT(late.dropped_sound, 0);
    EXPECT_TRUE(late.sound_of_dropped_spans_gone());
    EXPECT_TRUE(late.sound_of_kept_pictures_kept());
}

// At 80 % of real time the job falls 4 s behind after some 21 s (the 1 % of drift allowed
// to a sender's clock taken off): the first GOP that goes is the one after 2 s more, and
// none before.
TEST(DropPoint, NothingIsDroppedBeforeTheChannelWasMoreThanFourSecondsBehindForTwo) {
    Channel channel;
    channel.take(30, 0.8);
    ASSERT_FALSE(channel.dropped_pictures.empty());
    // 4 s behind at 21.1 s of wall time, 2 s later at 18.4 s of media: the next key frame.
    EXPECT_EQ(channel.dropped_pictures.front(), 19 * fps);
    ASSERT_GE(channel.kept_pictures.size(), static_cast<size_t>(19 * fps));
    EXPECT_EQ(channel.kept_pictures[19 * fps - 1], 19 * fps - 1);
}

// A module after the decoder that passes on one message for each `per` it takes, taking
// `cost` for each while costly: one per one as an encoder, or many per one as SyncGop
// turns a GOP's packets into a slice. It handles a message only once the test lets it.
class Stage : public tl::Filter {
public:
    Stage(int per, std::chrono::milliseconds cost) : _per(per), _cost(cost) {}
    ~Stage() override { let_go(); }

    void default_handler(const tl::MessageBase* m) override {
        ++began;
        _permits.acquire();
        if (costly)
            std::this_thread::sleep_for(_cost);
        if (++_taken % _per == 0)
            pass_command(m);
        ++handled;
    }

    void permit(int n) { _permits.release(n); }
    // The stage takes the rest at once, at no cost.
    void let_go() {
        if (costly.exchange(false))
            _permits.release(10000);
    }

    std::atomic<int> began{0};
    std::atomic<int> handled{0};
    std::atomic<bool> costly{true};

private:
    int const _per;
    std::chrono::milliseconds const _cost;
    int _taken = 0;
    std::counting_semaphore<20000> _permits{0};
};

// The modules after a decoder, each with what it took before (its pace and how many it
// passed on for those it took) and what it then holds queued.
struct StageSpec {
    int per;
    int cost_ms;
    int took_before;
    int held;
};

struct WaitOfModulesCase {
    char const* name;
    std::vector<StageSpec> stages;
    // Whether the wait after the door is beyond the limit: at real time at the door, GOPs go.
    bool drops;
    // What waits at least after the door, in seconds.
    double waits_at_least;
};

void PrintTo(WaitOfModulesCase const& c, std::ostream* os) {
    *os << c.name;
}

class DropPointWaitOfTheModules : public ::testing::TestWithParam<WaitOfModulesCase> {};

// What a picture waits after the door counts what is queued in front of each module in
// the units that module takes: the packets queued in front of one that makes a slice of a
// GOP's packets are a few slices for the module after it, not as many slices as packets.
// A slow encoder's queue is waited for whatever follows it.
TEST_P(DropPointWaitOfTheModules, CountsWhatIsQueuedInTheUnitsOfTheModuleThatTakesIt) {
    auto const decoder = boost::make_shared<tl::AVVideoDecoder>(false, 5, "", false, "", false, false, false);
    decoder->set_name("decode");
    std::vector<boost::shared_ptr<Stage>> stages;
    boost::shared_ptr<tl::Filter> last = decoder;
    for (auto const& spec : GetParam().stages) {
        stages.push_back(boost::make_shared<Stage>(spec.per, std::chrono::milliseconds(spec.cost_ms)));
        stages.back()->watch_busy();
        last->connect(stages.back());
        last = stages.back();
    }
    // Each takes what it took before: what the one in front passed on of its own, and the
    // rest given to it; then it holds what comes next, the one in hand and the rest queued.
    auto const video = make_video(make_channel());
    auto const& specs = GetParam().stages;
    for (size_t i = 0; i < stages.size(); ++i)
        stages[i]->permit(specs[i].took_before);
    cmd::ts_type dts = 0;
    for (size_t i = 0; i < stages.size(); ++i) {
        int const given = i == 0 ? 0 : specs[i - 1].took_before / specs[i - 1].per;
        ASSERT_LE(given, specs[i].took_before);
        for (int n = given; n < specs[i].took_before; ++n)
            stages[i]->process(make_packet(video, dts++));
        ASSERT_TRUE(eventually([&] { return stages[i]->handled == specs[i].took_before; })) << "stage " << i;
    }
    for (size_t i = 0; i < stages.size(); ++i) {
        for (int n = 0; n < specs[i].held; ++n)
            stages[i]->process(make_packet(video, dts++));
        if (specs[i].held > 0) {
            ASSERT_TRUE(eventually([&] { return stages[i]->began == specs[i].took_before + 1; })) << "stage " << i;
        }
    }

    // The decoder takes 4 s of pictures at real time, a key frame a second.
    LogCapture log;
    DropPoint point{"source", {}};
    auto const start = Clock::now();
    int dropped = 0;
    for (int picture = 0; picture < 4 * fps; ++picture) {
        double const at = picture * (1.0 / fps);
        auto const packet =
            make_packet(video, static_cast<cmd::ts_type>(std::llround(at * 90000)), 4, picture % gop == 0);
        dropped += !point.take(*packet, *decoder, {},
                               start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
    }
    for (auto& stage : stages)
        stage->let_go();

    if (!GetParam().drops) {
        EXPECT_EQ(dropped, 0) << log.text();
        return;
    }
    EXPECT_GT(dropped, 0);
    std::string const text = log.text();
    std::string const suffix = " s behind real time: a GOP of video dropped";
    auto const at = text.find(suffix);
    ASSERT_NE(at, std::string::npos) << text;
    double const told = std::stod(text.substr(text.rfind(' ', at - 1) + 1));
    EXPECT_GE(told, GetParam().waits_at_least) << text;
}

WaitOfModulesCase const wait_of_modules_cases[] = {
    // 400 packets in front of a module that makes a slice of 50 are 8 slices for the
    // writer after it, at 20 ms each.
    {"PacketsInFrontOfASliceMaker", {{50, 0, 500, 400}, {1, 20, 10, 0}}, false, 0},
    // An encoder with 300 pictures queued at 20 ms each holds 6 s after the door.
    {"PicturesInFrontOfASlowEncoder", {{1, 20, 10, 300}}, true, 6.0},
    // And so it does in front of a slice maker and its writer.
    {"PicturesInFrontOfASlowEncoderThenASliceMaker", {{1, 20, 10, 300}, {50, 0, 500, 0}, {1, 20, 10, 0}}, true, 6.0},
};

INSTANTIATE_TEST_SUITE_P(Modules, DropPointWaitOfTheModules, ::testing::ValuesIn(wait_of_modules_cases),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaline_test
