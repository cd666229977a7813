/*
 * Exercises a filter that takes named streams, runs them through an FFmpeg filter graph and emits
 * new named streams. The scheme text pairs input names with output names, and the filter line is
 * the graph description between them. The tests on live streams set both options through Fixture,
 * feed stream descriptions, packets and ends, then compare the messages collected by the harness.
 * Those that look at filtered packets wait for a number of messages of a kind before reading them.
 * Others call the scheme parser, the factory or the handler directly, mostly to see bad input
 * refused.
 */
#include "tessaline/filtercomplex.hpp"

#include <sstream>

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "tessaline/modulekeys.hpp"
#include "video_helpers.hpp"

namespace tessaline_test {
namespace {

namespace fa = tl::flowassembler;
using tl::FilterComplex;

// Both options are set in the constructor, before the first feed, because the filter needs the
// scheme to tell its own inputs from streams that pass by.
struct Fixture {
    Fixture(std::string const& scheme, std::string const& line) {
        h.filter->set_name("fc");
        h.filter->set_option("filter_scheme", scheme);
        h.filter->set_option("filter_line", line);
    }
    void feed(MessagePtr const& m) { h.feed(m); }
    std::vector<MessagePtr> messages() { return h.emitted.messages(); }

    FilterHarness<FilterComplex> h;
};

// Packets and ends fail the cast and are skipped, so comparing the result checks the order of the
// descriptions and that none is repeated.
std::vector<std::string> names_of(std::vector<MessagePtr> const& messages) {
    std::vector<std::string> out;
    for (auto const& m : messages)
        if (auto const* si = dynamic_cast<cmd::StreamInfo const*>(m.get()))
            out.push_back(si->name());
    return out;
}

// The sample rate stays 48000 whatever tb is, which lets a test give a stream a time base that
// differs from one tick a sample. The default mask 0x3 has two bits set, hence two channels. A
// call makes its own channel, so two streams from here do not share one.
boost::intrusive_ptr<cmd::AudioStreamInfo const> audio_stream(std::string const& name, uint64_t layout = 0x3,
                                                              AVSampleFormat fmt = AV_SAMPLE_FMT_FLTP,
                                                              cmd::timebase_type tb = {1, 48000}) {
    return new cmd::AudioStreamInfoImpl(make_channel(), name, "", 0, tb, "", 48000, cmd::AudioLayout(layout), fmt, {},
                                        nullptr);
}

// A block of count samples of every channel of the stream, each sample of channel c
// holding c + 1.
boost::intrusive_ptr<cmd::MediaPacketImpl> float_block(boost::intrusive_ptr<cmd::AudioStreamInfo const> const& s,
                                                       cmd::ts_type dts, int count) {
    int const channels = static_cast<int>(s->nchan());
    // Four bytes is the size of a float: 1024 samples of a two-channel stream take 1024 * 2 * 4 =
    // 8192 bytes.
    auto pkt = make_packet(s, dts, size_t(count) * channels * 4, true);
    auto* samples = reinterpret_cast<float*>(pkt->data_storage());
    // The layout is planar: channel c fills indices c * count up to (c + 1) * count - 1. With
    // count 1024, channel 1 starts at index 1024 and holds 2.0.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < count; ++i)
            samples[c * count + i] = float(c + 1);
    return pkt;
}

TEST(FilterScheme, EntriesNameTheirInputsAndOutputsInOrder) {
    // The doubled and the trailing semicolon yield no entries of their own, so two entries are
    // expected.
    auto const entries = tl::parse_filter_scheme("[cam1][cam2]->[mix];;[a1]->[a2][a3];");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]._input_streams_names, (std::vector<std::string>{"cam1", "cam2"}));
    EXPECT_EQ(entries[0]._output_streams_names, (std::vector<std::string>{"mix"}));
    // Parsing already makes one slot per input name, before any stream has been described.
    EXPECT_EQ(entries[0]._input_streams.size(), 2u);
    EXPECT_EQ(entries[1]._input_streams_names, (std::vector<std::string>{"a1"}));
    EXPECT_EQ(entries[1]._output_streams_names, (std::vector<std::string>{"a2", "a3"}));
    EXPECT_TRUE(tl::parse_filter_scheme("").empty());
}

TEST(FilterScheme, TextOutsideTheGrammarIsRefused) {
    // Besides a wrong arrow and missing brackets, this covers spaces around the arrow or at the
    // end, a name used twice among the inputs, an empty side, an empty name and a chained arrow.
    for (char const* text : {"[a]>[o]", "[a] ->[o]", "[a]->[o] ", "[a][a]->[o]", "->[o]", "[a]->", "[a]->[o", "[]->[o]",
                             "a->o", "[a]->[o]->[p]"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(tl::parse_filter_scheme(text), std::invalid_argument);
    }
}

TEST(FilterComplex, AConfigurationWithoutAUsableSchemeIsRefused) {
    // The first two have no filter_scheme at all. A lone semicolon fits the grammar but gives no
    // entries, which the factory refuses although the parser accepts empty text. In the last, the
    // spaces around the arrow break the grammar.
    for (char const* options : {"", "options { filter_line \"[a]anull[o]\" }", "options { filter_scheme \";\" }",
                                "options { filter_scheme \"[a] -> [o]\" }"}) {
        SCOPED_TRACE(options);
        std::istringstream in(options);
        boost::property_tree::ptree params;
        boost::property_tree::read_info(in, params);
        EXPECT_THROW(fa::create_FilterComplex(fa::FactoryContext{nullptr, &params, ""}), fa::BadKey);
    }
}

// The graph is written once every input is described, sources in scheme order whatever
// the order of arrival.
TEST(FilterComplex, TheGraphTextHasASourcePerInputTheLineAndASinkPerOutput) {
    LogCapture log;
    // The graph text is logged below the usual WARNING threshold. The level belongs to the
    // category, not to the Fixture, so it is put back before the test ends.
    utility::logger::adjust_category("filtercomplex", utility::logger::NOTICE);
    Fixture f("[cam1][cam2]->[mix]", "[cam1][cam2]hstack[mix]");
    auto const channel = make_channel();
    auto const elsewhere = make_raw_video(channel, 720, 576, "elsewhere", {1, 90000}, {25, 1}, {16, 15});
    // cam2 arrives first on purpose, while the expected text below still starts with the source of
    // cam1.
    f.feed(make_raw_video(channel, 720, 576, "cam2", {1, 90000}, {25, 1}, {16, 15}));
    f.feed(elsewhere);
    f.feed(make_raw_video(channel, 720, 576, "cam1", {1, 90000}, {25, 1}, {16, 15}));
    EXPECT_TRUE(log.contains("FilterGraph init completed"));
    EXPECT_TRUE(log.contains(
        "filters: buffer=video_size=720x576:pix_fmt=0:time_base=1/90000:frame_rate=25/1:pixel_aspect=16/15[cam1];"
        "buffer=video_size=720x576:pix_fmt=0:time_base=1/90000:frame_rate=25/1:pixel_aspect=16/15[cam2];"
        "[cam1][cam2]hstack[mix];[mix] buffersink\n"));
    // The same description again, now that the graph exists: nothing changed, so no second graph
    // may be built.
    f.feed(make_raw_video(channel, 720, 576, "cam1", {1, 90000}, {25, 1}, {16, 15}));
    // Kept in a pointer because the final comparison is by address: a passed-on message must be
    // the very object that was fed.
    MessagePtr const elsewhere_end(new cmd::EndOfStream(elsewhere.get()));
    f.feed(elsewhere_end);
    EXPECT_TRUE(log.contains("handler: "));
    utility::logger::adjust_category("filtercomplex", utility::logger::WARNING);
    // Equal first and last positions mean the text occurs at most once, so the repeated cam1 did
    // not initialize the inputs again.
    EXPECT_EQ(log.text().find("All inputs initialized"), log.text().rfind("All inputs initialized"));
    // The inputs' descriptions stop here, the outputs are described by the first packet; a
    // stream the scheme does not name goes by.
    EXPECT_EQ(f.messages(), (std::vector<MessagePtr>{elsewhere, elsewhere_end}));
}

TEST(FilterComplex, AudioSourcesCountTimeInSamples) {
    LogCapture log;
    utility::logger::adjust_category("filtercomplex", utility::logger::NOTICE);
    Fixture f("[a]->[o];[b]->[p]", "[a]anull[o];[b]anull[p]");
    f.feed(audio_stream("a"));
    // The stream's own time base is 1/90000, yet its source must say 1/48000, taken from the
    // sample rate. Mask 0xffff has sixteen bits set and is written in hexadecimal.
    f.feed(audio_stream("b", 0xffff, AV_SAMPLE_FMT_S16, {1, 90000}));
    EXPECT_TRUE(log.contains(
        "Audio_abuffer: abuffer=time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=0x3[a];"));
    EXPECT_TRUE(log.contains(
        "Audio_abuffer: abuffer=time_base=1/48000:sample_rate=48000:sample_fmt=s16:channel_layout=0xffff[b];"));
    utility::logger::adjust_category("filtercomplex", utility::logger::WARNING);
}

// Two pictures side by side, each of the pattern of make_raw_picture with its own seed.
TEST(FilterComplex, TwoStreamsBecomeOneStackedStream) {
    Fixture f("[cam1][cam2]->[mix]", "[cam1][cam2]hstack[mix]");
    auto const channel = make_channel();
    auto const cam1 = make_raw_video(channel, 16, 8, "cam1", {1, 25}, {25, 1}, {1, 1}, AV_PIX_FMT_GRAY8);
    auto const cam2 = make_raw_video(channel, 16, 8, "cam2", {1, 25}, {25, 1}, {1, 1}, AV_PIX_FMT_GRAY8);
    f.feed(cam1);
    // Fed while cam2 is still undescribed, so there is no graph to take it yet. The first stacked
    // packet is expected at dts 0, which needs this picture to be held until the graph is built.
    f.feed(make_raw_picture(cam1, 0, 0));
    MessagePtr const nobody = make_raw_picture(make_raw_video(channel, 16, 8, "nobody"), 0);
    f.feed(nobody);
    f.feed(cam2);
    f.feed(make_raw_picture(cam2, 0, 100));
    for (int i = 1; i < 3; ++i) {
        f.feed(make_raw_picture(cam1, i, 0));
        f.feed(make_raw_picture(cam2, i, 100));
    }
    // The passed-on picture of nobody counts as one of the three, so at least two stacked pictures
    // have arrived by now.
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "Packet", 3));
    auto messages = f.messages();
    // The picture of a stream the scheme does not name goes by at once.
    EXPECT_EQ(messages.front(), nobody);
    // With that picture removed, what remains came from the graph, and its description has to
    // precede its packets.
    std::erase(messages, nobody);
    EXPECT_EQ(kind_of(messages.front()), "Video");
    auto const mix = only<cmd::VideoStreamInfo>(messages).at(0);
    EXPECT_EQ(mix->name(), "mix");
    EXPECT_EQ(mix->channel(), channel);
    EXPECT_EQ(mix->width(), 32u);
    EXPECT_EQ(mix->height(), 8u);
    EXPECT_EQ(mix->pix_fmt(), AV_PIX_FMT_GRAY8);
    EXPECT_EQ(mix->tb(), cmd::timebase_type(1, 25));
    // The value is in bytes a second: 32 * 8 pixels of one byte, 25 times a second, make 6400.
    EXPECT_EQ(mix->bitrate(), 32u * 8 * 25);
    auto const first = only<cmd::MediaPacket>(messages).at(0);
    EXPECT_EQ(first->stream(), mix);
    EXPECT_EQ(first->dts(), 0);
    // 32 * 8 one-byte pixels with no padding at the row ends, which the indexing by y * 32 below
    // relies on.
    ASSERT_EQ(first->data().second, 256u);
    auto const* bytes = reinterpret_cast<uint8_t const*>(first->data().first);
    // Columns 0 to 15 come from cam1 with seed 0, columns 16 to 31 from cam2 with seed 100. At x =
    // 20, y = 2 the value is 4 + 6 + 100 = 110.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(bytes[y * 32 + x], static_cast<uint8_t>(x % 16 + 3 * y + (x < 16 ? 0 : 100))) << x << "," << y;
}

// Each camera counts time in its own time base and its source is told so: the pictures of
// both pair up at the same instants, whatever time base the graph's output keeps.
TEST(FilterComplex, CamerasInTheirOwnTimeBasesPairUp) {
    Fixture f("[cam1][cam2]->[mix]", "[cam1][cam2]hstack[mix]");
    auto const channel = make_channel();
    auto const cam1 = make_raw_video(channel, 16, 8, "cam1", {1, 90000}, {25, 1}, {1, 1}, AV_PIX_FMT_GRAY8);
    auto const cam2 = make_raw_video(channel, 16, 8, "cam2", {1, 25}, {25, 1}, {1, 1}, AV_PIX_FMT_GRAY8);
    f.feed(cam1);
    f.feed(cam2);
    // At 25 pictures a second one picture lasts 90000 / 25 = 3600 ticks of cam1 and one tick of
    // cam2. The seeds i and 100 + i mark which pictures belong together.
    for (int i = 0; i < 4; ++i) {
        f.feed(make_raw_picture(cam1, i * 3600, i));
        f.feed(make_raw_picture(cam2, i, 100 + i));
    }
    f.feed(new cmd::EndOfStream(cam1.get()));
    f.feed(new cmd::EndOfStream(cam2.get()));
    // The end of mix follows its last packet, so the exact packet count can be checked after this
    // wait.
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "EndOfStream", 1));
    auto const messages = f.messages();
    auto const mix = only<cmd::VideoStreamInfo>(messages).at(0);
    auto const packets = only<cmd::MediaPacket>(messages);
    ASSERT_EQ(packets.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto const& p = packets[static_cast<size_t>(i)];
        // The picture's instant in seconds, whatever the output's time base.
        EXPECT_EQ(cmd::rational_type(static_cast<int>(p->dts())) * mix->tb(), cmd::rational_type(i, 25));
        auto const* bytes = reinterpret_cast<uint8_t const*>(p->data().first);
        // The pattern adds nothing at column 0 of row 0, so the first byte is the seed itself.
        // Byte 16 is the same corner of cam2's half; a wrong pairing would show two different
        // values of i.
        EXPECT_EQ(bytes[0], static_cast<uint8_t>(i));
        EXPECT_EQ(bytes[16], static_cast<uint8_t>(100 + i));
    }
}

// Packets are read in the time base of their stream and go into the source in its own:
// for audio, one tick a sample.
TEST(FilterComplex, PlanarAudioLeavesChannelAfterChannelRestampedToSamples) {
    Fixture f("[a]->[o]", "[a]anull[o]");
    auto const a = audio_stream("a", 0x3, AV_SAMPLE_FMT_FLTP, {1, 90000});
    // Sent before its stream is described. It must still come out, as the first packet at dts 0.
    f.feed(float_block(a, 0, 16));
    f.feed(a);
    // 90000 ticks of 1/90000 are one second, or 48000 samples. The output dts is therefore 48000
    // and not 16, the end of the previous block: the gap is kept.
    f.feed(float_block(a, 90000, 1024));
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "Packet", 2));
    auto const messages = f.messages();
    auto const o = only<cmd::AudioStreamInfo>(messages).at(0);
    EXPECT_EQ(o->name(), "o");
    EXPECT_EQ(o->tb(), cmd::timebase_type(1, 48000));
    EXPECT_EQ(o->sample_fmt(), AV_SAMPLE_FMT_FLTP);
    EXPECT_EQ(o->layout().mask(), 0x3u);
    // Again bytes a second: 2 channels * 48000 samples * 4 bytes = 384000.
    EXPECT_EQ(o->bitrate(), 2u * 48000 * 4);
    auto const packets = only<cmd::MediaPacket>(messages);
    EXPECT_EQ(packets[0]->dts(), 0);
    EXPECT_EQ(packets[1]->dts(), 48000);
    ASSERT_EQ(packets[1]->data().second, 8192u);
    auto const* samples = reinterpret_cast<float const*>(packets[1]->data().first);
    EXPECT_EQ(samples[0], 1.0f);
    EXPECT_EQ(samples[1023], 1.0f);
    EXPECT_EQ(samples[1024], 2.0f);
    EXPECT_EQ(samples[2047], 2.0f);
}

// The outputs of an entry end once all its inputs ended and what the graph holds left.
TEST(FilterComplex, AnEntryEndsWhenAllItsInputsEnded) {
    // With duration=longest, amix carries on after a has ended, until b ends too. asplit then
    // gives both outputs the same samples.
    Fixture f("[a][b]->[o1][o2]", "[a][b]amix=duration=longest,asplit[o1][o2]");
    auto const a = audio_stream("a");
    auto const b = audio_stream("b");
    f.feed(a);
    f.feed(b);
    for (int i = 0; i < 3; ++i) {
        f.feed(float_block(a, i * 1024, 1024));
        f.feed(float_block(b, i * 1024, 1024));
    }
    // Neither the end of one input, again, nor that of a stream of no entry ends the
    // outputs; the latter goes by.
    MessagePtr const other_end(new cmd::EndOfStream(audio_stream("c").get()));
    f.feed(new cmd::EndOfStream(a.get()));
    f.feed(other_end);
    f.feed(new cmd::EndOfStream(a.get()));
    f.feed(new cmd::EndOfStream(b.get()));
    // The three are the ends of o1 and o2 and the passed-on other_end.
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "EndOfStream", 3));
    auto messages = f.messages();
    ASSERT_EQ(std::count(messages.begin(), messages.end(), other_end), 1);
    std::erase(messages, other_end);
    EXPECT_EQ(names_of(messages), (std::vector<std::string>{"o1", "o2"}));
    size_t samples = 0;
    // Samples are summed because the graph may cut its packets differently from the blocks fed.
    // Eight bytes are one sample of two float channels.
    for (auto const& p : only<cmd::MediaPacket>(messages))
        if (p->stream()->name() == "o1")
            samples += p->data().second / 8;
    EXPECT_EQ(samples, 3u * 1024);
    auto const ends = only<cmd::EndOfStream>(messages);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0]->stream()->name(), "o1");
    EXPECT_EQ(ends[1]->stream()->name(), "o2");
    EXPECT_EQ(kind_of(messages.back()), "EndOfStream");
}

// A camera described anew at another size: the old graph lets out what it holds and the
// same line is built over the new description; the scaled output keeps its description
// and takes every picture.
TEST(FilterComplex, AnInputOfAnotherSizeRebuildsTheGraph) {
    // The fixed output size is what keeps the output's description unchanged when the input grows.
    Fixture f("[cam]->[out]", "[cam]scale=16:8[out]");
    auto const channel = make_channel();
    auto const first = make_raw_video(channel, 32, 16, "cam");
    auto const second = make_raw_video(channel, 48, 24, "cam");
    f.feed(first);
    for (int i = 0; i < 3; ++i)
        f.feed(make_raw_picture(first, i));
    // No end of the first stream is sent: a new description under the same name is enough to
    // replace the input.
    f.feed(second);
    for (int i = 3; i < 6; ++i)
        f.feed(make_raw_picture(second, i));
    f.feed(new cmd::EndOfStream(second.get()));
    ASSERT_TRUE(wait_for_kind(f.h.emitted, "EndOfStream"));
    auto const messages = f.messages();
    auto const outs = only<cmd::VideoStreamInfo>(messages);
    ASSERT_EQ(outs.size(), 1u);
    auto const pictures = only<cmd::MediaPacket>(messages);
    // Three pictures from before the change and three from after: none may be lost while the old
    // graph is emptied.
    ASSERT_EQ(pictures.size(), 6u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(pictures[i]->stream(), outs[0]) << i;
        EXPECT_EQ(pictures[i]->dts(), static_cast<cmd::ts_type>(i)) << i;
        // A 16x8 picture has 128 bytes of luma and two chroma planes of 32 bytes, 192 in all.
        EXPECT_EQ(pictures[i]->data().second, 16u * 8 * 3 / 2) << i;
    }
}

TEST(FilterComplex, AGraphThatDoesNotMatchTheSchemeIsRefused) {
    struct Case {
        char const* scheme;
        char const* line;
        char const* error;
    };
    // In turn: the line's output is not in the scheme, the line does not use the scheme's input,
    // the filter name is unknown to FFmpeg, and one entry joins audio with video.
    Case const cases[] = {
        {"[a]->[o]", "[a]anull[x]", "filter string contain unlinked inputs"},
        {"[a]->[o]", "anullsrc[o]", "filter string contain unlinked outputs"},
        {"[a]->[o]", "[a]nosuchfilter[o]", "avfilter_graph_parse2 error "},
        {"[a][v]->[o]", "[a][v]concat[o]", "filter_scheme entry with [v] mixes audio and video inputs"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        Fixture f(c.scheme, c.line);
        // The handler is called directly here, so that its exceptions reach the test, and the
        // scheme has to be parsed before it.
        f.h.filter->scheme_parser();
        try {
            // In the first three cases a is the sole input, so the graph is tried and refused on
            // this call. The last case needs v as well and fails on the next one.
            f.h.filter->handler(audio_stream("a").get());
            f.h.filter->handler(make_raw_video(make_channel(), 16, 8, "v").get());
            ADD_FAILURE() << "built";
        } catch (std::exception const& e) {
            // Only the beginning is compared, since details may follow it, as after the trailing
            // space of the avfilter_graph_parse2 text.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
}

}  // namespace
}  // namespace tessaline_test
