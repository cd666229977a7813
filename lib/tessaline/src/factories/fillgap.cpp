// Module class "FillGap": reads its keys and builds the filter that keeps decoded streams continuous.
#include "tessaline/fillgap.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Keys of "FillGap":
//   png_uri               text     none  still picture that fills silent video
//   timeout               int, ms  1000  silence after which a stream is filled
//   allow_backward_shift  int, ms  0     a jump back at least this long restarts the stream
//   allow_forward_shift   int, ms  0     a jump ahead at least this long is not filled
boost::shared_ptr<Filter> create_FillGap(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    return boost::make_shared<FillGap>(keys.text("png_uri"), keys.number<int>("timeout", 1000, positive<int>()),
                                       keys.number<int>("allow_backward_shift", 0, non_negative<int>()),
                                       keys.number<int>("allow_forward_shift", 0, non_negative<int>()));
}

}  // namespace zq::korvalis::tessaline::flowassembler
