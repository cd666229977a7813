// A small JSON document kept in memory and in its file.
#pragma once

#include <mutex>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace zq::korvalis::tessaline {

// A small JSON document kept in memory and in its file: loaded once, rewritten after
// every change. One lock serialises every wrapper of the process. A file too large, too
// deep or not JSON is renamed aside with a WARNING, and the document starts empty.
class JsonWrapper {
public:
    using ptree = boost::property_tree::ptree;

    explicit JsonWrapper(std::string const& path);

    // The document a text holds; documents::Refused when it is too large or too deep for
    // a small document, the JSON reader's error when it is no JSON.
    static ptree parse(std::string const& text);

    // A copy of the subtree at path; a missing path throws the tree's path error.
    ptree get_child(std::string const& path, char separator) const;
    // Sets the subtree at path (the first child of that key keeps its place), then saves.
    void put_child(std::string const& path, ptree const& tree, char separator);
    // Appends a child at path even when that key exists, then saves.
    void add_child(std::string const& path, ptree const& tree, char separator);

private:
    // Writes the document; a failure is logged and the old file stays.
    void save() const;

    static std::mutex _mx;
    std::string _path;
    ptree _info;
};

}  // namespace zq::korvalis::tessaline
