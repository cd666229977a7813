// Module class "HlsSubSaver": reads the segmenting keys and builds the writer of WebVTT renditions.
#include <boost/make_shared.hpp>

#include "tessaline/fileowner.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/subsaver.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// One "quality" block.
HlsSubSaver::RenditionDescription read_rendition(ModuleKeys const& q) {
    auto stream = q.required_text("stream");
    auto id = q.required_text("id");
    auto name = q.text("name", id);
    bool const def = q.boolean("default", false);
    bool const autoselect = q.boolean("autoselect", false);
    return {std::move(stream),         std::move(id), std::move(name), q.text("language"), def, def || autoselect,
            q.boolean("forced", false)};
}

}  // namespace

// Keys:
//   docroot         text, folder of the segments                   ""
//   segment_length  seconds, positive, to 2147483                  4
//   dont_overlap    tree boolean                                   false
//   cut_subs        flag read by the boolean words                 false
//   save_sequence   tree boolean                                   false
//   segment_count   integer, 0 or more; with save_sequence         0
//   buffer_gops     flag read by the boolean words                 false
//   user            text, owner of what is written                 the process's
//   quality         repeated block: stream, id (both required), name (the id), language,
//                   default, autoselect, forced (boolean words, false)
boost::shared_ptr<Filter> create_HlsSubSaver(FactoryContext const& ctx) {
    ModuleKeys const keys(ctx);
    auto const docroot = keys.text("docroot");
    double const segment_length = keys.number<double>("segment_length", 4.0, segment_seconds<double>());
    bool const dont_overlap = keys.typed_boolean("dont_overlap", false);
    bool const cut_subs = keys.boolean_flag("cut_subs", false);
    bool const save_sequence = keys.typed_boolean("save_sequence", false);
    int const segment_count = keys.number<int>("segment_count", 0, non_negative<int>());
    bool const buffer_gops = keys.boolean_flag("buffer_gops", false);
    auto const user = keys.text("user");
    auto const owner = util::lookup_owner(user.empty() ? std::nullopt : std::optional<std::string>(user));
    std::vector<HlsSubSaver::RenditionDescription> renditions;
    for (auto const& quality : keys.children("quality"))
        renditions.push_back(read_rendition(quality));
    return boost::make_shared<HlsSubSaver>(docroot, owner.uid, owner.gid, save_sequence ? segment_count : 0,
                                           save_sequence, segment_length, dont_overlap, renditions, cut_subs,
                                           buffer_gops);
}

}  // namespace zq::korvalis::tessaline::flowassembler
