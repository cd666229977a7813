// Module class "HlsKeyFeed": reads the key server and period and builds the AES-128 key source.
#include <boost/make_shared.hpp>

#include "tessaline/hlskeyfeed.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "HlsKeyFeed":
//   keyserver    text            required  the key server's address
//   resource_id  text            required  the resource the keys are asked for
//   type         text            "VOD"     the request's type
//   realtime     present or not  absent    asks for the key of the wall clock's second instead of the seconds since
//                                          the start
// Streams: makes no stream: the current AES-128 key, fetched periodically, for an AesHls.
boost::shared_ptr<Filter> create_HlsKeyFeed(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    bool const realtime = keys.has("realtime");
    auto const type = keys.text("type", "VOD");
    auto const resource_id = keys.required_text("resource_id");
    auto const keyserver = keys.required_text("keyserver");
    return boost::make_shared<HlsKeySimple>(keyserver, resource_id, type, realtime);
}

}  // namespace zq::korvalis::tessaline::flowassembler
