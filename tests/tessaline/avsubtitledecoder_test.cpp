/*
 * Feeds generated DVB and teletext subtitle streams to AVSubtitleDecoder and checks the messages
 * it sends on: stream descriptions, subtitles, read marks and the end of the stream. The tests
 * drive it in two ways. Those with a FilterHarness feed the description, then its packets, then
 * EndOfStream, and must wait for a message or a scheduled task before they read what was emitted.
 * Those that call handler() directly get output and exceptions in the test's own thread, so they
 * need no wait. The last test covers the factory that builds the decoder from configuration keys.
 */
#include "tessaline/avsubtitledecoder.hpp"

#include <algorithm>
#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "codec_test_helpers.hpp"
#include "tessaline/command/decodedupto.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"

namespace tessaline_test {
namespace {

using tl::AVSubtitleDecoder;

// The demuxed stream is made once per suite and shared, so tests must treat subs as read-only;
// variants are built as new objects by described() and plain_copy().
class SubtitleDecoderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The scratch directory lasts just for this function, so the file is demuxed into memory
        // here and the tests never go back to it.
        ScratchDir dir;
        // A failed ASSERT returns from this function at once and leaves subs null.
        ASSERT_TRUE(make_dvb_subtitles(dir / "subs.ts", 4, 720, 576, "eng"));
        subs = std::make_unique<Demuxed>(demux(dir / "subs.ts"));
    }
    static void TearDownTestSuite() { subs.reset(); }

    static boost::shared_ptr<AVSubtitleDecoder> decoder(std::string const& lang = "") {
        return boost::make_shared<AVSubtitleDecoder>(lang, 5000, false, false, "*", -1);
    }

    // The file's subtitle description with another language list, page data or codec.
    static boost::intrusive_ptr<cmd::SubtitleStreamInfo const> described(std::string const& languages,
                                                                         std::string const& codec = "dvbsub",
                                                                         std::string const& extradata = "") {
        // Channel, name, timebase and canvas size come from the real stream, so a test that uses
        // this description varies nothing but the three arguments.
        auto const si = subs->first<cmd::SubtitleStreamInfo>();
        cmd::metadata_type md;
        // With an empty list the language key is absent altogether, which is not the same input as
        // a key with an empty value.
        if (!languages.empty())
            md["language"] = languages;
        return new cmd::SubtitleStreamInfoImpl(si->channel(), si->name(), codec, 0, si->tb(), si->width(), si->height(),
                                               extradata, "", md, nullptr);
    }

    static inline std::unique_ptr<Demuxed> subs;
};

TEST_F(SubtitleDecoderTest, DecodesEverySubtitleIntoAPacketOfItsOwn) {
    auto const si = subs->first<cmd::SubtitleStreamInfo>();
    FilterHarness<AVSubtitleDecoder> h("", 5000, false, false, "*", -1);
    h.filter->set_name("sdec");
    h.feed(si);
    for (auto const& p : subs->packets_of(si.get()))
        h.feed(p);
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const msgs = h.emitted.messages();

    auto const out = of_type<cmd::SubtitleStreamInfo>(msgs);
    ASSERT_GE(out.size(), 1u);
    // The description has to be the very first message, ahead of the read marks too, because the
    // subtitles that follow refer to it.
    EXPECT_EQ(position_of<cmd::SubtitleStreamInfo>(msgs), 0);
    EXPECT_EQ(out[0]->name(), "sdec");
    EXPECT_EQ(out[0]->codec(), "");
    EXPECT_EQ(out[0]->tb(), cmd::timebase_type(1, 1000000));
    EXPECT_EQ(out[0]->metadata().at("language"), "eng");

    auto const packets = of_type<cmd::SubtitlePacket>(msgs);
    ASSERT_EQ(packets.size(), 4u);
    for (size_t i = 0; i < packets.size(); ++i) {
        AVSubtitle const& sub = subtitle_of(*packets[i]);
        // Output timestamps count microseconds, the unit of AVSubtitle::pts, so the two compare
        // without rescaling.
        EXPECT_EQ(packets[i]->dts(), sub.pts);
        ASSERT_EQ(sub.num_rects, 1u);
        EXPECT_EQ(sub.rects[0]->w, 200);
        EXPECT_EQ(sub.rects[0]->h, 40);
        // The generator shifts each picture by 10 pixels, so x runs 100, 110, 120, 130 and a lost,
        // repeated or swapped subtitle shows up here.
        EXPECT_EQ(sub.rects[0]->x, 100 + 10 * static_cast<int>(i));
        if (i) {
            EXPECT_EQ(packets[i]->dts() - packets[i - 1]->dts(), 2000000);
        }
    }
    // The end must name the decoder's latest output description rather than the input stream, or a
    // receiver could not match it to the subtitles it got.
    EXPECT_EQ(of_type<cmd::EndOfStream>(msgs).back()->stream(), out.back());
}

TEST_F(SubtitleDecoderTest, ACanvasChangeReissuesTheDescriptionBeforeTheSubtitle) {
    ScratchDir dir;
    ASSERT_TRUE(make_dvb_subtitles(dir / "hd.ts", 2, 1920, 1080, "eng,fre"));
    auto const hd = demux(dir / "hd.ts");
    auto const si = hd.first<cmd::SubtitleStreamInfo>();
    FilterHarness<AVSubtitleDecoder> h("fre", 5000, false, false, "*", -1);
    h.feed(si);
    for (auto const& p : hd.packets_of(si.get()))
        h.feed(p);
    ASSERT_TRUE(wait_for_type<cmd::SubtitlePacket>(h.emitted, 2));
    auto const msgs = h.emitted.messages();
    auto const descriptions = of_type<cmd::SubtitleStreamInfo>(msgs);
    // One description answers the input's; the second is sent once decoding reveals the 1920x1080
    // canvas.
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(descriptions[1]->width(), 1920);
    EXPECT_EQ(descriptions[1]->height(), 1080);
    // The first subtitle comes on the new canvas, whose metadata is the input's own.
    EXPECT_EQ(of_type<cmd::SubtitlePacket>(msgs)[0]->stream(), descriptions[1]);
    // The filter was given "fre", yet both languages remain: for this codec the choice decides
    // whether to decode and does not rewrite the metadata.
    EXPECT_EQ(descriptions[1]->metadata().at("language"), "eng,fre");
}

// Every packet of the channel moves the mark of how far the input has been read, a
// packet of another stream too; a time told already is not told again, and the end of
// the subtitle stream is marked as the end.
TEST_F(SubtitleDecoderTest, MarksHowFarItHasReadItsInput) {
    auto const si = subs->first<cmd::SubtitleStreamInfo>();
    ASSERT_EQ(si->tb(), cmd::timebase_type(1, 90000));
    auto const video = make_video(si->channel());
    FilterHarness<AVSubtitleDecoder> h("", 5000, false, false, "*", -1);
    h.feed(si);
    std::vector<cmd::ts_type> expected;
    for (auto const& p : subs->packets_of(si.get())) {
        // One second earlier at 90000 ticks per second. The subtitles lie two seconds apart, so
        // this time falls between two of them and the expected marks keep rising.
        cmd::ts_type const before = p->dts() - 90000;
        h.feed(new cmd::MediaPacketImpl(video, 0, before, true, 0));
        // Same timestamp as the packet before, so it must add no mark; that is why expected gets
        // two entries per round for three packets fed.
        h.feed(new cmd::MediaPacketImpl(video, 0, before, false, 0));
        h.feed(p);
        // Multiplying before dividing keeps the fraction of a second: 135000 ticks give 1500000
        // microseconds, whereas dividing first would give 1000000.
        expected.push_back(before * 1000000 / 90000);
        expected.push_back(p->dts() * 1000000 / 90000);
    }
    h.feed(new cmd::EndOfStream(si.get()));
    expected.push_back(cmd::DecodedUpTo::end);
    // The end mark is the last thing expected, so once it is seen the list is complete. The
    // emptiness check comes first because back() needs an element.
    ASSERT_TRUE(eventually([&] {
        return !of_type<cmd::DecodedUpTo>(h.emitted.messages()).empty() &&
               of_type<cmd::DecodedUpTo>(h.emitted.messages()).back()->usec() == cmd::DecodedUpTo::end;
    }));
    auto const msgs = h.emitted.messages();
    std::vector<cmd::ts_type> marked;
    for (auto const& m : of_type<cmd::DecodedUpTo>(msgs))
        marked.push_back(m->usec());
    EXPECT_EQ(marked, expected);
    // Each subtitle comes before the mark of the packet it was decoded from.
    auto const packets = of_type<cmd::SubtitlePacket>(msgs);
    ASSERT_EQ(packets.size(), 4u);
    for (size_t i = 0; i < packets.size(); ++i) {
        auto const mark = std::find_if(msgs.begin(), msgs.end(), [&](MessagePtr const& m) {
            auto const* d = dynamic_cast<cmd::DecodedUpTo const*>(m.get());
            // Even entries of expected are video marks and odd ones subtitle marks, so subtitle 1
            // is paired with expected[3].
            return d && d->usec() == expected[2 * i + 1];
        });
        EXPECT_LT(std::find(msgs.begin(), msgs.end(), packets[i]), mark) << i;
    }
}

// lang is the decoder's setting, a language with an optional #n for its nth occurrence; languages
// is the comma-separated list the stream declares.
struct LanguageCase {
    char const* lang;
    char const* languages;
    bool decodes;
};

// Deriving from the fixture makes this a suite of its own, so the set-up runs again and fills subs
// for it.
class LanguageSelection : public SubtitleDecoderTest, public ::testing::WithParamInterface<LanguageCase> {};

TEST_P(LanguageSelection, ChoosesByLanguageOrFallsSilentForGood) {
    auto const& c = GetParam();
    FilterHarness<AVSubtitleDecoder> h(c.lang, 5000, false, false, "*", -1);
    auto const feed_stream = [&](boost::intrusive_ptr<cmd::SubtitleStreamInfo const> const& si) {
        h.feed(si);
        for (auto const& p : subs->packets_of(subs->first<cmd::SubtitleStreamInfo>().get()))
            h.feed(plain_copy(*p, true, si));
        h.feed(new cmd::EndOfStream(si.get()));
    };
    feed_stream(described(c.languages));
    if (c.decodes) {
        ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
        EXPECT_EQ(of_type<cmd::SubtitlePacket>(h.emitted.messages()).size(), 4u);
        return;
    }
    // A later stream without languages would decode, but the filter stays silent: it only
    // marks how far it has read.
    feed_stream(described(""));
    std::atomic<bool> done{false};
    // A silent filter passes on no EndOfStream to wait for. The test waits for a task scheduled
    // after the input instead, counting on the filter to work through both in order.
    h.filter->schedule([&] { done = true; });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    auto const msgs = h.emitted.messages();
    // Equal counts mean that nothing but read marks came out: no description, no subtitle and no
    // end of stream.
    EXPECT_EQ(of_type<cmd::DecodedUpTo>(msgs).size(), msgs.size());
}

// With "eng,eng", #2 picks the second entry while #3 finds none and silences the filter. A stream
// that declares no languages is decoded even when one was asked for.
INSTANTIATE_TEST_SUITE_P(Lists, LanguageSelection,
                         ::testing::Values(LanguageCase{"", "fre,eng", true}, LanguageCase{"eng", "eng,eng", true},
                                           LanguageCase{"eng#2", "eng,eng", true}, LanguageCase{"eng", "", true},
                                           LanguageCase{"eng#3", "eng,eng", false},
                                           LanguageCase{"ger", "eng,fre", false}));

TEST_F(SubtitleDecoderTest, ABadOccurrenceNumberEndsTheFilter) {
    // Construction accepts the bad number; the exception comes when the first description is
    // handled.
    auto d = decoder("eng#x");
    EXPECT_THROW(d->handler(described("eng").get()), std::runtime_error);
}

TEST_F(SubtitleDecoderTest, TeletextLanguageSelectsItsPageAndNarrowsTheLanguage) {
    // Two entries, eng on magazine 1 page 00, fre on magazine 2 page 50.
    std::string const pages("\x09\x00\x0a\x50", 4);
    auto d = boost::make_shared<AVSubtitleDecoder>("fre", 5000, false, true, "*", 0);
    Emitted e;
    e.connect_to(*d);
    LogCapture log;
    // The message checked below is logged under this category, so its level is lowered around the
    // call and then put back for later tests.
    utility::logger::adjust_category("avsdecoder", utility::logger::NOTICE);
    d->handler(described("eng,fre", "libzvbi_teletextdec", pages).get());
    utility::logger::adjust_category("avsdecoder", utility::logger::WARNING);
    auto const out = of_type<cmd::SubtitleStreamInfo>(e.messages());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->metadata().at("language"), "fre");
    EXPECT_TRUE(log.contains("Setting txt_default_region to 0"));
}

struct TeletextCase {
    char const* lang;
    char const* shown;
    char const* hidden;
};

class TeletextByLanguage : public ::testing::TestWithParam<TeletextCase> {};

// English on page 100, French on page 250: the chosen language's page alone is decoded.
TEST_P(TeletextByLanguage, DecodesThePageOfTheChosenLanguage) {
    ScratchDir dir;
    ASSERT_TRUE(make_teletext(dir / "ttx.ts", {{"eng", 1, 0x00, "HELLO THERE"}, {"fre", 2, 0x50, "BONJOUR"}}));
    auto const in = demux(dir / "ttx.ts");
    auto const si = in.first<cmd::SubtitleStreamInfo>();
    ASSERT_TRUE(si);
    ASSERT_EQ(si->codec(), "libzvbi_teletextdec");
    FilterHarness<AVSubtitleDecoder> h(GetParam().lang, 5000, false, true, "*", -1);
    h.feed(si);
    for (auto const& p : in.packets_of(si.get()))
        h.feed(p);
    h.feed(new cmd::EndOfStream(si.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(h.emitted));
    auto const msgs = h.emitted.messages();
    EXPECT_EQ(of_type<cmd::SubtitleStreamInfo>(msgs)[0]->metadata().at("language"), GetParam().lang);
    std::string text;
    for (auto const& p : of_type<cmd::SubtitlePacket>(msgs)) {
        AVSubtitle const& sub = subtitle_of(*p);
        // A rectangle may carry ASS markup, plain text or neither, and a null pointer must not be
        // appended to a string.
        for (unsigned i = 0; i < sub.num_rects; ++i)
            text += sub.rects[i]->ass ? sub.rects[i]->ass : sub.rects[i]->text ? sub.rects[i]->text : "";
    }
    EXPECT_NE(text.find(GetParam().shown), std::string::npos) << text;
    // Without this check, a decoder that ignored the language and decoded both pages would pass.
    EXPECT_EQ(text.find(GetParam().hidden), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Pages, TeletextByLanguage,
                         ::testing::Values(TeletextCase{"fre", "BONJOUR", "HELLO"},
                                           TeletextCase{"eng", "HELLO", "BONJOUR"}));

TEST_F(SubtitleDecoderTest, TeletextPageDataTooShortKeepsTheWholeStream) {
    auto d = decoder("fre");
    Emitted e;
    e.connect_to(*d);
    // Two languages are declared but the data holds a single two-byte entry, so "fre" has no page
    // to map to. The description then passes with its language list unchanged, and nothing is
    // thrown.
    d->handler(described("eng,fre", "libzvbi_teletextdec", std::string("\x09\x00", 2)).get());
    auto const out = of_type<cmd::SubtitleStreamInfo>(e.messages());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->metadata().at("language"), "eng,fre");
}

TEST_F(SubtitleDecoderTest, AnUnknownCodecEndsTheFilter) {
    auto d = decoder();
    try {
        d->handler(described("", "nosuchdecoder").get());
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Cannot find decoder for nosuchdecoder");
    }
}

// No key is mandatory, and a value must parse in full: "16" is a valid region while "0x10" is not,
// and "5s" fails on its trailing letter.
TEST(SDecoderFactory, KeysAndTheirDefaults) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        bool ok;
    } const cases[] = {{{}, true},
                       {{{"txt_duration", "2500"}, {"txt_default_region", "16"}}, true},
                       {{{"txt_transparent", "true"}, {"txt_format", "text"}, {"lang", "eng#2"}}, true},
                       {{{"options.a", "1"}, {"options.a", "2"}}, true},
                       {{{"txt_duration", "5s"}}, false},
                       {{{"txt_default_region", "0x10"}}, false},
                       {{{"txt_transparent", "yes"}}, false}};
    for (auto const& c : cases) {
        boost::property_tree::ptree params;
        for (auto const& [k, v] : c.keys)
            params.add(k, v);
        tl::flowassembler::FactoryContext ctx;
        // The context holds a plain pointer, so params has to outlive the factory call.
        ctx.params = &params;
        if (c.ok)
            EXPECT_TRUE(boost::dynamic_pointer_cast<AVSubtitleDecoder>(tl::flowassembler::create_SDecoder(ctx)));
        else
            EXPECT_THROW(tl::flowassembler::create_SDecoder(ctx), tl::flowassembler::BadKey);
    }
}

}  // namespace
}  // namespace tessaline_test
