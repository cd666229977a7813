/*
 * Builds FFmpeg inputs in memory and checks the names that a template gives their streams. The
 * namer keeps a count for each stream type, so the names depend on the order in which streams are
 * asked for; the helper asks once per stream, in index order. Where a list of programs is passed,
 * it also decides which streams get a name of their own.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/streamnamer.hpp"

namespace {

namespace tl = zq::korvalis::tessaline;

// An input made in memory: streams of the given types, ids 256, 257, ...
class FakeInput {
public:
    explicit FakeInput(std::vector<AVMediaType> const& types) : _ctx(avformat_alloc_context()) {
        for (AVMediaType t : types) {
            // The context owns the stream and numbers it by position; the ids follow from that
            // index.
            AVStream* st = avformat_new_stream(_ctx.get(), nullptr);
            st->codecpar->codec_type = t;
            st->id = 256 + st->index;
        }
    }

    AVStream* stream(int i) { return _ctx->streams[i]; }

    // Adds a program to the input and describes it. The streams are added by program id first, as
    // the list is then moved into the result; the program just made is the last one, hence the
    // count less 1.
    tl::ProgramDescriptor program(int id, std::vector<int> streams) {
        AVProgram* p = av_new_program(_ctx.get(), id);
        for (int s : streams)
            av_program_add_stream_index(_ctx.get(), id, static_cast<unsigned>(s));
        return {id, static_cast<int>(_ctx->nb_programs) - 1, p, std::move(streams), nullptr};
    }

private:
    std::unique_ptr<AVFormatContext, tl::ffmpeg::Deleter<tl::ffmpeg::free_avformatcontext>> _ctx;
};

std::vector<std::string> names(tl::StreamNamer& namer, FakeInput& in, int n,
                               std::vector<tl::ProgramDescriptor> const* programs = nullptr) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(namer.name(in.stream(i), programs));
    return out;
}

TEST(StreamNamer, DefaultTemplateCountsEachTypeApart) {
    FakeInput in({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_DATA, AVMEDIA_TYPE_SUBTITLE,
                  AVMEDIA_TYPE_VIDEO});
    tl::StreamNamer namer("{{name}}.{{type}}.{{#}}", "ch", "in");
    EXPECT_EQ(names(namer, in, 6),
              (std::vector<std::string>{"in.v.0", "in.a.0", "in.a.1", "in.d.0", "in.s.0", "in.v.1"}));
}

TEST(StreamNamer, PlaceholdersOfChannelStreamAndMetadata) {
    FakeInput in({AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO});
    av_dict_set(&in.stream(0)->metadata, "LANGUAGE", "eng", 0);
    // {{#}} used twice in a template gives the same number twice, so the count moves on once per
    // name. Metadata is found whatever the case of its key, and a missing entry leaves nothing:
    // "a_". Without programs their placeholders stay as they are.
    struct Case {
        std::string tmpl;
        std::string first;
        std::string second;
    };
    for (auto const& c : std::vector<Case>{
             {"{{channel}}", "udp://h:1", "udp://h:1"},
             {"{{stream_id}}-{{#}}-{{#}}", "256-0-0", "257-1-1"},
             {"a_{{stream.language}}", "a_eng", "a_"},
             {"{{program_id}}.{{program.name}}", "{{program_id}}.{{program.name}}", "{{program_id}}.{{program.name}}"},
             {"{{name}}{{type}}", "ma", "ma"},
         }) {
        tl::StreamNamer namer(c.tmpl, "udp://h:1", "m");
        EXPECT_EQ(names(namer, in, 2), (std::vector<std::string>{c.first, c.second})) << c.tmpl;
    }
}

TEST(StreamNamer, InsertedTextIsExpandedOnlyByLaterSteps) {
    FakeInput in({AVMEDIA_TYPE_VIDEO});
    // The channel goes in first and gives "{{name}}|{{name}}". The name step then turns both into
    // "{{channel}}", which stays, as the channel step is already past.
    tl::StreamNamer namer("{{channel}}|{{name}}", "{{name}}", "{{channel}}");
    EXPECT_EQ(names(namer, in, 1), (std::vector<std::string>{"{{channel}}|{{channel}}"}));
}

TEST(StreamNamer, StreamsOutsideTheAcceptedProgramsAreNotUsed) {
    FakeInput in({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO});
    // Stream 2 is in no program of the list, so it is called "not_used" instead of being v1.
    std::vector<tl::ProgramDescriptor> programs{in.program(7, {0, 1})};
    av_dict_set(&programs[0].program->metadata, "service_name", "News", 0);
    tl::StreamNamer namer("{{program_id}}.{{program.SERVICE_NAME}}.{{type}}{{#}}", "ch", "m");
    EXPECT_EQ(names(namer, in, 3, &programs), (std::vector<std::string>{"7.News.v0", "7.News.a0", "not_used"}));
}

}  // namespace
