#include <boost/make_shared.hpp>

#include "tessaline/fautils.hpp"
#include "tessaline/fileowner.hpp"
#include "tessaline/subsaver.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Absent is false, present without a value true; other values as BoolTranslator reads them.
bool read_flag(ptree const& params, std::string const& key) {
    auto const child = params.get_child_optional(key);
    if (!child)
        return false;
    if (child->data().empty())
        return true;
    return BoolTranslator().get_value(child->data()).value_or(false);
}

bool read_bool_word(ptree const& params, std::string const& key) {
    return params.get_optional<bool>(key, BoolTranslator()).value_or(false);
}

HlsSubSaver::RenditionDescription read_rendition(ptree const& q) {
    auto stream = q.get<std::string>("stream");
    auto id = q.get<std::string>("id");
    auto name = q.get<std::string>("name", id);
    bool const def = read_bool_word(q, "default");
    return {std::move(stream), std::move(id),          std::move(name), q.get<std::string>("language", ""),
            def,               def || read_bool_word(q, "autoselect"), read_bool_word(q, "forced")};
}

}  // namespace

// Numbers and the tree's own booleans that do not convert take their defaults.
boost::shared_ptr<Filter> create_HlsSubSaver(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    auto const docroot = params.get<std::string>("docroot", "");
    double const segment_length = params.get_optional<double>("segment_length").value_or(4.0);
    bool const dont_overlap = params.get_optional<bool>("dont_overlap").value_or(false);
    bool const cut_subs = read_flag(params, "cut_subs");
    bool const save_sequence = params.get_optional<bool>("save_sequence").value_or(false);
    int const segment_count = save_sequence ? params.get_optional<int>("segment_count").value_or(0) : 0;
    bool const buffer_gops = read_flag(params, "buffer_gops");
    auto const user = params.get<std::string>("user", "");
    auto const owner = util::lookup_owner(user.empty() ? std::nullopt : std::optional<std::string>(user));
    std::vector<HlsSubSaver::RenditionDescription> renditions;
    for (auto const& [key, child] : params)
        if (key == "quality")
            renditions.push_back(read_rendition(child));
    return boost::make_shared<HlsSubSaver>(docroot, owner.uid, owner.gid, segment_count, save_sequence, segment_length,
                                           dont_overlap, renditions, cut_subs, buffer_gops);
}

}  // namespace zq::korvalis::tessaline::flowassembler
