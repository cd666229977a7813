#include <stdexcept>

#include <gtest/gtest.h>

#include "tessaline/flowassembler.hpp"

namespace {

namespace fa = zq::korvalis::tessaline::flowassembler;

// The classes are known names, but a job naming them is refused with the reason.
TEST(CudaClasses, AreRefusedWithAClearReason) {
    fa::ptree params;
    params.put("anything", "1");
    fa::FactoryContext ctx{nullptr, &params, ""};
    for (char const* klass : {"CudaOverlay", "CudaThumbnail"}) {
        auto factory = fa::lookup_factory(klass);
        ASSERT_NE(factory, nullptr) << klass;
        try {
            factory(ctx);
            ADD_FAILURE() << klass << " made a filter";
        } catch (fa::ConfigError const& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Unknown module class: ") + klass + " (CUDA filters are not part of this engine)");
        }
    }
}

}  // namespace
