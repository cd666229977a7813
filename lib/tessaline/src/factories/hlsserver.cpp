// Module classes "HlsServer" and "FragmentSrv": reads the index, playlist and listener keys; builds the HLS server.
#include <boost/make_shared.hpp>

#include "tessaline/fragmentsrv.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "HlsServer":
//   ip                 address             ""           the own port's address, "host:port"; port 0: any free
//                                                       port, named in a WARNING
//   listen             integer, 1 or more  511          the listen backlog; 511 at least
//   maxclients         integer, 1 or more  500          open connections of the own port at most
//   window             integer, 0 or more  60           seconds a media playlist reaches back from its newest entry
//   outdated           integer, 0 or more  120          seconds after which a file that left the index is deleted; 0
//                                                       keeps all
//   grace_period       integer, 0 or more  60           seconds an entry stays fetchable beyond the window
//   tmpdir             text                "/dev/shm/"  kept; governs nothing
//   tags               block               none         extra media-playlist header lines, as keys and values
//   crossdomain        text                ""           the policy answered for "crossdomain.xml"
//   abspath            tree boolean        false        playlist URIs carry scheme and host
//   shift_ms           64-bit integer      0            milliseconds taken off segment times before they are dates
//   use_fts            flag                false        media playlists carry "#EXT-X-MEDIA-FTS:"
//   datetime_tag       flag                false        media playlists carry "#EXT-X-PROGRAM-DATE-TIME:"
//   scte_end_date      flag                false        in-cue date ranges carry END-DATE
//   close_scte_start   flag                false        in-cue date ranges carry START-DATE
//   scte_custom        flag                false        ad breaks are cue-out, cue-out-continue and cue-in lines
//                                                       instead of date ranges
//   scte_milliseconds  flag                false        ad-break dates carry milliseconds
//   shift_scte         flag                false        an in cue's DURATION is the break's measured length, not
//                                                       its planned one
// Streams: takes the announcements of written segments (and TimeSync); serves them, and passes nothing on.
// Place: after a FileHlsSaver, directly or behind modules that pass its announcements on (FragmentsMapSaver,
// HlsControl), in a branch of its own beside an M3U8Maker: an M3U8Maker passes on the playlists' announcements, not the
// segments', so an HlsServer after it serves nothing and answers every playlist 503 for as long as the job runs (after
// 10 s a WARNING of category "placement" says so). Players fetch http://IP/channel/CHANNEL.m3u8 (the master playlist),
// /channel/CHANNEL/QUALITY.m3u8 and the segments it names, on its own port ("ip"), and the same paths below
// /module/NAME/ on the monitor (see its Commands).
// Commands:
//   channel                                   GET, HEAD  none  -
//     answer: 200, text: the number of channels, then one line per channel: its name and the URL of its master
//       playlist on the own port
//     effect: none
//   channel/<channel>.m3u8                    GET, HEAD  none  -
//     answer: the master playlist of the channel; 503 before its first segment (and before the server has heard of
//       any channel); 404, text: the channels it has, for a channel it has never had
//     effect: none
//   channel/<channel>/<quality>.m3u8          GET, HEAD  none  -
//     answer: the live media playlist of one quality ("window" seconds); 503 before its first segment; 404, text:
//       the channels or the channel's qualities it has, for a channel or quality it has never had
//     effect: none
//   channel/<channel>/<quality>/<segment>     GET, HEAD  none  -
//     answer: the segment, with ranges; 503 once it has left the window; 404, text, for a channel or quality it has
//       never had
//     effect: none; the same answers as on the own port ("ip"), where the paths begin at "/channel"
boost::shared_ptr<Filter> create_HlsServer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    FragmentSrv::Config c;
    if (auto const* tags = keys.child("tags"))
        for (auto const& [key, value] : *tags)
            c.tags.emplace(key, value.data());
    c.window = keys.number<int>("window", c.window, non_negative<int>());
    c.outdated = keys.number<int>("outdated", c.outdated, non_negative<int>());
    c.grace_period = keys.number<int>("grace_period", c.grace_period, non_negative<int>());
    c.tmpdir = keys.text("tmpdir", c.tmpdir);
    // Without a colon the server refuses the value itself: it has no port to list.
    c.ip = keys.text("ip", c.ip);
    if (c.ip.find(':') != std::string::npos)
        keys.listen_address("ip");
    c.listen = keys.number<int>("listen", c.listen, positive<int>());
    c.maxclients = keys.number<int>("maxclients", c.maxclients, positive<int>());
    c.crossdomain = keys.text("crossdomain", c.crossdomain);
    c.abspath = keys.typed_boolean("abspath", c.abspath);
    c.shift_ms = keys.number<int64_t>("shift_ms", c.shift_ms);
    c.use_fts = keys.flag("use_fts", false);
    c.datetime_tag = keys.flag("datetime_tag", false);
    c.scte_end_date = keys.flag("scte_end_date", false);
    c.scte_custom = keys.flag("scte_custom", false);
    c.scte_milliseconds = keys.flag("scte_milliseconds", false);
    c.shift_scte = keys.flag("shift_scte", false);
    c.close_scte_start = keys.flag("close_scte_start", false);
    return boost::make_shared<FragmentSrv>(c);
}

}  // namespace zq::korvalis::tessaline::flowassembler
