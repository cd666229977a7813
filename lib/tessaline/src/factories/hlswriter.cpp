// Module class "HlsWriter": reads the qualities, segment length and muxer keys and builds the HLS segment cutter.
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/hlswriter.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// "NAME", "AUDIO" and "SUBTITLES" items for every key present, values as written.
std::string master_attributes(ModuleKeys const& keys) {
    std::string text;
    char const* sep = "";
    for (auto [key, word] : {std::pair{"name", "NAME"}, {"audio_group_id", "AUDIO"}, {"subtitles", "SUBTITLES"}})
        if (auto value = keys.optional_text(key)) {
            text += std::string(sep) + word + "=\"" + *value + "\"";
            sep = ",";
        }
    return text;
}

// Encryption needs a key URI and a key that is configured or fetched: there is no
// default key.
void set_encryption(HlsWriter& writer, ModuleKeys const& keys) {
    auto const uri = keys.optional_text("drmuri");
    if (uri)
        writer.setUri(*uri);
    if (auto iv = keys.optional_text("iv"))
        writer.setIV(*iv);
    auto const key = keys.optional_text("drmkey");
    if (key)
        writer.setDrmKey(*key);
    auto const drm = keys.optional_boolean("drm");
    auto const rotate = keys.optional_boolean("rotate");
    if (drm.value_or(false) && (!uri || uri->empty()))
        throw BadKey("key \"drm\" needs a \"drmuri\"");
    if (drm.value_or(false) && !key && !rotate.value_or(false))
        throw BadKey("key \"drm\" needs a \"drmkey\" or \"rotate\"");
    // Rotation fetches its keys from the key URI.
    if (rotate.value_or(false) && (!uri || uri->empty()))
        throw BadKey("key \"rotate\" needs a \"drmuri\"");
    if (drm)
        writer.setDRM(*drm);
    if (rotate)
        writer.setRotate(*rotate);
}

HlsWriter::QualityDescription& read_quality(ModuleKeys const& q, std::vector<HlsWriter::QualityDescription>& out) {
    auto& quality = out.emplace_back(q.required_text("id"), q.text("video"), q.text("audio"), q.text("sub"),
                                     q.text("data"), q.text("muxrate"));
    if (quality._video.empty() && quality._audio.empty())
        throw std::runtime_error("Video or audio must be set for quality " + quality._id);
    if (auto const* options = q.child("options"); options && !quality._sub.empty())
        for (auto const& [option, value] : *options)
            quality.setSubOption(option, value.data());
    return quality;
}

}  // namespace

// Keys of "HlsWriter":
//   segment_length                   number, to 2147483     4                seconds a segment lasts at least; it
//                                                                            ends at the next slice boundary
//   quality                          repeated block         none             one output quality each:
//   quality.id                       text                   required         the quality's id, the name of its chunk
//                                                                            in each segment
//   quality.video, quality.audio     text                   ""               the names of the streams it carries; one
//                                                                            of them is needed
//   quality.sub, quality.data        text                   ""               the subtitle stream and the SCTE-35 data
//                                                                            stream it carries
//   quality.muxrate                  text                   ""               the MPEG-TS mux rate
//   quality.options                  block                  none             metadata of its subtitle stream, read
//                                                                            when "sub" is set
//   tsbase                           text                   "/tmp/tsbase/"   a file holding the base time in seconds,
//                                                                            taken off every timestamp
//   miss_allowed                     integer, 0 or more     0                slices lacking a quality's stream before
//                                                                            the process ends; 0: never
//   save_sequence                    boolean words          false            keeps the segment counter in the cached
//                                                                            configuration
//   segment_count                    integer, 0 or more     0                the first segment number, with
//                                                                            save_sequence
//   buffer_gops                      flag of boolean words  false            holds half a segment of slices ahead, to
//                                                                            cut at cues
//   service_name                     text                   "Flowassembler"  the MPEG-TS service name
//   service_provider                 text                   "Tessaline"      the MPEG-TS service provider
//   options                          block                  none             options of every quality's MPEG-TS muxer
//   drm                              boolean words          false            encrypts every segment with AES-128-CBC;
//                                                                            needs drmuri, and drmkey or rotate
//   rotate                           boolean words          false            fetches rotating keys from the key
//                                                                            server at drmuri
//   drmuri                           text                   none             the key URI of encrypted segments
//   iv                               text                   none             the initialisation vector
//   drmkey                           text                   none             a fixed key, in hexadecimal
//   name, audio_group_id, subtitles  text                   none             the NAME, AUDIO and SUBTITLES items of
//                                                                            the master playlist
// Streams: takes the GOP slices of one channel, with the streams its qualities name; the packets of a quality's data
// stream come in the slices or beside them, and each segment carries those that fall in it, their splice times moved
// with the PES times. Makes one HLS bundle per segment. A stream a quality names that the slices lack (a subtitle or
// data stream: one never described) is named at WARNING, at most once a second, with the streams they hold; a segment
// cut without a quality's video or audio fails the job at its end. A segment's name is the time of its first slice, or,
// in a job fed by a live source, kept on the wall clock: a name that starts anew there marks its segment as a
// discontinuity.
// Place: after a SyncGop (or a RemoveOverflow behind one). Its bundles go to a FileHlsSaver (the files, then the
// playlists and the servers behind it), directly or through an AesHls, and to an MpegTsServer in a branch of its own
// beside them, before any encryption (a server behind "drm" or an AesHls is refused at the start).
boost::shared_ptr<Filter> create_HlsWriter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    double const segment_length = keys.number<double>("segment_length", 4.0, segment_seconds<double>());

    std::vector<HlsWriter::QualityDescription> qualities;
    bool has_subtitle = false;
    for (auto const& q : keys.children("quality"))
        has_subtitle |= !read_quality(q, qualities)._sub.empty();

    auto const tsbase = keys.text("tsbase", "/tmp/tsbase/");
    int const miss_allowed = keys.number<int>("miss_allowed", 0, non_negative<int>());
    bool const save_sequence = keys.boolean("save_sequence", false);
    int const segment_count = keys.number<int>("segment_count", 0, non_negative<int>());
    bool const buffer_gop = keys.boolean_flag("buffer_gops", false);
    auto const service_name = keys.text("service_name", "Flowassembler");
    auto const service_provider = keys.text("service_provider", "Tessaline");

    auto writer = boost::make_shared<HlsWriter>(segment_length, save_sequence ? segment_count : 0, qualities,
                                                std::make_unique<FileTsBaseProvider>(tsbase), service_name,
                                                service_provider, miss_allowed, save_sequence, buffer_gop);
    if (auto const* options = keys.child("options"))
        for (auto const& [key, value] : *options)
            writer->setOption(key, value.data());
    if (has_subtitle)
        writer->setHasSubtitle(true);
    set_encryption(*writer, keys);
    writer->setAttributes(master_attributes(keys));
    return writer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
