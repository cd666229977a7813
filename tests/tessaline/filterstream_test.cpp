/*
 * Feeds messages through two filters and compares the messages that come out, in order, with those
 * expected. FilterStream keeps the messages of one named stream and those tied to no stream at
 * all; its factory takes that name from the parameters or the suffix, which the test reads back
 * from what the built filter lets through. MonoChecker passes everything on. Output is awaited by
 * count before it is compared.
 */
#include <boost/property_tree/info_parser.hpp>

#include "filter_harness.hpp"
#include "tessaline/filterstream.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/monochecker.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

// A stream-bound message that carries no stream.
class Orphan : public tl::Message<Orphan, tl::MessageBase>, public cmd::FromStream {
public:
    // With no stream there is no name to compare, and the table expects such a message to be
    // dropped.
    boost::intrusive_ptr<cmd::StreamInfo const> stream() const override { return nullptr; }
};

// Offers the filter four streams, among them one called "class" and one without a name, and
// returns the name of the one it keeps. A module key mistaken for a stream name would therefore
// show in the result.
std::string stream_name_of(std::string const& params, std::string const& suffix) {
    boost::property_tree::ptree pt;
    std::istringstream in(params);
    boost::property_tree::read_info(in, pt);
    fa::FactoryContext ctx{nullptr, &pt, suffix};
    auto f = fa::create_FilterStream(ctx);
    auto c = make_channel();
    // The factory's choice shows in what it keeps.
    Emitted out;
    out.connect_to(*f);
    for (auto const* name : {"video", "audio", "class", ""})
        f->process(make_video(c, name));
    // Stop passes whatever name is kept, so two messages, the kept stream and this one, mean that
    // the filter has seen all the streams.
    f->process(new cmd::Stop(c));
    out.wait_for(2);
    for (auto const& m : out.messages())
        if (auto const* s = dynamic_cast<cmd::StreamInfo const*>(m.get()))
            return s->name();
    return "<none>";
}

}  // namespace

TEST(FilterStream, KeepsOneStreamByName) {
    // Streams are matched by name, not by object: "again" is a second description called "video",
    // and both it and its packet pass.
    FilterHarness<tl::FilterStream> h("video");
    auto c = make_channel();
    auto video = make_video(c, "video");
    auto again = make_video(c, "video");
    auto audio = make_audio(c, "audio");
    struct Case {
        MessagePtr msg;
        bool passes;
    } const cases[] = {
        {make_packet(video, 1), true},  // before any description of its stream
        {video, true},
        {audio, false},
        {make_packet(audio, 2), false},
        {again, true},
        {make_packet(again, 3), true},
        {new cmd::DtmfCue(audio, 4, true, "1"), false},
        {new cmd::DtmfCue(video, 5, true, "1"), true},
        {new cmd::EndOfStream(audio.get()), false},
        {new cmd::EndOfStream(video.get()), true},
        {c, true},
        {new cmd::Stop(c), true},
        {new cmd::TimeSync(c, 1, 2, std::nullopt), true},
        {new Orphan, false},
        {new cmd::StopAll, true},
    };
    std::vector<MessagePtr> expected;
    for (auto const& tc : cases) {
        h.feed(tc.msg);
        if (tc.passes)
            expected.push_back(tc.msg);
    }
    // The last message fed is one that passes, so anything wrongly let through earlier shifts the
    // list and fails the comparison.
    ASSERT_TRUE(h.emitted.wait_for(expected.size()));
    EXPECT_EQ(h.emitted.messages(), expected);
}

// The keys every module takes ("class", "queue_bytes") name no stream, wherever they
// stand; a name with dots is one key.
TEST(FilterStream, FactoryTakesTheFirstOwnKeyOrTheSuffix) {
    struct Case {
        char const* params;
        char const* suffix;
        char const* kept;
    };
    // With neither a key nor a suffix the name is empty, and the stream without a name is kept.
    Case const cases[] = {
        {"", "video", "video"},
        {"audio\nclass FilterStream", "video", "audio"},
        {"class FilterStream\naudio", "video", "audio"},
        {"class FilterStream\nqueue_bytes 100000\naudio\nvideo", "", "audio"},
        {"class FilterStream", "video", "video"},
        {"", "", ""},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(stream_name_of(tc.params, tc.suffix), tc.kept) << tc.params;
}

TEST(MonoChecker, PassesEverythingInOrder) {
    FilterHarness<tl::MonoChecker> h;
    auto c = make_channel();
    auto v = make_video(c);
    std::vector<MessagePtr> sent{c, v, make_packet(v, 1), make_packet(v, 2), new cmd::Stop(c), new cmd::StartAll};
    for (auto const& m : sent)
        h.feed(m);
    ASSERT_TRUE(h.emitted.wait_for(sent.size()));
    EXPECT_EQ(h.emitted.messages(), sent);
}
