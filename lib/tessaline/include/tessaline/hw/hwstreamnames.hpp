// The "input" and "output" keys every hardware video module takes.
#pragma once

#include <boost/shared_ptr.hpp>

#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// The keys every hardware video module takes: "input", the stream it works on (the first
// video stream when absent), and "output", the name of what it makes (the module's).
template <class F>
boost::shared_ptr<F> with_stream_names(ModuleKeys const& keys, boost::shared_ptr<F> filter) {
    if (auto input = keys.optional_text("input"))
        filter->set_input_stream_name(*input);
    if (auto output = keys.optional_text("output"))
        filter->set_output_stream_name(*output);
    return filter;
}

}  // namespace zq::korvalis::tessaline::flowassembler
