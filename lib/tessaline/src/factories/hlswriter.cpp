#include <stdexcept>

#include <boost/make_shared.hpp>

#include "tessaline/fautils.hpp"
#include "tessaline/hlswriter.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

bool read_bool(ptree const& params, std::string const& key) {
    return params.get_optional<bool>(key, BoolTranslator()).value_or(false);
}

// "NAME", "AUDIO" and "SUBTITLES" items for every key present, values as written.
std::string master_attributes(ptree const& params) {
    std::string text;
    char const* sep = "";
    for (auto [key, word] : {std::pair{"name", "NAME"}, {"audio_group_id", "AUDIO"}, {"subtitles", "SUBTITLES"}})
        if (auto value = params.get_optional<std::string>(key)) {
            text += std::string(sep) + word + "=\"" + *value + "\"";
            sep = ",";
        }
    return text;
}

// Encryption needs a key URI and a key that is configured or fetched: there is no
// default key.
void set_encryption(HlsWriter& writer, ptree const& params) {
    auto const uri = params.get_optional<std::string>("drmuri");
    if (uri)
        writer.setUri(*uri);
    if (auto iv = params.get_optional<std::string>("iv"))
        writer.setIV(*iv);
    auto const key = params.get_optional<std::string>("drmkey");
    if (key)
        writer.setDrmKey(*key);
    auto const drm = params.get_optional<bool>("drm", BoolTranslator());
    auto const rotate = params.get_optional<bool>("rotate", BoolTranslator());
    if (drm.value_or(false) && (!uri || uri->empty()))
        throw std::runtime_error("HlsWriter: \"drm\" needs a \"drmuri\"");
    if (drm.value_or(false) && !key && !rotate.value_or(false))
        throw std::runtime_error("HlsWriter: \"drm\" needs a \"drmkey\" or \"rotate\"");
    if (drm)
        writer.setDRM(*drm);
    if (rotate)
        writer.setRotate(*rotate);
}

}  // namespace

boost::shared_ptr<Filter> create_HlsWriter(FactoryContext const& ctx) {
    ptree const& params = *ctx.params;
    double const segment_length = params.get_optional<double>("segment_length").value_or(4.0);

    std::vector<HlsWriter::QualityDescription> qualities;
    bool has_subtitle = false;
    for (auto const& [key, q] : params) {
        if (key != "quality")
            continue;
        auto& quality = qualities.emplace_back(q.get<std::string>("id"), q.get<std::string>("video", ""),
                                               q.get<std::string>("audio", ""), q.get<std::string>("sub", ""),
                                               q.get<std::string>("data", ""), q.get<std::string>("muxrate", ""));
        if (quality._video.empty() && quality._audio.empty())
            throw std::runtime_error("Video or audio must be set for quality " + quality._id);
        if (quality._sub.empty())
            continue;
        if (auto options = q.get_child_optional("options"))
            for (auto const& [option, value] : *options)
                quality.setSubOption(option, value.data());
        has_subtitle = true;
    }

    auto const tsbase = params.get<std::string>("tsbase", "/tmp/tsbase/");
    int const miss_allowed = params.get_optional<int>("miss_allowed").value_or(0);
    bool const save_sequence = read_bool(params, "save_sequence");
    int const segment_count = save_sequence ? params.get_optional<int>("segment_count").value_or(0) : 0;
    auto const buffer_gops = params.get_optional<std::string>("buffer_gops");
    bool const buffer_gop = buffer_gops && (buffer_gops->empty() || read_bool(params, "buffer_gops"));
    auto const service_name = params.get<std::string>("service_name", "Flowassembler");
    auto const service_provider = params.get<std::string>("service_provider", "Tessaline");

    auto writer = boost::make_shared<HlsWriter>(segment_length, segment_count, qualities,
                                                std::make_unique<FileTsBaseProvider>(tsbase), service_name,
                                                service_provider, miss_allowed, save_sequence, buffer_gop);
    if (auto options = params.get_child_optional("options"))
        for (auto const& [key, value] : *options)
            writer->setOption(key, value.data());
    if (has_subtitle)
        writer->setHasSubtitle(true);
    set_encryption(*writer, params);
    writer->setAttributes(master_attributes(params));
    return writer;
}

}  // namespace zq::korvalis::tessaline::flowassembler
