// Module class "AACWriter": reads its keys and builds the writer of audio-only HLS renditions as ADTS files.
#include <boost/make_shared.hpp>

#include "tessaline/aacwriter.hpp"
#include "tessaline/docrootlock.hpp"
#include "tessaline/fileowner.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// The playlist attributes of the rendition, each value placed as written.
std::string attributes(ModuleKeys const& keys, bool alternative) {
    auto const group_id = keys.text("group_id");
    auto const language = keys.text("language");
    auto const name = keys.text("name", "...");
    auto const is_default = keys.text("default", "NO");
    auto const autoselect = keys.text("autoselect", "NO");
    if (!alternative)
        return "CODECS=\"mp4a.40.2\"";
    std::string text = "TYPE=AUDIO,GROUP-ID=\"" + group_id + "\"";
    if (!language.empty())
        text += ",LANGUAGE=\"" + language + "\"";
    text += ",NAME=\"" + name + "\"";
    text += ",DEFAULT=" + is_default;
    text += ",AUTOSELECT=" + autoselect;
    return text;
}

}  // namespace

// Keys of "AACWriter":
//   id                   text                   the name's "#" suffix  the rendition's id
//   stream               text                   required               the name of the audio stream written
//   root                 text                   required               the folder of the rendition
//   segment_length       integer, 1 to 2147483  4                      seconds a segment lasts at least
//   alternative          tree boolean           false                  an alternative audio rendition, with the items
//                                                                      below
//   save_sequence        tree boolean           false                  keeps the segment counter in the cached
//                                                                      configuration
//   segment_count        integer, 0 or more     0                      the first segment number, with save_sequence
//   user                 text                   the process's          owner (user, or user:group) of what is written
//   group_id, language   text                   ""                     the GROUP-ID and LANGUAGE items of an
//                                                                      alternative rendition
//   name                 text                   "..."                  its NAME item
//   default, autoselect  text                   "NO"                   its DEFAULT and AUTOSELECT items, as written
// Start: takes "root" for the job, as the FileHlsSaver takes its docroot.
// Streams: takes GOP slices holding the audio stream "stream"; writes ADTS segment files and announces them, the
// slices still held as the last one when the sources end. A "stream" that the slices lack is named at WARNING, at most
// once a second, with the streams they hold; one that never came fails the job.
// Commands:
//   docroot  GET  [set=PATH]  "root"
//     answer: 200, the folder in use (before the change, when "set" is given; "root" is taken for "set"); 400 with
//       the reason when PATH cannot be written or another job holds it, 503 when too many checks wait
//     effect: with "set", the audio rendition is written below PATH from its next segment on; an M3U8Maker behind
//       keeps its playlist there, as for the FileHlsSaver's docroot
boost::shared_ptr<Filter> create_AACWriter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const id = keys.text("id", ctx.suffix);
    int const segment_length = keys.number<int>("segment_length", 4, segment_seconds<int>());
    bool const alternative = keys.typed_boolean("alternative", false);
    bool const save_sequence = keys.typed_boolean("save_sequence", false);
    int const segment_count = keys.number<int>("segment_count", 0, non_negative<int>());
    auto const owner = util::lookup_owner(keys.optional_text("user"));
    auto const stream = keys.required_text("stream");
    auto const root = keys.required_text("root");
    DocrootLock::take(root, owner.uid, owner.gid);
    auto writer = boost::make_shared<AACWriter>(id, root, owner.uid, owner.gid, stream, segment_length,
                                                save_sequence ? segment_count : 0, save_sequence, alternative);
    writer->setAttributes(attributes(keys, alternative));
    return writer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
