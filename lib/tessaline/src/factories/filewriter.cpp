// Module class "FileWriter": reads the path or descriptor and builds the raw-byte file sink.
#include <boost/make_shared.hpp>

#include "tessaline/filewriter.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FileWriter":
//   filename  text                none  the file written
//   fd        integer, 0 or more  1     the descriptor written without filename (1: standard output)
// Streams: takes blocks of bytes (a PbWriter's media dump, a SocketReader's bytes); a sink.
boost::shared_ptr<Filter> create_FileWriter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int const fd = keys.number<int>("fd", 1, non_negative<int>());
    if (auto filename = keys.optional_text("filename"))
        return boost::make_shared<FileWriter>(*filename);
    return boost::make_shared<FileWriter>(fd);
}

}  // namespace zq::korvalis::tessaline::flowassembler
