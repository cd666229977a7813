// Module classes "CudaOverlay" and "CudaThumbnail": names a configuration may carry but
// that this engine has no filter for. Both factories refuse the module, so the job stops
// with a clear reason instead of running without it.
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/flowassembler.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

[[noreturn]] void no_cuda(char const* klass) {
    throw ConfigError(std::string("Unknown module class: ") + klass + " (CUDA filters are not part of this engine)");
}

}  // namespace

// Keys of "CudaOverlay": none.
// Refused: CUDA filters are not part of this engine; a job that names the class does not start.
//
// Streams: none.
boost::shared_ptr<Filter> create_CudaOverlay(FactoryContext const&) {
    no_cuda("CudaOverlay");
}

// Keys of "CudaThumbnail": none.
// Refused, as CudaOverlay.
//
// Streams: none.
boost::shared_ptr<Filter> create_CudaThumbnail(FactoryContext const&) {
    no_cuda("CudaThumbnail");
}

}  // namespace zq::korvalis::tessaline::flowassembler
