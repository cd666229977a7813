// Module class "FileWriter": reads the path or descriptor and builds the raw-byte file sink.
#include <boost/make_shared.hpp>

#include "tessaline/factoryoptions.hpp"
#include "tessaline/filewriter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys:
//   filename          text                                                   none
//   fd                descriptor, without filename                           1 (standard output)
//   stall_timeout_ms  milliseconds without a byte taken that stall it,       5000
//                     1 to 20000; blocks are discarded while it stalls
boost::shared_ptr<Filter> create_FileWriter(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    int const fd = keys.number<int>("fd", 1, non_negative<int>());
    auto const filename = keys.optional_text("filename");
    auto writer = filename ? boost::make_shared<FileWriter>(*filename) : boost::make_shared<FileWriter>(fd);
    apply_stall_timeout(keys, *writer);
    return writer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
