// Module class "HlsTable": reads the host name and address and builds the recorder of stored segments in PostgreSQL.
#include <boost/make_shared.hpp>

#include "tessaline/hlstable.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "HlsTable":
//   host_name     text     ""     the host name recorded with every segment
//   host_address  text     ""     the host address recorded with every segment
//   backlog       integer  10000  rows kept while the database cannot be reached, written in order when it answers
//                                 again; past it the oldest is let go, told, and fails the job at its end
// Needs the configuration's "database" section.
//
// Streams: takes the announcements of written segments and passes nothing on: a sink.
// Place: after a FileHlsSaver, directly or behind FragmentsMapSaver or HlsControl, in a branch of its own beside an
// M3U8Maker (which passes no segment on). The table, the function it calls and a schema are in docs/protocols.md, "The
// segment table".
boost::shared_ptr<Filter> create_HlsTable(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<HlsTable>(keys.text("host_name"), keys.text("host_address"),
                                        keys.number<uint32_t>("backlog", 10000, positive<uint32_t>()));
}

}  // namespace zq::korvalis::tessaline::flowassembler
