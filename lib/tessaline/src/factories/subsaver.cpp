// Module class "HlsSubSaver": reads the segmenting keys and builds the writer of WebVTT renditions.
#include <boost/make_shared.hpp>

#include "tessaline/docrootlock.hpp"
#include "tessaline/fileowner.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/subsaver.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// One "quality" block.
HlsSubSaver::RenditionDescription read_rendition(ModuleKeys const& q) {
    auto stream = q.required_text("stream");
    auto id = q.required_text("id");
    auto name = q.text("name", id);
    bool const def = q.boolean("default", false);
    bool const autoselect = q.boolean("autoselect", false);
    return {std::move(stream),         std::move(id), std::move(name), q.text("language"), def, def || autoselect,
            q.boolean("forced", false)};
}

}  // namespace

// Keys of "HlsSubSaver":
//   docroot           text                   ""             the folder of the renditions
//   segment_length    number, to 2147483     4              seconds a segment lasts at least
//   dont_overlap      tree boolean           false          a subtitle ends no later than the next one starts, and
//                                                           one still running at a segment's end is cut there and
//                                                           written again into the next
//   cut_subs          flag of boolean words  false          cuts segments at out cues and leaves out the subtitles
//                                                           inside breaks
//   save_sequence     tree boolean           false          keeps the segment counter in the cached configuration
//   segment_count     integer, 0 or more     0              the first segment number, with save_sequence
//   buffer_gops       flag of boolean words  false          holds slices ahead, as the HlsWriter does
//   user              text                   the process's  owner (user, or user:group) of what is written
//   quality           repeated block         none           one WebVTT rendition each:
//   quality.stream    text                   required       the name of the subtitle stream written
//   quality.id        text                   required       the rendition's folder and id
//   quality.name      text                   the id         its NAME item
//   quality.language  text                   ""             its LANGUAGE item
//   quality.default, quality.autoselect, quality.forced  boolean words  false  its DEFAULT, AUTOSELECT and FORCED
//                                                           items
// Start: takes "docroot", when given, for the job, as the FileHlsSaver takes its own.
// Streams: takes GOP slices holding the WebVTT streams its qualities name; writes segment files and announces them, the
// segment in progress as the last one when the sources end. A quality's stream not yet described is named at WARNING,
// at most once a second, with the streams that came; one that never came, or came in another format, fails the job.
// Commands:
//   docroot  GET  [set=PATH]  "docroot"
//     answer: 200, the folder in use (before the change, when "set" is given; "root" is taken for "set"); 400 with
//       the reason when PATH cannot be written or another job holds it, 503 when too many checks wait
//     effect: with "set", the subtitle segments are written below PATH from the next segment on; an M3U8Maker behind
//       keeps their playlists there, as for the FileHlsSaver's docroot
boost::shared_ptr<Filter> create_HlsSubSaver(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const docroot = keys.text("docroot");
    double const segment_length = keys.number<double>("segment_length", 4.0, segment_seconds<double>());
    bool const dont_overlap = keys.typed_boolean("dont_overlap", false);
    bool const cut_subs = keys.boolean_flag("cut_subs", false);
    bool const save_sequence = keys.typed_boolean("save_sequence", false);
    int const segment_count = keys.number<int>("segment_count", 0, non_negative<int>());
    bool const buffer_gops = keys.boolean_flag("buffer_gops", false);
    auto const user = keys.text("user");
    auto const owner = util::lookup_owner(user.empty() ? std::nullopt : std::optional<std::string>(user));
    DocrootLock::take(docroot, owner.uid, owner.gid);
    std::vector<HlsSubSaver::RenditionDescription> renditions;
    for (auto const& quality : keys.children("quality"))
        renditions.push_back(read_rendition(quality));
    return boost::make_shared<HlsSubSaver>(docroot, owner.uid, owner.gid, save_sequence ? segment_count : 0,
                                           save_sequence, segment_length, dont_overlap, renditions, cut_subs,
                                           buffer_gops);
}

}  // namespace zq::korvalis::tessaline::flowassembler
