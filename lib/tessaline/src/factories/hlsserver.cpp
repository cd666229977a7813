// One factory for the module classes "HlsServer" and "FragmentSrv".
#include <boost/make_shared.hpp>

#include "tessaline/fragmentsrv.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   tags               block: extra media-playlist header lines      none
//   window             integer seconds, 0 or more                    60
//   outdated           integer seconds, 0 or more (0 keeps all)      120
//   grace_period       integer seconds, 0 or more                    60
//   tmpdir             text                                          "/dev/shm/"
//   ip                 text, "host:port"                             ""
//   listen             integer backlog, 1 or more; 511 at least      511
//   maxclients         integer, 1 or more                            500
//   crossdomain        text                                          ""
//   abspath            tree boolean                                  false
//   shift_ms           64-bit integer milliseconds                   0
//   use_fts, datetime_tag, scte_end_date, scte_custom, scte_milliseconds,
//   shift_scte, close_scte_start                    flags            false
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
    c.ip = keys.text("ip", c.ip);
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
