// FFmpeg's codec and filter lists, build configuration and stream dump, as the programs print them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "tessaline/ffmpeg.hpp"

extern "C" {
#include <libavfilter/avfilter.h>
}

namespace zq::korvalis::tessaline::ffmpeg {

namespace {

// Prints FFmpeg's codecs, filters, build configuration and the streams of an input as plain text.
// The codec list is collected and sorted before it is printed, while filters are printed in the
// order FFmpeg iterates them. Both lists show media types through the same letter mapping, with
// '?' for a type that has no letter.
char media_type_char(AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_VIDEO:
            return 'V';
        case AVMEDIA_TYPE_AUDIO:
            return 'A';
        case AVMEDIA_TYPE_DATA:
            return 'D';
        case AVMEDIA_TYPE_SUBTITLE:
            return 'S';
        case AVMEDIA_TYPE_ATTACHMENT:
            return 'T';
        default:
            return '?';
    }
}

// Running out of memory ends the process with status 1 rather than reaching the caller.
std::vector<AVCodecDescriptor const*> sorted_codec_descriptors() {
    std::vector<AVCodecDescriptor const*> descs;
    try {
        // Passing null asks for the first descriptor, and a null result ends the list.
        for (AVCodecDescriptor const* d = nullptr; (d = avcodec_descriptor_next(d));)
            descs.push_back(d);
    } catch (std::bad_alloc const&) {
        av_log(nullptr, AV_LOG_ERROR, "Out of memory\n");
        std::exit(1);
    }
    // The elements are themselves pointers, so the comparison function receives pointers to
    // pointers.
    std::qsort(descs.data(), descs.size(), sizeof(descs[0]), compare_codec_desc);
    return descs;
}

// The decoders or encoders of a codec id, listed when one is named unlike the descriptor.
void print_codecs_for_id(AVCodecDescriptor const* desc, bool encoders) {
    auto matches = [&](AVCodec const* c) { return encoders ? av_codec_is_encoder(c) : av_codec_is_decoder(c); };
    std::vector<char const*> names;
    bool other_name = false;
    // FFmpeg keeps its place in this cursor. It must start as null and be handed back unchanged,
    // or the walk would restart or go astray.
    void* iter = nullptr;
    while (AVCodec const* c = next_codec_for_id(desc->id, &iter)) {
        if (!matches(c))
            continue;
        names.push_back(c->name);
        // If the descriptor "h264" has just a decoder "h264", nothing is listed; with "h264_cuvid"
        // as well, both names are printed.
        other_name = other_name || std::strcmp(c->name, desc->name) != 0;
    }
    if (!other_name)
        return;
    std::printf(" (%s: ", encoders ? "encoders" : "decoders");
    for (char const* name : names)
        std::printf("%s ", name);
    std::printf(")");
}

// Appends one media letter per pad, so a filter with one video input and one video output reads
// "V->V". The limit of 60 characters applies to the whole text: when the outputs are added, the
// input letters and the arrow already count.
void print_pad_letters(AVFilter const* f, bool output, std::string& descr) {
    unsigned count = avfilter_filter_pad_count(f, output);
    AVFilterPad const* pads = output ? f->outputs : f->inputs;
    unsigned j = 0;
    for (; j < count && descr.size() < 60; ++j)
        descr.push_back(media_type_char(avfilter_pad_get_type(pads, static_cast<int>(j))));
    // With no letter written, 'N' says the pads are decided at run time and '|' that this side has
    // none.
    if (j == 0) {
        int dynamic = output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS;
        descr.push_back(f->flags & dynamic ? 'N' : '|');
    }
}

}  // namespace

// Orders by media type first and by name within a type, as qsort expects: negative, zero or
// positive.
int compare_codec_desc(void const* a, void const* b) {
    auto const* da = *static_cast<AVCodecDescriptor const* const*>(a);
    auto const* db = *static_cast<AVCodecDescriptor const* const*>(b);
    if (da->type != db->type)
        return da->type < db->type ? -1 : 1;
    return std::strcmp(da->name, db->name);
}

int show_codecs() {
    std::printf(
        "Codecs:\n"
        " D..... = Decoding supported\n"
        " .E.... = Encoding supported\n"
        " ..V... = Video codec\n"
        " ..A... = Audio codec\n"
        " ..S... = Subtitle codec\n"
        " ...I.. = Intra frame-only codec\n"
        " ....L. = Lossy compression\n"
        " .....S = Lossless compression\n"
        " -------\n");
    for (AVCodecDescriptor const* desc : sorted_codec_descriptors()) {
        if (std::strstr(desc->name, "_deprecated"))
            continue;
        // A codec id counts as supported when FFmpeg finds at least one decoder or encoder for it;
        // the last three columns come from the descriptor alone.
        std::printf(" %c%c%c%c%c%c", avcodec_find_decoder(desc->id) ? 'D' : '.',
                    avcodec_find_encoder(desc->id) ? 'E' : '.', media_type_char(desc->type),
                    desc->props & AV_CODEC_PROP_INTRA_ONLY ? 'I' : '.', desc->props & AV_CODEC_PROP_LOSSY ? 'L' : '.',
                    desc->props & AV_CODEC_PROP_LOSSLESS ? 'S' : '.');
        // The long name may be null, which must not reach a %s.
        std::printf(" %-20s %s", desc->name, desc->long_name ? desc->long_name : "");
        print_codecs_for_id(desc, false);
        print_codecs_for_id(desc, true);
        std::printf("\n");
    }
    return 0;
}

int show_filters() {
    std::printf(
        "Filters:\n"
        "  T.. = Timeline support\n"
        "  .S. = Slice threading\n"
        "  ..C = Command support\n"
        "  A = Audio input/output\n"
        "  V = Video input/output\n"
        "  N = Dynamic number and/or type of input/output\n"
        "  | = Source or sink filter\n");
    // The cursor starts as null for the first filter and is advanced by each call.
    void* iter = nullptr;
    while (AVFilter const* f = av_filter_iterate(&iter)) {
        std::string descr;
        print_pad_letters(f, false, descr);
        descr += "->";
        print_pad_letters(f, true, descr);
        std::printf(" %c%c%c %-17s %-10s %s\n", f->flags & AVFILTER_FLAG_SUPPORT_TIMELINE ? 'T' : '.',
                    f->flags & AVFILTER_FLAG_SLICE_THREADS ? 'S' : '.', f->process_command ? 'C' : '.', f->name,
                    descr.c_str(), f->description ? f->description : "");
    }
    return 0;
}

void show_buildconf() {
    std::cout << "ffmpeg " << version << "\n  configuration: " << avcodec_configuration() << std::endl;
    // std::endl has flushed by now, so a failed write, such as to a full disk, shows in the stream
    // state and is thrown.
    if (!std::cout)
        throw std::ios_base::failure("writing the build configuration");
}

// The input is argv[0], so the caller passes the arguments with the program name and options
// already skipped.
void dump_stream_info(int, char** argv) {
    avformat_network_init();
    AVFormatContext* ctx = nullptr;
    // On failure FFmpeg leaves ctx null, so that branch has nothing to close.
    if (avformat_open_input(&ctx, argv[0], nullptr, nullptr) < 0) {
        std::fprintf(stderr, "Could not open input file '%s'", argv[0]);
    } else {
        if (avformat_find_stream_info(ctx, nullptr) < 0)
            std::fprintf(stderr, "Failed to retrieve input stream information");
        else
            av_dump_format(ctx, 0, argv[0], 0);
        // Closes the input whether or not its stream information could be read.
        avformat_close_input(&ctx);
    }
    avformat_network_deinit();
}

}  // namespace zq::korvalis::tessaline::ffmpeg
