#include <boost/make_shared.hpp>

#include "tessaline/aacwriter.hpp"
#include "tessaline/fileowner.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// The playlist attributes of the rendition, each value placed as written.
std::string attributes(ptree const& params, bool alternative) {
    if (!alternative)
        return "CODECS=\"mp4a.40.2\"";
    std::string text = "TYPE=AUDIO,GROUP-ID=\"" + params.get<std::string>("group_id", "") + "\"";
    if (auto const language = params.get<std::string>("language", ""); !language.empty())
        text += ",LANGUAGE=\"" + language + "\"";
    text += ",NAME=\"" + params.get<std::string>("name", "...") + "\"";
    text += ",DEFAULT=" + params.get<std::string>("default", "NO");
    text += ",AUTOSELECT=" + params.get<std::string>("autoselect", "NO");
    return text;
}

}  // namespace

// Numbers and booleans that the tree cannot convert take their defaults.
boost::shared_ptr<Filter> create_AACWriter(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    auto const id = params.get<std::string>("id", ctx.suffix);
    int const segment_length = params.get_optional<int>("segment_length").value_or(4);
    bool const alternative = params.get_optional<bool>("alternative").value_or(false);
    bool const save_sequence = params.get_optional<bool>("save_sequence").value_or(false);
    int const segment_count = save_sequence ? params.get_optional<int>("segment_count").value_or(0) : 0;
    auto const user = params.get_optional<std::string>("user");
    auto const owner = util::lookup_owner(user ? std::optional<std::string>(*user) : std::nullopt);
    auto const stream = params.get<std::string>("stream");
    auto const root = params.get<std::string>("root");
    auto writer = boost::make_shared<AACWriter>(id, root, owner.uid, owner.gid, stream, segment_length, segment_count,
                                                save_sequence, alternative);
    writer->setAttributes(attributes(params, alternative));
    return writer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
