#include "tessaline/json_wrapper.hpp"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "tessaline/fautils.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_json("json_wrapper");

using path_type = boost::property_tree::ptree::path_type;

}  // namespace

std::mutex JsonWrapper::_mx;

JsonWrapper::JsonWrapper(std::string const& path) : _path(path) {
    try {
        boost::property_tree::read_json(_path, _info);
    } catch (boost::property_tree::json_parser_error const& e) {
        utility::logger::log(log_json, utility::logger::INFO, "read_json error: ", e.what());
        _info.clear();
    }
}

JsonWrapper::ptree JsonWrapper::get_child(std::string const& path, char separator) const {
    std::lock_guard lock(_mx);
    return _info.get_child(path_type(path, separator));
}

void JsonWrapper::put_child(std::string const& path, ptree const& tree, char separator) {
    std::lock_guard lock(_mx);
    _info.put_child(path_type(path, separator), tree);
    save();
}

void JsonWrapper::add_child(std::string const& path, ptree const& tree, char separator) {
    std::lock_guard lock(_mx);
    _info.add_child(path_type(path, separator), tree);
    save();
}

void JsonWrapper::save() const {
    try {
        std::ostringstream text;
        boost::property_tree::write_json(text, _info, true);
        util::replace_file(_path, text.str());
    } catch (std::exception const& e) {
        utility::logger::log(log_json, utility::logger::ERROR, "Error writing ", _path, ": ", e.what());
    }
}

}  // namespace zq::korvalis::tessaline
