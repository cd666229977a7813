// ImageResampler: scales, crops and converts one stream's raw pictures with libswscale.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "tessaline/filter.hpp"
#include "tessaline/framesasrawpictures.hpp"
#include "tessaline/imageresamplercontext.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/streamcheck.hpp"

namespace zq::korvalis::tessaline {

// Scales, crops and converts the raw pictures of one video stream with libswscale. The
// first picture fixes the output description; when converting would change nothing the
// pictures are passed on under it unchanged. Pictures of the stream described anew with
// another size, format or aspect make the scaler and the output description again from
// the same options, so a configured size stays.
class ImageResampler : public Filter,
                       public FramesAsRawPictures<ImageResampler>,
                       public Handler<command::MediaPacket>,
                       public Handler<command::EndOfStream> {
public:
    ImageResampler();

    // A later value for a key replaces the earlier; options are read at the first picture
    // and again when the source's pictures change.
    void set_option(const std::string& key, const std::string& value) { _options[key] = value; }

    using Filter::handler;
    using FramesAsRawPictures<ImageResampler>::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    // What is not video goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

private:
    // Works out the output and the scaler for the packet's source; sends nothing.
    void build_context(const command::MediaPacket* pkt);
    void resample(const command::MediaPacket* pkt);
    std::optional<std::string> option(const std::string& key) const;

    boost::intrusive_ptr<details::ImageResamplerContext> _ctx;
    bool _delegate = false;
    std::unordered_map<std::string, std::string> _options;
    // A source description no scaler can be made for is refused: its pictures are dropped.
    StreamCheck _check;
};

}  // namespace zq::korvalis::tessaline
