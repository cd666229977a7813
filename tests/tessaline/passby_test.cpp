// The picture and sound modules of a ladder, between the decoders and the encoders, let
// by what they do not work on: the cues and their data stream that the encoders cut at,
// the streams of the other kind, time syncs and a channel's end.
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "filter_harness.hpp"
#include "scte_cue_helpers.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/streamkinds.hpp"

namespace tessaline_test {
namespace {

// One module under test. klass is both the factory's lookup key and the name of the test, so it
// has to be unique in the list and valid as a GoogleTest name.
struct PassByCase {
    char const* klass;
    char const* keys;  // the module's configuration, INFO text
    bool pictures;     // works on video; on sound otherwise
    bool own_stream;   // makes a stream of its own of what it works on
};

// GoogleTest finds this through the argument's namespace; without it a failure would print the
// struct's raw bytes.
void PrintTo(PassByCase const& c, std::ostream* os) {
    *os << c.klass;
}

boost::shared_ptr<tl::Filter> made(PassByCase const& c) {
    // ctx only points at this local tree, which is gone on return, so the factory has to read its
    // settings during the call.
    boost::property_tree::ptree params;
    std::istringstream text(c.keys);
    boost::property_tree::read_info(text, params);
    tl::flowassembler::FactoryContext ctx;
    ctx.params = &params;
    return tl::flowassembler::lookup_factory(c.klass)(ctx);
}

// Looks for the same object, so a module that sends on a rebuilt copy of a message fails the test.
bool emitted_itself(std::vector<MessagePtr> const& out, MessagePtr const& m) {
    return std::find(out.begin(), out.end(), m) != out.end();
}

class PassBy : public ::testing::TestWithParam<PassByCase> {};

TEST_P(PassBy, CuesTheOtherKindAndTimeSyncsGoByWhatTheModuleWorksOnDoesNot) {
    auto const filter = made(GetParam());
    Emitted emitted;
    emitted.connect_to(*filter);
    auto const channel = make_channel();
    auto const cues = scte_stream(channel);
    // Both branches are converted to one pointer type, which the conditional operator needs.
    auto const own_kind =
        GetParam().pictures ? MessagePtr(make_video(channel, "video")) : MessagePtr(make_audio(channel, "audio"));
    // Kept as a StreamInfo pointer, since the packet and the end message below are built from it.
    auto const other = GetParam().pictures ? boost::intrusive_ptr<cmd::StreamInfo const>(make_audio(channel, "audio"))
                                           : boost::intrusive_ptr<cmd::StreamInfo const>(make_video(channel, "video"));
    // The order follows a stream's life: a description before its packet, the end of the stream
    // after it, and the channel's stop last.
    std::vector<MessagePtr> const going_by{cues,
                                           scte_cue(cues, splice_insert(true, 90000), 90000, 0, true),
                                           other,
                                           make_packet(other, 1800, 16, true),
                                           new cmd::TimeSync(channel, 1, 2, std::nullopt),
                                           new cmd::EndOfStream(other.get()),
                                           new cmd::Stop(channel)};
    // The module's own input is described first, so the rest arrives when it already has a stream
    // to work on.
    filter->process(own_kind);
    for (auto const& m : going_by)
        filter->process(m);
    // Checks presence and not order, and polls because the messages may take a while to come out.
    bool const all = eventually([&] {
        auto const out = emitted.messages();
        return std::all_of(going_by.begin(), going_by.end(), [&](auto const& m) { return emitted_itself(out, m); });
    });
    auto const out = emitted.messages();
    // These non-fatal checks name each missing message before the fatal one below ends the test.
    for (auto const& m : going_by)
        EXPECT_TRUE(emitted_itself(out, m)) << text_of(*m);
    ASSERT_TRUE(all);
    // For AudioGain and AudioMute nothing is asserted about their own input's description.
    if (GetParam().own_stream) {
        EXPECT_FALSE(emitted_itself(out, own_kind)) << "the module describes what it makes itself";
    }
}

// Only a description of the module's own kind is fed, no packet of it, so each configuration needs
// just enough to build the module and the PNG path needs no image behind it.
INSTANTIATE_TEST_SUITE_P(
    LadderModules, PassBy,
    ::testing::Values(PassByCase{"VideoFilters", "options { width 160\n height 90 }", true, true},
                      PassByCase{"ImageResampler", "options { width 160 }", true, true},
                      PassByCase{"VideoFilter", "options { width 160 }", true, true},
                      PassByCase{"PNGOverlay", "png_uri /nonexistent/logo.png", true, true},
                      PassByCase{"Overlay", "width 160\n height 90\n streams { video { x 0 } }", true, true},
                      PassByCase{"SubOverlay", "", true, true},
                      PassByCase{"FilterComplex",
                                 "options { filter_scheme \"[video]->[out]\"\n filter_line \"[video]null[out]\" }",
                                 true, true},
                      PassByCase{"AudioResampler", "options { samplerate 48000 }", false, true},
                      PassByCase{"AudioFilters", "options { volume 1 }", false, true},
                      PassByCase{"AudioShaper", "", false, true},
                      PassByCase{"AudioTrackSelector", "left 0\n right 1", false, true},
                      PassByCase{"AudioGain", "", false, false}, PassByCase{"AudioMute", "", false, false}),
    [](auto const& info) { return std::string(info.param.klass); });

}  // namespace
}  // namespace tessaline_test
