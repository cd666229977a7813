// Module class "FileReader": reads the file name and builds the raw-byte file source.
#include <boost/make_shared.hpp>

#include "tessaline/filereader.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FileReader":
//   filename  text  standard input  the file or FIFO read
// Streams: makes blocks of raw bytes and no stream, for a PbReader (a media dump) or a FileWriter.
boost::shared_ptr<Filter> create_FileReader(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    if (auto filename = keys.optional_text("filename"))
        return boost::make_shared<FileReader>(*filename);
    return boost::make_shared<FileReader>(0);
}

}  // namespace zq::korvalis::tessaline::flowassembler
