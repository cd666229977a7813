// Module class "FileWriter": reads the path or descriptor and builds the raw-byte file sink.
#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/filewriter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FileWriter":
//   filename          text                 none  the file written
//   fd                integer, 0 or more   1     the descriptor written without filename (1: standard output)
//   stall_timeout_ms  integer, 1 to 20000  5000  milliseconds without a byte taken that stall it; blocks are discarded
//                                                while it stalls
// Streams: takes blocks of bytes (a PbWriter's media dump, a SocketReader's bytes); a sink.
boost::shared_ptr<Filter> create_FileWriter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int const fd = keys.number<int>("fd", 1, non_negative<int>());
    auto const filename = keys.optional_text("filename");
    auto writer = filename ? boost::make_shared<FileWriter>(*filename) : boost::make_shared<FileWriter>(fd);
    apply_stall_timeout(keys, *writer);
    return writer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
