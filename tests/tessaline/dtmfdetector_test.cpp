/*
 * Synthesizes telephone key tones, runs them through a DtmfDetector and checks what it emits, logs
 * or refuses. A test builds settings and wraps the detector in Detecting, whose play() sends the
 * audio description and then the samples as timed packets. The collector attached to the filter
 * gathers the output, from which the tests pick out cues, packets and stream descriptions. Timing
 * checks rely on cue times being a packet's dts plus a configured delay, so subtracting the delay
 * must leave a multiple of the packet size.
 */
#include "tessaline/dtmfdetector.hpp"

#include <regex>
#include <stdexcept>

#include "pcm_helpers.hpp"
#include "scratchdir.hpp"

namespace tessaline_test {
namespace {

using tl::DtmfDetector;
using CuePtr = boost::intrusive_ptr<cmd::DtmfCue const>;

DtmfDetector::Settings sequences(std::vector<std::string> out, std::vector<std::string> in, std::string log = "") {
    DtmfDetector::Settings s;
    s.out_sequences = std::move(out);
    s.in_sequences = std::move(in);
    s.log = std::move(log);
    return s;
}

// Keys played as 0.4 amplitude sine pairs with pauses between them, ending in silence.
std::vector<Keying> keyed(std::string const& keys, int tone_ms = 100, int pause_ms = 100) {
    // Each key adds a tone and a pause, and 300 ms of silence closes the plan: "12#" gives 3 * 200
    // + 300 = 900 ms. The closing silence matters because a key is queued only after silent blocks
    // have followed it.
    std::vector<Keying> plan;
    for (char k : keys) {
        plan.push_back({k, tone_ms});
        plan.push_back({'-', pause_ms});
    }
    plan.push_back({'-', 300});
    return plan;
}

// Every play() on one instance reaches the same filter, so keys queued by an earlier call can
// still complete a sequence in a later one.
struct Detecting {
    explicit Detecting(DtmfDetector::Settings const& s, int sample_rate = dtmf_rate)
        : Detecting(boost::make_shared<DtmfDetector>(s), sample_rate) {}
    // Takes a finished detector, so that one built by the factory can be driven in the same way as
    // one built from Settings.
    Detecting(boost::shared_ptr<DtmfDetector> f, int sample_rate = dtmf_rate)
        : filter(std::move(f)), audio(make_pcm(channel, "audio", AV_SAMPLE_FMT_S16, 1, sample_rate)) {
        filter->set_name("dtmf");
        emitted.connect_to(*filter);
    }

    void feed(MessagePtr const& m) { filter->process(m); }

    // The description, then the samples in packets of 1024 (dts in samples).
    void play(std::vector<int16_t> const& samples) {
        feed(audio);
        for (size_t at = 0; at < samples.size(); at += dtmf_packet_samples) {
            // The last packet may be short: 43200 samples make 42 full packets and one of 192. The
            // dts starts again at 0 on each call.
            auto const end = std::min(samples.size(), at + dtmf_packet_samples);
            feed(pcm_packet(audio, std::vector<int16_t>(samples.begin() + at, samples.begin() + end),
                            static_cast<cmd::ts_type>(at)));
        }
        // A failed ASSERT leaves only play(), not the calling test, which goes on to its own
        // checks.
        ASSERT_TRUE(handled_all(*this));
    }

    std::vector<CuePtr> cues() { return of_type<cmd::DtmfCue>(emitted.messages()); }

    boost::shared_ptr<DtmfDetector> filter;
    Emitted emitted;
    // Must stay declared before audio: members are initialised in declaration order, and the
    // constructor builds audio from channel.
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    AudioPtr audio;
};

// The length comes with the pointer, so the text is copied without relying on a terminating zero.
std::string raw_text(cmd::Cue const& c) {
    auto const [bytes, size] = c.raw_cue();
    return std::string(bytes, size);
}

// A file that can't be opened reads as an empty string instead of raising an error.
std::string read_text(std::filesystem::path const& p) {
    std::ifstream in(p);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

TEST(DtmfDetector, KeyedSequenceRaisesOneOutCueOnItsOwnDataStream) {
    ScratchDir dir;
    auto const log = dir / "cues" / "dtmf.log";
    Detecting d(sequences({"12#"}, {"34"}, log.string()));
    d.play(keyed_s16(keyed("12#"), 0.4, dtmf_rate));

    auto const msgs = d.emitted.messages();
    ASSERT_GE(msgs.size(), 2u);
    // The raw pointer stays valid for the later stream comparison because msgs keeps the message
    // alive.
    auto const* data = dynamic_cast<cmd::DataStreamInfo const*>(msgs[0].get());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->name(), "dtmf");
    EXPECT_EQ(data->codec(), "");
    EXPECT_EQ(data->tb(), cmd::timebase_type(1, dtmf_rate));
    EXPECT_EQ(data->channel(), d.channel);
    EXPECT_EQ(msgs[1], d.audio);
    // Rounds up to whole packets: (43200 + 1023) / 1024 = 43, so the audio passes through complete
    // while it is being analysed.
    EXPECT_EQ(packets(d.emitted).size(), (dtmf_rate * 900 / 1000 + dtmf_packet_samples - 1) / dtmf_packet_samples);

    auto const cues = d.cues();
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_TRUE(cues[0]->out());
    EXPECT_EQ(raw_text(*cues[0]), "12#");
    EXPECT_EQ(cues[0]->duration(), 0);
    EXPECT_EQ(cues[0]->stream().get(), data);
    // The # ends at 0.5 s; it is queued two silent blocks later, in the packet then
    // analysed, and the cue lies one second (the out delay) after that packet.
    cmd::ts_type const packet_dts = cues[0]->time() - dtmf_rate;
    EXPECT_EQ(packet_dts % dtmf_packet_samples, 0);
    // With packets of 1024 samples the two bounds are 22976 and 26025, which leaves 23552, 24576
    // and 25600 as possible packet times.
    EXPECT_GE(packet_dts, 24000 - static_cast<cmd::ts_type>(dtmf_packet_samples));
    EXPECT_LE(packet_dts, 24000 + 3 * 675);

    // The whole file has to match, so a second cue line or a repeated header would fail as well.
    std::regex const line(R"(time base 1/48000\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] ts=(\d+) 12# OUT\n)");
    std::smatch m;
    // Kept in a named variable because the match results hold iterators into this string.
    std::string const text = read_text(log);
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(std::stoll(m[1]), cues[0]->time());
}

// Both cases play the right keys in the right order, so only the level or the spacing can be what
// holds the cue back.
TEST(DtmfDetector, QuietOrSlowKeysRaiseNothing) {
    struct Case {
        char const* what;
        std::vector<int16_t> samples;
    } const cases[] = {
        {"quiet", keyed_s16(keyed("12#"), 0.03, dtmf_rate)},
        // More than five pause thresholds between keys start the sequence anew.
        {"slow", keyed_s16(keyed("12#", 100, 300), 0.4, dtmf_rate)},
    };
    for (auto const& c : cases) {
        Detecting d(sequences({"12#"}, {"34"}));
        d.play(c.samples);
        EXPECT_TRUE(d.cues().empty()) << c.what;
    }
}

// The lone 3 stands ahead of the second 12# in the queue, which shows that a sequence is found
// even when another key precedes it. The six-key in sequence is never completed, so both cues must
// come from the out list.
TEST(DtmfDetector, AMatchEmptiesTheQueueSoEachKeyingRaisesOneCue) {
    Detecting d(sequences({"12#"}, {"123456"}));
    d.play(keyed_s16(keyed("12#312#"), 0.4, dtmf_rate));
    auto const cues = d.cues();
    ASSERT_EQ(cues.size(), 2u);
    for (auto const& c : cues) {
        EXPECT_TRUE(c->out());
        EXPECT_EQ(raw_text(*c), "12#");
    }
}

// The first case lists 12 on both sides and expects an out cue, the second matches the second
// entry of its list, and the third matches only an in sequence.
TEST(DtmfDetector, OutSequencesWinAndInCuesTakeTheInDelay) {
    struct Case {
        std::vector<std::string> out;
        std::vector<std::string> in;
        std::string keys;
        bool out_cue;
        cmd::ts_type delay;
    } const cases[] = {
        {{"12"}, {"12"}, "12", true, dtmf_rate},
        {{"99", "12"}, {"34"}, "12", true, dtmf_rate},
        {{"12"}, {"34", "56"}, "56", false, dtmf_rate / 2},
    };
    for (auto const& c : cases) {
        auto s = sequences(c.out, c.in);
        // Milliseconds: 500 is 24000 samples at this rate, the dtmf_rate / 2 expected for the in
        // case.
        s.in_delay = 500;
        Detecting d(s);
        d.play(keyed_s16(keyed(c.keys), 0.4, dtmf_rate));
        auto const cues = d.cues();
        ASSERT_EQ(cues.size(), 1u) << c.keys;
        EXPECT_EQ(cues[0]->out(), c.out_cue) << c.keys;
        // Tells the delays apart: an in cue wrongly given the one-second out delay would leave
        // 24000 % 1024 = 448 instead of 0.
        EXPECT_EQ((cues[0]->time() - c.delay) % dtmf_packet_samples, 0) << c.keys;
    }
}

TEST(DtmfDetector, CyrillicCapitalsReadAsLetters) {
    // The escapes are the Cyrillic capitals that look like Latin A, B and C. The cue text is
    // expected in Latin letters, as keyed.
    Detecting d(sequences({"1\u0410\u0412\u0421"}, {"34"}));
    d.play(keyed_s16(keyed("1ABC"), 0.4, dtmf_rate));
    auto const cues = d.cues();
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(raw_text(*cues[0]), "1ABC");
}

// Lower case is refused in both alphabets. The Cyrillic letter takes two bytes in UTF-8, and the
// message names only the first, \xD0, before quoting the whole sequence.
TEST(DtmfDetector, SequencesMustBeKeys) {
    struct Case {
        std::vector<std::string> out;
        std::vector<std::string> in;
        char const* error;
    } const cases[] = {
        {{""}, {"12"}, "Empty DTMF sequences are not allowed"},
        {{"12"}, {"1", ""}, "Empty DTMF sequences are not allowed"},
        {{"12\u0430"}, {"34"}, "Unknown symbol \xD0 in dtmf sequence 12\u0430"},
        {{"12"}, {"3e"}, "Unknown symbol e in dtmf sequence 3e"},
    };
    for (auto const& c : cases) {
        try {
            DtmfDetector d(sequences(c.out, c.in));
            // Reached only when the constructor accepts the sequences; the message tells which
            // case it was.
            ADD_FAILURE() << c.error;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(DtmfDetector, OnlyItsOwnAudioIsAnalysedAndOtherKindsStop) {
    Detecting d(sequences({"12#"}, {"34"}));
    auto const video = make_video(d.channel);
    auto const other = make_pcm(d.channel, "other", AV_SAMPLE_FMT_S16, 1, dtmf_rate);
    // The huge timestamp is a marker: if it were taken as the detector's clock, the cue would land
    // far beyond the two-second limit checked at the end.
    auto const video_packet = make_packet(video, 900000000, 100);
    // Carries the very # that would complete the 1 and 2 played on the detector's own stream.
    auto const other_packet = pcm_packet(other, keyed_s16(keyed("#"), 0.4, dtmf_rate), 0);
    d.feed(d.channel);
    d.feed(video);
    d.feed(new cmd::CutCue(video, 1, true));
    // Stops short of the #, leaving 1 and 2 queued while the foreign packets go by.
    d.play(keyed_s16({{'1', 100}, {'-', 100}, {'2', 100}, {'-', 50}}, 0.4, dtmf_rate));
    d.feed(video_packet);
    d.feed(other_packet);
    ASSERT_TRUE(handled_all(d));
    EXPECT_TRUE(d.cues().empty());
    EXPECT_TRUE(of_type<cmd::Channel>(d.emitted.messages()).empty());
    EXPECT_EQ(of_type<cmd::CutCue>(d.emitted.messages()).size(), 0u);
    auto const out = packets(d.emitted);
    ASSERT_GE(out.size(), 2u);
    // Packets of other streams are passed on unchanged and in order, although the description of
    // the second audio stream was never fed.
    EXPECT_EQ(out[out.size() - 2], video_packet);
    EXPECT_EQ(out.back(), other_packet);

    // Neither the video packet's time nor the other stream's key counted.
    d.play(keyed_s16({{'#', 100}, {'-', 300}}, 0.4, dtmf_rate));
    auto const cues = d.cues();
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_LT(cues[0]->time(), 2 * dtmf_rate);
}

// At 2000 Hz nothing above 1000 Hz can be represented, and the upper tone of each DTMF pair lies
// higher than that. The 500 ms are 1000 samples, hence a single packet.
TEST(DtmfDetector, AStreamThatCannotCarryKeysOnlyPasses) {
    LogCapture log;
    Detecting d(sequences({"12#"}, {"34"}), 2000);
    d.play(keyed_s16({{'-', 500}}, 0.4, 2000));
    auto const msgs = d.emitted.messages();
    EXPECT_TRUE(of_type<cmd::DataStreamInfo>(msgs).empty());
    EXPECT_EQ(msgs.front(), d.audio);
    EXPECT_EQ(packets(d.emitted).size(), 1u);
    EXPECT_TRUE(log.contains("cannot be analysed for DTMF tones"));
}

// An existing log that is empty or holds just the header is replaced, while one with anything
// after the header is moved aside with its content intact.
TEST(DtmfDetector, AFullLogFileIsKeptUnderATimedName) {
    struct Case {
        std::string old;
        bool kept;
    } const cases[] = {{"", false}, {"time base 1/48000\n", false}, {"time base 1/48000\nx", true}};
    for (auto const& c : cases) {
        ScratchDir dir;
        auto const log = dir / "dtmf.log";
        // The temporary stream closes at the end of this statement, so the old content is on disk
        // before the detector is built.
        std::ofstream(log) << c.old;
        Detecting d(sequences({"12#"}, {"34"}, log.string()));
        // Silence raises no cue, so the new log must hold the header alone.
        d.play(keyed_s16({{'-', 100}}, 0.4, dtmf_rate));
        EXPECT_EQ(read_text(log), "time base 1/48000\n");
        std::vector<std::string> kept;
        for (auto const& e : std::filesystem::directory_iterator(dir.path))
            if (e.path().filename() != "dtmf.log")
                kept.push_back(read_text(e.path()));
        EXPECT_EQ(kept, c.kept ? std::vector<std::string>{c.old} : std::vector<std::string>{}) << c.old;
    }
}

TEST(DtmfDetector, FactoryReadsSequenceListsAndStrictNumbers) {
    auto const make = [](std::string const& info) { return module_of<DtmfDetector>(fa::create_DtmfDetector, info); };
    // Covers both spellings: a braced list, where the sequences are keys with empty values, and a
    // single plain value. Keying 34# then proves that the second list entry was read.
    auto const listed = make("out_sequence { 12# \"\"\n 34# \"\" }\nin_sequence 56\nout_delay 0");
    ASSERT_TRUE(listed);
    Detecting d(listed);
    d.play(keyed_s16(keyed("34#"), 0.4, dtmf_rate));
    ASSERT_EQ(d.cues().size(), 1u);
    EXPECT_EQ(raw_text(*d.cues()[0]), "34#");
    // With out_delay 0 the cue lies on the packet's own time; a one-second delay would leave 48000
    // % 1024 = 896.
    EXPECT_EQ(d.cues()[0]->time() % dtmf_packet_samples, 0);

    try {
        // Has no out_sequence, which must be reported as an error.
        make("in_sequence 12");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        // rfind with position 0 matches only at the start, so this checks the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("Can't parse in/out sequences: ", 0), 0u) << e.what();
    }
    // The sequences are valid here, so the exception must come from the number: a word, a
    // negative, a fraction and a trailing letter.
    for (char const* bad : {"tone_duration x", "pause_duration -1", "out_delay 1.5", "volume_threshold 2e"})
        EXPECT_THROW(make(std::string("out_sequence 1\nin_sequence 2\n") + bad), fa::BadKey) << bad;
}

}  // namespace
}  // namespace tessaline_test
