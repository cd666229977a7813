// VideoFilters: runs one video stream's decoded pictures through a libavfilter graph built per description.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/streamcheck.hpp"
#include "tessaline/filterdescription.hpp"
#include "tessaline/filterparams.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/rateconversion.hpp"
#include "tessaline/videofilterscontext.hpp"

namespace zq::korvalis::tessaline {

// Runs the decoded pictures of one video stream through a libavfilter graph: the
// configured filters, or the line its options describe (crop, scale, pixel shape, rate,
// format, deinterlacer). Pictures come as raw-picture packets or as frames, and the
// first picture message decides which kind it takes for good; they leave as frames or
// packets as configured. Every stream description builds a new graph and announces a
// new output stream.
class VideoFilters : public Filter,
                     public Handler<command::VideoStreamInfo>,
                     public Handler<command::MediaPacket>,
                     public Handler<command::MediaFrame>,
                     public Handler<command::EndOfStream> {
public:
    enum mode { MEDIA_PACKET = 0, MEDIA_FRAME = 1, UNKNOWN = 2 };

    VideoFilters(bool pass_frames, bool no_check_format, std::vector<FilterDescription> const& filters);

    // A later value for a key replaces the earlier. "fps" "source" keeps the pictures at the
    // rate of the first stream description (RateConversion) instead of an FFmpeg rate filter.
    void set_option(std::string const& key, std::string const& value);

    using Filter::handler;
    void handler(const command::MediaPacket* p) override;
    void handler(const command::MediaFrame* f) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::EndOfStream* e) override;
    // What is not video goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

private:
    bool mode_is(mode m) const { return _mode == m; }
    bool is_source_picture(command::FromStream const& m) const;
    // True when the message is of the kind this filter takes; the first one decides.
    bool takes(mode m);
    void reset_out_stream();
    void filter_frame(AVFrame const* frame);
    // Flushes the graph and emits the pictures it still holds.
    void drain();
    void emit_filtered();
    void pass_frame(AVFrame* frame);

    std::unique_ptr<details::VideoFiltersContext> _ctx;
    boost::intrusive_ptr<command::VideoStreamInfo const> _src_stream;
    boost::intrusive_ptr<command::VideoStreamInfo const> _out_stream;
    options_map _options;
    std::vector<FilterDescription> _filters;
    std::optional<FilterParams> _f_params;
    bool _rate_of_source = false;
    // Made at the first usable description when _rate_of_source, kept for the filter's life.
    std::optional<details::RateConversion> _rate;
    mode _mode = UNKNOWN;
    bool _pass_frames;
    bool _no_check_format;
    StreamCheck _check;
};

}  // namespace zq::korvalis::tessaline
