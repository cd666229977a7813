// The decode and encode modes of the splicedump tool.
#pragma once

#include <boost/program_options.hpp>

#include <string>
#include <vector>

namespace scte_tools {

// The two modes of splicedump; each returns the program's exit status for
// the problems it reports itself and throws for every other error.
int decode(boost::program_options::variables_map const& options, std::vector<std::string> const& words);
int encode(boost::program_options::variables_map const& options);

}  // namespace scte_tools
