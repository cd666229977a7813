// The SCTE-35 data-stream decoder: the cue times it gives (splice time or packet time,
// per-programme delays, pts_adjustment, unwrapping of the 33-bit clock), what it makes
// of time_signals, what it refuses without ending, and its log file.
#include "hls_test_helpers.hpp"
#include "plug_helpers.hpp"
#include "scratchdir.hpp"
#include "scte_cue_helpers.hpp"
#include "tessaline/avdatadecoder.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

// One full turn of the 33-bit clock, 8589934592 ticks, or about 26.5 hours at 90 kHz.
constexpr uint64_t wrap = uint64_t{1} << 33;

// A file that cannot be opened reads as an empty string, because the iterators are at their end
// from the start.
std::string read_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Expected {
    cmd::ts_type time;
    cmd::ts_type duration;
    bool out;
};

// The dts gives the cue time only when overflow handling is off; otherwise the splice time in the
// section does, and the cases leave dts at 0.
struct Sent {
    std::string section;
    cmd::ts_type dts;
};

// Sections and cues are matched by index, so each section of a case must yield exactly one cue, in
// the order sent.
struct DecodeCase {
    char const* label;
    bool handle_overflow;
    tl::AVDataDecoder::Delays delays;
    std::vector<Sent> sent;
    std::vector<Expected> cues;
};

class Decoder {
public:
    // Feeds the stream description at once, since the decoder takes packets only of the stream
    // described last. The decoder's own output description is therefore the first emitted message,
    // ahead of any cue.
    explicit Decoder(bool overflow, tl::AVDataDecoder::Delays delays = {}, std::string const& log = "")
        : h(log, std::move(delays), overflow) {
        h.feed(stream);
    }

    // The cues emitted after the output description.
    std::vector<boost::intrusive_ptr<cmd::Scte35Cue const>> cues_after(std::vector<Sent> const& sent) {
        for (auto const& s : sent)
            h.feed(section_packet(stream, s.section, s.dts));
        // Has to come before the messages are read, or cues of sections still waiting in the
        // filter would be missed.
        settle();
        std::vector<boost::intrusive_ptr<cmd::Scte35Cue const>> cues;
        for (auto const& m : h.emitted.messages())
            if (auto const* cue = dynamic_cast<cmd::Scte35Cue const*>(m.get()))
                cues.emplace_back(cue);
        return cues;
    }

    // The scheduled command runs after what was fed before it, so its completion means that the
    // earlier packets were handled. The promise is shared with the command because a wait that
    // times out leaves this function while the command may still be pending.
    void settle() {
        auto done = std::make_shared<std::promise<void>>();
        h.filter->schedule([done] { done->set_value(); });
        EXPECT_EQ(done->get_future().wait_for(deadline), std::future_status::ready);
    }

    // The order of these members matters: the stream is built from the channel, and the
    // constructor feeds the stream to the harness, so both must be initialised before it.
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    boost::intrusive_ptr<cmd::DataStreamInfo const> stream = scte_stream(channel);
    FilterHarness<tl::AVDataDecoder> h;
};

// GoogleTest finds this by argument-dependent lookup and names a case by its label instead of
// dumping the bytes of the struct.
void PrintTo(DecodeCase const& c, std::ostream* os) {
    *os << c.label;
}

class DecoderTimes : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecoderTimes, CueTimesDurationsAndDirections) {
    auto const& c = GetParam();
    Decoder d(c.handle_overflow, c.delays);
    auto const cues = d.cues_after(c.sent);
    // Must stop the test on a mismatch, because the loop indexes the expected cues and the sent
    // sections with the same i.
    ASSERT_EQ(cues.size(), c.cues.size()) << c.label;
    for (size_t i = 0; i < cues.size(); ++i) {
        EXPECT_EQ(cues[i]->time(), c.cues[i].time) << c.label << " #" << i;
        EXPECT_EQ(cues[i]->duration(), c.cues[i].duration) << c.label << " #" << i;
        EXPECT_EQ(cues[i]->out(), c.cues[i].out) << c.label << " #" << i;
        // The bytes go on as received: a delay moves the cue, never its section.
        auto const raw = cues[i]->raw_cue();
        EXPECT_EQ(std::string(raw.first, raw.second), c.sent[i].section) << c.label << " #" << i;
    }
}

using Delays = tl::AVDataDecoder::Delays;
// 60 s * 90000 ticks. It is the duration expected of the cue-outs made by splice_insert; the
// cue-ins carry 0.
constexpr cmd::ts_type minute = 5400000;

// Delays map a programme to its in and out delay in milliseconds: {500, 2000} moves a cue-in by
// 500 * 90 = 45000 ticks and a cue-out by 180000. A wrap adds one clock turn: 1000 after wrap -
// 1000 falls by almost the whole clock and becomes wrap + 1000. A cue-in at 3600000 after a
// cue-out delayed to 6300000 falls by far less than half the clock and stays. With pts_adjustment,
// wrap - 100 + 200 comes to 100 on the 33-bit clock, which unwraps to wrap + 100.
INSTANTIATE_TEST_SUITE_P(
    , DecoderTimes,
    ::testing::Values(DecodeCase{"the out delay of the programme moves a cue-out, its in delay a cue-in",
                                 true,
                                 Delays{{1, {500, 2000}}, {2, {9000, 9000}}},
                                 {{splice_insert(true, 900000), 0}, {splice_insert(false, 2700000), 0}},
                                 {{900000 + 180000, minute, true}, {2700000 + 45000, 0, false}}},
                      DecodeCase{"another programme's delays do not apply",
                                 true,
                                 Delays{{7, {1000, 1000}}},
                                 {{splice_insert(true, 900000), 0}},
                                 {{900000, minute, true}}},
                      DecodeCase{"a fall of more than half the clock is a wrap, again and again",
                                 true,
                                 {},
                                 {{splice_insert(true, wrap - 1000), 0},
                                  {splice_insert(false, 1000), 0},
                                  {splice_insert(true, wrap / 2), 0},
                                  {splice_insert(false, wrap - 10), 0},
                                  {splice_insert(true, 10), 0}},
                                 {{static_cast<cmd::ts_type>(wrap - 1000), minute, true},
                                  {static_cast<cmd::ts_type>(wrap + 1000), 0, false},
                                  {static_cast<cmd::ts_type>(wrap + wrap / 2), minute, true},
                                  {static_cast<cmd::ts_type>(2 * wrap - 10), 0, false},
                                  {static_cast<cmd::ts_type>(2 * wrap + 10), minute, true}}},
                      DecodeCase{"a cue-in before a delayed cue-out is not a wrap",
                                 true,
                                 Delays{{1, {0, 60000}}},
                                 {{splice_insert(true, 900000), 0}, {splice_insert(false, 900000 + 30 * 90000), 0}},
                                 {{900000 + minute, minute, true}, {900000 + 30 * 90000, 0, false}}},
                      DecodeCase{"a late splice time just before the last wrap stays before it",
                                 true,
                                 {},
                                 {{splice_insert(true, wrap - 1000), 0},
                                  {splice_insert(false, 1000), 0},
                                  {splice_insert(true, wrap - 2000), 0}},
                                 {{static_cast<cmd::ts_type>(wrap - 1000), minute, true},
                                  {static_cast<cmd::ts_type>(wrap + 1000), 0, false},
                                  {static_cast<cmd::ts_type>(wrap - 2000), minute, true}}},
                      DecodeCase{"pts_adjustment moves the splice time on the 33-bit clock",
                                 true,
                                 {},
                                 {{splice_insert(true, 900000, 1, 0, 90000), 0},
                                  {splice_insert(false, wrap - 1000), 0},
                                  {splice_insert(true, wrap - 100, 1, 0, 200), 0}},
                                 {{990000, minute, true},
                                  {static_cast<cmd::ts_type>(wrap - 1000), 0, false},
                                  {static_cast<cmd::ts_type>(wrap + 100), minute, true}}},
                      DecodeCase{
                          "without overflow handling a splice_insert takes its packet's time and its delay in ticks",
                          false,
                          Delays{{1, {0, 1000}}},
                          {{splice_insert(true, 123), 900000}, {splice_insert(false, 456), 1800000}},
                          {{900000 + 90000, minute, true}, {1800000, 0, false}}},
                      DecodeCase{"a time_signal takes its first descriptor's event, duration and restrictions",
                                 false,
                                 {},
                                 {{bytes_of(decoded(sample_time_signal)), 0}},
                                 {{1924989008, 27630000, false}}}));

TEST(AVDataDecoder, SectionsThatDoNotDecodeAreDroppedAndDecodingGoesOn) {
    LogCapture log;
    Decoder d(true);
    std::string bad_crc = splice_insert(true, 900000);
    // A section ends with its CRC, so flipping one bit of the last byte spoils the checksum and
    // leaves the rest readable.
    bad_crc.back() ^= 0x01;
    std::string const truncated = splice_insert(true, 900000).substr(0, 12);
    // The intact section goes last, so the single cue shows that decoding went on after a bad
    // checksum, a cut section and an empty one.
    auto const cues = d.cues_after({{bad_crc, 0}, {truncated, 0}, {"", 0}, {splice_insert(false, 1000), 0}});
    ASSERT_EQ(cues.size(), 1u);
    // The refused sections with content were cue-outs, so a cue-in can only come from the last
    // one.
    EXPECT_FALSE(cues[0]->out());
    EXPECT_NE(log.text().find("SCTE error: "), std::string::npos);
}

TEST(AVDataDecoder, PacketsOfAnotherStreamAreNotDecoded) {
    LogCapture log;
    LogLevel level("avddecoder", utility::logger::NOTICE);
    Decoder d(true);
    // Keeps the old description, because its packets are sent after the decoder has moved on to
    // the second stream.
    auto const first = d.stream;
    d.stream = scte_stream(d.channel, "second");
    d.h.feed(d.stream);
    for (int i = 0; i < 3; ++i)
        d.h.feed(section_packet(first, splice_insert(true, 900000)));
    // Sound and pictures are no data packets: they are not told of at all.
    auto const sound = make_audio(d.channel);
    // An audio description must not replace the data stream being decoded, and its packet must not
    // raise the count of 3 checked at the end.
    d.h.feed(sound);
    d.h.feed(make_packet(sound, 0));
    auto const cues = d.cues_after({{splice_insert(false, 1000), 0}});
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_FALSE(cues[0]->out());
    // Told once for the stream, and counted when the stream decoded changes.
    std::string const text = log.text();
    // Counts the occurrences by searching again from one past each hit.
    size_t told = 0;
    for (size_t at = text.find("Do not decode"); at != std::string::npos; at = text.find("Do not decode", at + 1))
        ++told;
    EXPECT_EQ(told, 1u) << text;
    EXPECT_TRUE(log.contains("Do not decode data packet for scte_35 of stream \"scte\"")) << log.text();
    size_t descriptions = 0;
    for (auto const& m : d.h.emitted.messages())
        if (auto const* si = dynamic_cast<cmd::DataStreamInfo const*>(m.get())) {
            ++descriptions;
            EXPECT_EQ(si->tb(), cmd::timebase_type(1, 90000));
            EXPECT_EQ(si->codec(), "scte_35");
        }
    // One output description for each of the two data streams fed so far; the audio description
    // adds none.
    EXPECT_EQ(descriptions, 2u);
    // Compared by address: the cue points to the very description emitted second, not to an equal
    // one or to that of the first stream.
    EXPECT_EQ(static_cast<tl::MessageBase const*>(cues[0]->stream().get()), d.h.emitted.messages()[1].get());
    // The number of skipped packets is written only when the decoded stream changes, so a third
    // description is needed to bring it out.
    d.h.feed(scte_stream(d.channel, "third"));
    d.settle();
    EXPECT_TRUE(log.contains("Not decoded: 3 data packets of stream \"scte\"")) << log.text();
}

TEST(AVDataDecoder, ASpliceNullIsLoggedButMakesNoCue) {
    ScratchDir dir;
    LogCapture log;
    LogLevel level("avddecoder", utility::logger::NOTICE);
    // splice_null: the cue-in sample turned into a command without a body.
    auto s = decoded(sample_in);
    s.set_splice_command_type(0);
    s.set_splice_command_length(0);
    // Rebuilds the section from the changed fields; the bytes sent and the base64 text expected in
    // the log file both come from this encoded form.
    s.encode();
    Decoder d(true, {}, dir.file("scte.log"));
    auto const cues = d.cues_after({{bytes_of(s), 0}});
    EXPECT_TRUE(cues.empty());
    EXPECT_TRUE(log.contains("splicedump: "));
    // A line of the file ends with the section in base64 right after the closing bracket of its
    // time stamp.
    EXPECT_NE(read_text(dir.file("scte.log")).find("] " + s.to_base64() + "\n"), std::string::npos);
}

TEST(AVDataDecoder, TheLogFileGetsALinePerSectionAndAnOldOneIsKept) {
    ScratchDir dir;
    // Nothing here creates the two directories, so the decoder has to make them before it opens
    // the file.
    std::string const path = dir.file("logs/deeper/scte.log");
    {
        // The decoder lives only in this block, so that the file is finished before it is read.
        Decoder d(true, {}, path);
        d.cues_after({{splice_insert(true, 900000), 0}, {splice_insert(false, 1800000), 0}});
    }
    std::string const first = read_text(path);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2) << first;
    // The stamp changes with each run, so only its opening bracket and the first two digits of the
    // year are compared.
    EXPECT_TRUE(first.starts_with("[20")) << first;
    EXPECT_NE(first.find("] " + base64_of(splice_insert(true, 900000)) + "\n"), std::string::npos) << first;
    {
        LogCapture log;
        LogLevel level("avddecoder", utility::logger::WARNING);
        // A second decoder on the same path moves the old file aside under the path plus "_" and a
        // suffix, then starts an empty one. Opening alone is enough: no section is sent here.
        Decoder d(true, {}, path);
        EXPECT_TRUE(log.contains("Created backup data file: " + path + "_"));
    }
    EXPECT_EQ(read_text(path), "");
    // Exactly one backup may exist, and it must hold the first run's text unchanged.
    size_t backups = 0;
    for (auto const& e : std::filesystem::directory_iterator(dir / "logs/deeper"))
        if (e.path().filename().string().starts_with("scte.log_")) {
            ++backups;
            EXPECT_EQ(read_text(e.path().string()), first);
        }
    EXPECT_EQ(backups, 1u);
}

}  // namespace

namespace {

TEST(DDecoderFactory, TheFirstDelayOfAProgrammeCountsAndBadValuesAreRefused) {
    // Programme 1 is given twice. The first out_delay, 1000 ms, adds 90000 ticks to the splice
    // time; the second would have added 450000.
    auto const made = boost::dynamic_pointer_cast<tl::AVDataDecoder>(
        make_module(fa::create_DDecoder,
                    "handle_overflow 1\ndelay { program_id 1\n out_delay 1000 }\n"
                    "delay { program_id 1\n out_delay 5000 }\n"));
    ASSERT_TRUE(made);
    Emitted emitted;
    emitted.connect_to(*made);
    auto const channel = make_channel();
    auto const stream = scte_stream(channel);
    made->process(stream);
    made->process(section_packet(stream, splice_insert(true, 900000)));
    // Two messages are awaited, the output description and then the cue, which is why the cue is
    // read at index 1.
    ASSERT_TRUE(emitted.wait_for(2));
    EXPECT_EQ(dynamic_cast<cmd::Scte35Cue const&>(*emitted.messages()[1]).time(), 900000 + 90000);

    // The values are a word for a flag, a word for a number, a number with a unit, and a number
    // too large for 32 bits. Each has to be refused when the module is made, before any message
    // flows.
    for (char const* bad : {"handle_overflow yes", "delay { program_id one }", "delay { in_delay 2s }",
                            "delay { out_delay 99999999999 }"})
        EXPECT_THROW(make_module(fa::create_DDecoder, bad), fa::BadKey) << bad;
}

}  // namespace
