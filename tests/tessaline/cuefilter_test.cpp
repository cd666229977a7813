/*
 * Checks which cues a CueFilter lets through, first by its static name helpers and its factory,
 * then by feeding messages to a running filter. The factory tests go through configured(), which
 * parses INFO text into the filter's parameters, and refusal(), which turns a thrown error into a
 * string to compare. The filter tests feed a mix of passing and dropped messages, wait for the
 * expected number to come out, and compare the emitted list by pointer, so both identity and order
 * count.
 */
#include "tessaline/cuefilter.hpp"

#include <boost/property_tree/info_parser.hpp>

#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::CueFilter;
using Type = tl::CueFilter::Type;
using CueFilterHarness = FilterHarness<CueFilter>;

boost::shared_ptr<tl::Filter> configured(std::string const& text) {
    namespace fa = tl::flowassembler;
    std::istringstream in(text);
    boost::property_tree::ptree pt;
    boost::property_tree::read_info(in, pt);
    return fa::create_CueFilter(fa::FactoryContext{nullptr, &pt, ""});
}

// An empty string means that the factory threw nothing. An exception not derived from
// std::runtime_error isn't caught here and fails the calling test.
std::string refusal(std::string const& text) {
    try {
        configured(text);
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

boost::intrusive_ptr<cmd::DtmfCue> dtmf_cue(StreamPtr s, std::string const& sequence) {
    return new cmd::DtmfCue(std::move(s), 100, true, sequence);
}

TEST(CueFilter, KindsByName) {
    struct Case {
        char const* text;
        Type type;
    };
    // Case is ignored and the underscore may be left out, but nothing else is forgiven:
    // "SPLICEINSERT" matches, while a hyphen, an inner space or a leading space gives UNDEFINED.
    for (auto const& c :
         {Case{"splice_insert", Type::SPLICE_INSERT}, Case{"Splice_Insert", Type::SPLICE_INSERT},
          Case{"SPLICEINSERT", Type::SPLICE_INSERT}, Case{"time_signal", Type::TIME_SIGNAL},
          Case{"TimeSignal", Type::TIME_SIGNAL}, Case{"DTMF", Type::DTMF}, Case{"splice-insert", Type::UNDEFINED},
          Case{"time signal", Type::UNDEFINED}, Case{" dtmf", Type::UNDEFINED}, Case{"", Type::UNDEFINED}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tl::CueFilter::str_to_type(c.text), c.type);
    }
    EXPECT_EQ(tl::CueFilter::type_to_str(Type::SPLICE_INSERT), "SPLICE_INSERT");
    EXPECT_EQ(tl::CueFilter::type_to_str(Type::TIME_SIGNAL), "TIME_SIGNAL");
    EXPECT_EQ(tl::CueFilter::type_to_str(Type::DTMF), "DTMF");
    EXPECT_EQ(tl::CueFilter::type_to_str(Type::UNDEFINED), "UNDEFINED");
    EXPECT_EQ(tl::CueFilter::type_to_str(static_cast<Type>(42)), "UNDEFINED");
}

TEST(CueFilter, DtmfSymbols) {
    for (char const* text : {"D*#0", "0123456789ABCD*#", "12#"})
        EXPECT_TRUE(tl::CueFilter::is_dtmf(text)) << text;
    // Lower-case letters don't count, though "ABCD" does, and an empty sequence isn't DTMF either.
    for (char const* text : {"12ab", "", "12 3", "E", "abcd"})
        EXPECT_FALSE(tl::CueFilter::is_dtmf(text)) << text;
}

TEST(CueFilter, FactoryRefusesAnAllowThatNamesNoKind) {
    EXPECT_EQ(refusal("allow bogus"), "unknown cue type bogus");
    EXPECT_EQ(refusal("allow Splice-Insert"), "unknown cue type Splice-Insert");
    // Without an allow key the kind is empty, so the message ends right after its last space.
    EXPECT_EQ(refusal(""), "unknown cue type ");
    EXPECT_TRUE(configured("allow Time_Signal"));
}

// Splice_insert cues pass, every other section is dropped, everything that is not a cue
// passes in order.
TEST(CueFilter, SpliceInsertOnly) {
    LogCapture log;
    CueFilterHarness h("Splice_Insert");
    auto const c = make_channel();
    auto const scte = make_scte_stream(c);
    auto const pass = scte_cue(scte, 10, splice_insert(900000));
    Bytes broken = splice_insert(900000);
    // One flipped bit in the last byte spoils the section's CRC_32. The cue is still a
    // splice_insert by its content, but it can't be decoded and so must be dropped.
    broken.back() ^= 1;
    h.feed(scte);
    h.feed(scte_cue(scte, 1, time_signal(90000)));
    h.feed(pass);
    h.feed(scte_cue(scte, 2, splice_null()));
    h.feed(scte_cue(scte, 3, broken));
    h.feed(dtmf_cue(scte, "123"));
    // This packet carries a section too, but it is no cue and passes. Fed last, it also shows that
    // the cues before it were dealt with.
    auto const pkt = data_packet(scte, splice_insert(1), 5);
    h.feed(pkt);
    ASSERT_TRUE(h.emitted.wait_for(3));
    EXPECT_EQ(h.emitted.messages(), (std::vector<MessagePtr>{scte, pass, pkt}));
    EXPECT_TRUE(log.contains("SCTE-35 decode: CRC_32 mismatch"));
}

TEST(CueFilter, TimeSignalOnly) {
    CueFilterHarness h("timesignal");
    auto const scte = make_scte_stream(make_channel());
    auto const pass = scte_cue(scte, 1, time_signal(90000));
    h.feed(scte_cue(scte, 2, splice_insert(900000)));
    h.feed(pass);
    h.feed(scte);
    ASSERT_TRUE(h.emitted.wait_for(2));
    EXPECT_EQ(h.emitted.messages(), (std::vector<MessagePtr>{pass, scte}));
}

// The first cue of a stream decides for good whether the stream's cues pass.
TEST(CueFilter, DtmfStreamsAreJudgedByTheirFirstCue) {
    CueFilterHarness h("dtmf");
    auto const c = make_channel();
    auto const tones = make_data_stream(c, "tones");
    auto const scte = make_scte_stream(c, "scte");
    auto const silent = make_data_stream(c, "silent");
    auto const first = dtmf_cue(tones, "12#");
    auto const later = scte_cue(tones, 5, splice_insert(1));
    // The stream tones opens with DTMF, so even its later splice_insert passes. The stream scte
    // opens with a splice_insert, so its DTMF cue is dropped. The stream silent opens with an
    // empty sequence, which isn't DTMF, so its "4" is dropped as well.
    h.feed(first);
    h.feed(scte_cue(scte, 1, splice_insert(1)));
    h.feed(dtmf_cue(scte, "123"));
    h.feed(dtmf_cue(silent, ""));
    h.feed(dtmf_cue(silent, "4"));
    h.feed(later);
    auto const end = make_packet(tones, 1);
    h.feed(end);
    ASSERT_TRUE(h.emitted.wait_for(3));
    EXPECT_EQ(h.emitted.messages(), (std::vector<MessagePtr>{first, later, end}));
}

}  // namespace
}  // namespace tessaline_test
