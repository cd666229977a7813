// Module class "M3U8Maker": reads the playlist keys and builds the writer of live HLS playlists.
#include <boost/make_shared.hpp>

#include "tessaline/m3u8maker.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "M3U8Maker":
//   window_ms        integer, 0 or more  30000  milliseconds of segments a media playlist lists (0 keeps the
//                                               last segment only; a file job keeps every segment with a window
//                                               as long as the file, at most 2147483647)
//   delete_segments  flag                false  deletes segment files a minute after they left the window
//   datetime_tag     flag                false  writes a program date-time line before every segment
// Streams: takes the announcements of written segments; writes the playlists; passes on, in place of the segments'
// announcements, those of the playlists it wrote (M3U8Written). In a job fed by a live source at most one segment
// leaves a window for each segment added: EXT-X-MEDIA-SEQUENCE grows by one a segment.
// Place: after a FileHlsSaver. It ends the line of the segments' announcements: an HlsServer, HlsTable or DropCache
// goes in a branch of its own beside it, not after it.
boost::shared_ptr<Filter> create_M3U8Maker(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int const window_ms = keys.number<int>("window_ms", 30000, non_negative<int>());
    bool const delete_segments = keys.flag("delete_segments", false);
    bool const datetime_tag = keys.flag("datetime_tag", false);
    return boost::make_shared<M3U8Maker>(window_ms, delete_segments, datetime_tag);
}

}  // namespace zq::korvalis::tessaline::flowassembler
