// Module class "FileDemuxer": reads its keys and builds the file player.
#include <boost/make_shared.hpp>

#include "tessaline/filedemuxer.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   uri           text                          ""
//   stream_loop   integer, plays (-1 endless)   -1
//   realtime      flag                          true
//   shift_ts      flag                          false
//   channel_name  text                          ""
//   ts_offset     64-bit integer                0
//   wrap_ts       flag                          false
//   streams       block of stream-name keys     every stream
boost::shared_ptr<Filter> create_FileDemuxer(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<FileDemuxer>(keys.text("uri"), keys.number<int32_t>("stream_loop", -1),
                                           keys.boolean_flag("realtime", true), keys.boolean_flag("shift_ts", false),
                                           keys.text("channel_name"), keys.number<int64_t>("ts_offset", 0),
                                           keys.boolean_flag("wrap_ts", false), keys.names_in("streams"));
}

}  // namespace zq::korvalis::tessaline::flowassembler
