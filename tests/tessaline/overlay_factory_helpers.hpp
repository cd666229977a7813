#pragma once

// A module's parameters written as INFO text, for the factory tests of the overlays.

#include <sstream>
#include <string>

#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "tessaline/flowassembler.hpp"

namespace tessaline_test {

struct ModuleParams {
    explicit ModuleParams(std::string const& info) {
        std::istringstream in(info);
        boost::property_tree::read_info(in, tree);
        ctx.params = &tree;
    }

    boost::property_tree::ptree tree;
    zq::korvalis::tessaline::flowassembler::FactoryContext ctx;
};

}  // namespace tessaline_test
