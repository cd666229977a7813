// Refusals of job graphs whose servers could not serve what the job makes, before any module starts.
#include "tessaline/servingchecks.hpp"

#include <optional>
#include <vector>

#include "tessaline/aeshls.hpp"
#include "tessaline/fragmentsrv.hpp"
#include "tessaline/hlscontrol.hpp"
#include "tessaline/hlswriter.hpp"
#include "tessaline/mpegts.hpp"
#include "tessaline/streamsoverlay.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

// Walks the module graph and throws ConfigError for two arrangements: encrypted HLS bundles that
// reach an MPEG-TS server, and a canvas whose pictures share a writer with streams from elsewhere
// when a FragmentSrv follows that writer. refuse_unservable starts each check at the module that
// causes the trouble. Both rest on reach, where the follow condition decides how far a walk goes,
// and the first refusal ends the search.
template <class T>
bool is(ModuleData const& m) {
    return dynamic_cast<T const*>(m.filter.get()) != nullptr;
}

std::string named(ModuleData const& m) {
    return "\"" + m.name + "\" (" + m.klass + ")";
}

// An HlsWriter encrypts or not by its own settings, while an AesHls counts as encrypting in any
// case.
bool encrypts_bundles(ModuleData const& m) {
    if (auto const* writer = dynamic_cast<HlsWriter const*>(m.filter.get()))
        return writer->encrypts();
    return is<AesHls>(m);
}

// The modules reachable from start by the edges for which follow holds of the module
// reached, start included.
template <class Follow>
std::vector<bool> reach(BuildContext const& ctx, size_t start, Follow follow) {
    std::vector<bool> seen(boost::num_vertices(ctx._g), false);
    std::vector<size_t> next{start};
    // Modules are marked when queued, not when taken out, so each is queued once and a cycle in
    // the graph cannot keep the loop going.
    seen[start] = true;
    while (!next.empty()) {
        size_t const v = next.back();
        next.pop_back();
        // follow judges the target of the edge: a module it rejects is neither marked nor walked
        // through, so what lies behind it is found only by another route.
        for (auto [e, end] = boost::out_edges(v, ctx._g); e != end; ++e)
            if (size_t const t = boost::target(*e, ctx._g); !seen[t] && follow(ctx._modules[t])) {
                seen[t] = true;
                next.push_back(t);
            }
    }
    return seen;
}

// Bundles go on through the modules that pass them on; any other takes them in.
void refuse_ciphertext_served(BuildContext const& ctx, size_t encrypting) {
    auto const passes_bundles = [](ModuleData const& m) { return is<HlsControl>(m) || is<AesHls>(m); };
    // The TS server is let into the walk so that it shows up in the result. AesHls to HlsControl
    // to TsServerFilter is refused; with a module of another kind in between, the walk stops
    // there.
    auto const bundles =
        reach(ctx, encrypting, [&](ModuleData const& m) { return passes_bundles(m) || is<TsServerFilter>(m); });
    // An AesHls has clear bundles at its input to branch from, but an encrypting HlsWriter has
    // none, so the advice differs.
    char const* const remedy = is<AesHls>(ctx._modules[encrypting])
                                   ? "place it in a branch beside the AesHls, where the bundles are clear"
                                   : "take it from an HlsWriter without \"drm\"";
    for (size_t v = 0; v < bundles.size(); ++v)
        if (bundles[v] && is<TsServerFilter>(ctx._modules[v]))
            throw ConfigError("Module " + named(ctx._modules[v]) + " would serve ciphertext: the HLS bundles of " +
                              named(ctx._modules[encrypting]) + " are encrypted, and an MPEG-TS stream names no key; " +
                              remedy);
}

// A writer that muxes the canvas's pictures with streams that come another way.
std::optional<size_t> mixed_writer(BuildContext const& ctx, size_t canvas) {
    auto const from_canvas = reach(ctx, canvas, [](ModuleData const&) { return true; });
    std::vector<bool> other(from_canvas.size(), false);
    for (size_t v = 0; v < other.size(); ++v)
        if (v != canvas && ctx._modules[v].is_source()) {
            // The walk stops at the canvas, so a source that reaches the writer only through it
            // does not count as another way. Source to canvas to writer is not mixed; an added
            // edge from that source straight to the writer makes it so. This relies on a module's
            // index being its vertex number.
            auto const r = reach(ctx, v, [&](ModuleData const& m) { return m.index != static_cast<int>(canvas); });
            for (size_t t = 0; t < r.size(); ++t)
                other[t] = other[t] || r[t];
        }
    for (size_t v = 0; v < other.size(); ++v)
        if (from_canvas[v] && other[v] && is<HlsWriter>(ctx._modules[v]))
            return v;
    return std::nullopt;
}

void refuse_mixed_channels_served(BuildContext const& ctx, size_t canvas) {
    auto const writer = mixed_writer(ctx, canvas);
    if (!writer)
        return;
    // Every module kind is followed here, so a FragmentSrv at any distance behind the writer is
    // found.
    auto const served = reach(ctx, *writer, [](ModuleData const&) { return true; });
    for (size_t v = 0; v < served.size(); ++v)
        if (served[v] && is<FragmentSrv>(ctx._modules[v]))
            throw ConfigError("Module " + named(ctx._modules[v]) + " could serve nothing of " +
                              named(ctx._modules[*writer]) + ": the pictures of " + named(ctx._modules[canvas]) +
                              " come on a channel of their own, the other streams of its segments on another, and "
                              "it serves the segments of one channel only");
}

}  // namespace

void refuse_unservable(BuildContext const& ctx) {
    // The vertex number indexes both the module list and the graph, so the loop stays within the
    // shorter of them.
    for (size_t v = 0; v < ctx._modules.size() && v < boost::num_vertices(ctx._g); ++v) {
        ModuleData const& m = ctx._modules[v];
        if (!m.filter)
            continue;
        if (encrypts_bundles(m))
            refuse_ciphertext_served(ctx, v);
        if (is<StreamsOverlay>(m))
            refuse_mixed_channels_served(ctx, v);
    }
}

}  // namespace zq::korvalis::tessaline::flowassembler
