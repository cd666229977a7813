// FragmentsMapSaver: lists every announced segment in "fragments.map" and links "current" to the newest.
#include "tessaline/fragmentsmapsaver.hpp"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tessaline/fautils.hpp"
#include "tessaline/filehlssaver.hpp"
#include "tessaline/fragmentsmap.hpp"
#include "tessaline/rendition.hpp"
#include "utility/except.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace fs = std::filesystem;
namespace lg = utility::logger;

// Writes one text line per announced segment into a map file, then points a symbolic link beside
// the segment at it. The map lies in the segment's own directory unless a root was set, which then
// takes the lines of all streams. The root comes in over HTTP, is set by a job scheduled on the
// filter, and is shared under _root_mx. A disk error that counts as transient is tallied in
// _faults and does not keep the link from moving on.
lg::category log_fragmentsmapsaver("fragmentsmap");

// The link to the newest segment, by the segment's file type.
std::string link_name(std::string const& segment) {
    // The match is on the exact lower-case ending: "7000.aac" gives "current.aac", and a name with
    // none of the three gives plain "current".
    for (char const* ending : {".aac", ".vtt", ".ts"})
        if (segment.ends_with(ending))
            return std::string("current") + ending;
    return "current";
}

void point_link(fs::path const& dir, std::string const& segment) {
    std::string const name = link_name(segment);
    std::string const link = (dir / name).string();
    std::string const tmp = link + ".tmp";
    // A link's text is read from its own directory: a path below a relative root would
    // lead nowhere.
    std::string const target = fs::absolute(segment).string();
    ::unlink(tmp.c_str());
    // symlink() fails on an existing name, so a leftover temporary link is removed first. The
    // rename then replaces the old link in one step, and a reader finds either the old target or
    // the new one.
    if (::symlink(target.c_str(), tmp.c_str()) == 0)
        std::rename(tmp.c_str(), link.c_str());
}

}  // namespace

FragmentsMapSaver::FragmentsMapSaver() : _faults(log_fragmentsmapsaver, "fragments.map line", "fragments.map lines") {}

void FragmentsMapSaver::handler(command::SegmentWritten const* m) {
    pass_command(m);
    fs::path const rendition = m->_root / m->_stream_id;
    std::string const segment = (rendition / m->_filename).string();
    utility::utils::system::Stat const st(segment);
    fs::path mapdir = rendition;
    {
        // The root is copied out, so the lock is not held during the file work below.
        std::lock_guard lock(_root_mx);
        if (_root)
            mapdir = *_root;
    }
    std::ostringstream line;
    line << m->_segtime_ms << ' ' << m->_segdur_ms << ' ' << segment << ' ' << FileHlsSaver::iv_sequence(m->_iv) << ' '
         << m->_keyuri << '\n';
    try {
        util::create_path(mapdir, st.uid(), st.gid());
        // The map keeps the process's own owner.
        util::append_fragments_map(mapdir, std::to_string(m->_segtime_ms) + ".map", line.str(), ::geteuid(),
                                   ::getegid());
        _faults.written();
    } catch (utility::OSError const& e) {
        // An error that is not transient leaves the handler here, before the link is moved.
        if (!DocrootFaults::transient(e.error()))
            throw;
        _faults.lost((mapdir / "fragments.map").string(), e.error());
    }
    point_link(rendition, segment);
}

void FragmentsMapSaver::setroot(std::string const& root) {
    {
        // The lock covers the assignment alone; keeping the root for later runs happens outside
        // it.
        std::lock_guard lock(_root_mx);
        _root = root;
    }
    rendition::keep_root(name(), "fragmap", root);
}

void FragmentsMapSaver::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    // Only a GET with three path elements, the last being "set", is answered here; the base filter
    // gets the rest.
    if (server->method() != utility::http::METHOD_GET || server->path_size() != 3 || server->path_element(2) != "set")
        return Filter::on_http(server);
    std::string current;
    {
        std::lock_guard lock(_root_mx);
        current = _root.value_or("");
    }
    // Checked as the process itself writes the map.
    boost::weak_ptr<FragmentsMapSaver> const weak = self<FragmentsMapSaver>();
    rendition::answer_docroot(server, current, {::geteuid(), ::getegid()},
                              [weak](std::string const& root) {
                                  // Only a weak reference is held, so a root that arrives after
                                  // the filter has gone is dropped.
                                  if (auto const saver = weak.lock())
                                      saver->schedule([saver = saver.get(), root] { saver->setroot(root); });
                              },
                              {"fragmap"});
}

}  // namespace zq::korvalis::tessaline
