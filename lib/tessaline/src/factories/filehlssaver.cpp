// Module class "FileHlsSaver": reads the roots and owner and builds the saver of HLS segments as MPEG-TS files.
#include <boost/make_shared.hpp>

#include "tessaline/docrootlock.hpp"
#include "tessaline/filehlssaver.hpp"
#include "tessaline/fileowner.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FileHlsSaver":
//   docroot    text            required       the folder of the segments
//   fragmap    text            docroot        the folder of fragments.map
//   user       text            the process's  owner (user, or user:group) of what is written
//   nocache    present or not  absent         syncs each segment file and drops it from the page cache
//   localtime  present or not  absent         segment times are the wall clock at writing instead of the segment's
//                                             own
// Start: takes "docroot" and "fragmap" for the job (DocrootLock): a job started on a root another job holds is
// refused, naming that job's pid.
// Streams: takes HLS bundles; writes each quality's chunk as a file and passes on, in place of the bundles, the
// announcement of each written segment (SegmentWritten).
// Place: after the HlsWriter (or an AesHls). The modules that take the segments' announcements (M3U8Maker, HlsServer,
// HlsTable, FragmentsMapSaver, HlsControl, DropCache) follow it; one that takes the bundles (MpegTsServer) stands
// beside it, in another branch behind the writer.
// Commands:
//   docroot  GET  [set=PATH]  "docroot"
//     answer: 200, the folder in use (the one before the change, when "set" is given; "root" is taken for "set");
//       400 with the reason when PATH cannot be written or another job holds it, 503 when too many checks wait
//     effect: with "set", segments are written below PATH from the next segment on, once PATH is made and a file
//       written and removed in it; an M3U8Maker behind then keeps the moved qualities' playlists and a master of
//       its own below PATH (naming only the rendition groups it holds there), and ends their playlists in the old
//       root
//   fragmap  GET  [set=PATH]  "fragmap"
//     answer: 200, the fragments map's folder in use (the one before the change, when "set" is given); 400 with
//       the reason when PATH cannot be written or another job holds it, 503 when too many checks wait
//     effect: with "set", the fragments map is written below PATH
boost::shared_ptr<Filter> create_FileHlsSaver(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const root = keys.required_text("docroot");
    auto const fragmap = keys.text("fragmap", root);
    auto const owner = util::lookup_owner(keys.optional_text("user"));
    DocrootLock::take(root, owner.uid, owner.gid);
    DocrootLock::take(fragmap, owner.uid, owner.gid);
    bool const no_cache = keys.has("nocache");
    bool const localtime = keys.has("localtime");
    return boost::make_shared<FileHlsSaver>(root, fragmap, owner.uid, owner.gid, localtime, no_cache);
}

}  // namespace zq::korvalis::tessaline::flowassembler
