// A small JSON document kept in memory and in its file.
#include "tessaline/json_wrapper.hpp"

#include <filesystem>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "tessaline/documentlimits.hpp"
#include "tessaline/fautils.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Loads a property tree from its file once, at construction, then answers reads from memory and
// rewrites the whole file after each change. The text passes check_json before the parser sees it,
// and a file refused on the way is renamed, leaving an empty tree. Reads and changes take one
// lock, and a failed load or save is logged, not thrown.
utility::logger::category log_json("json_wrapper");

using path_type = boost::property_tree::ptree::path_type;

// A small document: a few thousand entries of a few members.
constexpr documents::Limits small_document{1 << 20, 16, 50000};

// Moves a file that cannot be taken out of the way, so that the next save does not
// overwrite what may still be looked at.
void set_aside(std::string const& path, std::string const& reason) {
    std::string const aside = path + ".refused-" + std::to_string(now_time_us() / 1000000);
    std::error_code failed;
    // With the error_code overload a failed rename does not throw; it only changes what is logged.
    std::filesystem::rename(path, aside, failed);
    if (failed)
        utility::logger::log(log_json, utility::logger::WARNING, "Refused ", path, " (", reason,
                             ") and could not set it aside: ", failed.message());
    else
        utility::logger::log(log_json, utility::logger::WARNING, "Refused ", path, " (", reason, "), set aside as ",
                             aside);
}

}  // namespace

// Static, so one lock serves every JsonWrapper, also those on different files.
std::mutex JsonWrapper::_mx;

JsonWrapper::JsonWrapper(std::string const& path) : _path(path) {
    std::string text;
    try {
        text = documents::read_file(_path, small_document.max_bytes);
    } catch (documents::Refused const& e) {
        set_aside(_path, e.what());
        return;
    } catch (std::exception const& e) {
        // Other read errors leave the file in place and the tree empty; the next put_child or
        // add_child then writes that path.
        utility::logger::log(log_json, utility::logger::INFO, "read_json error: ", e.what());
        return;
    }
    try {
        _info = parse(text);
    } catch (std::exception const& e) {
        set_aside(_path, e.what());
    }
}

JsonWrapper::ptree JsonWrapper::parse(std::string const& text) {
    documents::check_json(text, small_document);
    ptree info;
    std::istringstream in(text);
    boost::property_tree::read_json(in, info);
    return info;
}

// Returns a copy, usable after the lock is released. A path that is not in the tree throws.
JsonWrapper::ptree JsonWrapper::get_child(std::string const& path, char separator) const {
    std::lock_guard lock(_mx);
    return _info.get_child(path_type(path, separator));
}

void JsonWrapper::put_child(std::string const& path, ptree const& tree, char separator) {
    std::lock_guard lock(_mx);
    _info.put_child(path_type(path, separator), tree);
    save();
}

// Appends a new child even where the last key exists already; put_child replaces it instead.
void JsonWrapper::add_child(std::string const& path, ptree const& tree, char separator) {
    std::lock_guard lock(_mx);
    _info.add_child(path_type(path, separator), tree);
    save();
}

// Runs with _mx held by the caller and must not lock it again, as std::mutex is not recursive.
// After a failed write the change stays in memory and goes out with the next successful save.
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
