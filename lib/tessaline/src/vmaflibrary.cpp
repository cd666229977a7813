// The VMAF engine's binding to libvmaf 2.0 and later (vmaf_init, vmaf_read_pictures,
// vmaf_score_pooled); without the library, the refusal.
#include "tessaline/vmaflibrary.hpp"

#ifdef TESSALINE_HAVE_LIBVMAF
#include <cstddef>
#include <cstring>
#include <utility>

#include <libvmaf/libvmaf.h>
#endif

namespace zq::korvalis::tessaline {

// Carries out the VmafLibrary interface with libvmaf's C API, or refuses to make an engine where
// TESSALINE_HAVE_LIBVMAF is not defined. An engine holds one libvmaf context and one model, both
// created by open(), which must therefore come first and fixes the picture size. Then come read()
// for each pair with rising indexes, score(), which ends the input, and write_log(). Negative
// codes from libvmaf become an Error naming the call, such as "vmaf_init failed with code -22".
VmafLibrary::Error::Error(char const* call, int code)
    : std::runtime_error(std::string(call) + " failed with code " + std::to_string(code)) {}

#ifdef TESSALINE_HAVE_LIBVMAF

namespace {

void check(char const* call, int code) {
    if (code < 0)
        throw VmafLibrary::Error(call, code);
}

// The switch has no default, so a compiler can warn when a new Pool value is not handled. mean
// leaves the switch for the last return, which also gives a value outside the enumeration a
// defined result.
VmafPoolingMethod pooling(VmafLibrary::Pool pool) {
    switch (pool) {
        case VmafLibrary::Pool::min:
            return VMAF_POOL_METHOD_MIN;
        case VmafLibrary::Pool::max:
            return VMAF_POOL_METHOD_MAX;
        case VmafLibrary::Pool::harmonic_mean:
            return VMAF_POOL_METHOD_HARMONIC_MEAN;
        case VmafLibrary::Pool::mean:
            break;
    }
    return VMAF_POOL_METHOD_MEAN;
}

VmafOutputFormat output_format(VmafLibrary::LogFormat format) {
    switch (format) {
        case VmafLibrary::LogFormat::json:
            return VMAF_OUTPUT_FORMAT_JSON;
        case VmafLibrary::LogFormat::csv:
            return VMAF_OUTPUT_FORMAT_CSV;
        case VmafLibrary::LogFormat::sub:
            return VMAF_OUTPUT_FORMAT_SUB;
        case VmafLibrary::LogFormat::xml:
            break;
    }
    return VMAF_OUTPUT_FORMAT_XML;
}

// The library takes pictures of its own allocation, and owns them once read.
class LibVmaf final : public VmafLibrary {
public:
    LibVmaf() = default;
    // A copy would hold the same two handles, and both destructors would release them.
    LibVmaf(LibVmaf const&) = delete;
    LibVmaf& operator=(LibVmaf const&) = delete;
    // Either handle can still be null: open() may not have been called, or may have thrown after
    // vmaf_init and before the model was loaded.
    ~LibVmaf() override {
        if (_vmaf)
            vmaf_close(_vmaf);
        if (_model)
            vmaf_model_destroy(_model);
    }

    // Call it once per object, as it stores new handles without releasing earlier ones. Width and
    // height must not be negative, since they are converted to unsigned.
    void open(Settings const& s, int width, int height) override {
        _width = static_cast<unsigned>(width);
        _height = static_cast<unsigned>(height);
        VmafConfiguration cfg{};
        // libvmaf prints nothing itself; its failures show only as the codes that check() turns
        // into exceptions.
        cfg.log_level = VMAF_LOG_LEVEL_NONE;
        cfg.n_threads = s.threads;
        cfg.n_subsample = s.subsample;
        // The mask names the processor features the library must not use.
        cfg.cpumask = s.no_simd ? ~uint64_t{0} : 0;
        check("vmaf_init", vmaf_init(&_vmaf, cfg));
        VmafModelConfig model{};
        model.name = "vmaf";
        model.flags = (s.disable_clip ? VMAF_MODEL_FLAG_DISABLE_CLIP : 0) |
                      (s.enable_transform ? VMAF_MODEL_FLAG_ENABLE_TRANSFORM : 0);
        // A slash decides between a file and a model built into libvmaf. "vmaf_v0.6.1" is looked
        // up by version, and so is a bare "my.json"; a file in the working directory has to be
        // given as "./my.json".
        if (s.model.find('/') == std::string::npos)
            check("vmaf_model_load", vmaf_model_load(&_model, &model, s.model.c_str()));
        else
            check("vmaf_model_load_from_path", vmaf_model_load_from_path(&_model, &model, s.model.c_str()));
        // Registered before the first picture, so that the features the model needs are computed
        // for every picture read.
        check("vmaf_use_features_from_model", vmaf_use_features_from_model(_vmaf, _model));
        // These metrics are computed beside the model's own features. They do not enter the
        // returned score, which is pooled from the model alone.
        for (auto const& [wanted, feature] :
             {std::pair{s.psnr, "psnr"}, std::pair{s.ssim, "float_ssim"}, std::pair{s.ms_ssim, "float_ms_ssim"}})
            if (wanted)
                check("vmaf_use_feature", vmaf_use_feature(_vmaf, feature, nullptr));
    }

    void read(Picture const& reference, Picture const& distorted, unsigned index) override {
        VmafPicture ref = copy(reference);
        VmafPicture dist{};
        try {
            dist = copy(distorted);
        } catch (Error const&) {
            // The reference copy has not been handed to the library yet, so nobody else would
            // release it.
            vmaf_picture_unref(&ref);
            throw;
        }
        // The library takes both pictures; one that fails is left to it rather than risk
        // releasing a picture twice.
        check("vmaf_read_pictures", vmaf_read_pictures(_vmaf, &ref, &dist, index));
    }

    double score(Pool pool, unsigned count) override {
        // Two null pictures mark the end of the input and flush what is still being computed.
        // Pooling needs this first, and read() must not be called afterwards.
        check("vmaf_read_pictures", vmaf_read_pictures(_vmaf, nullptr, nullptr, 0));
        double score = 0;
        // The last index is inclusive: 3 pictures are pooled over 0 to 2. A count of 0 is kept
        // from wrapping around to the largest unsigned number.
        check("vmaf_score_pooled", vmaf_score_pooled(_vmaf, _model, pooling(pool), &score, 0, count ? count - 1 : 0));
        return score;
    }

    void write_log(std::string const& path, LogFormat format) override {
        check("vmaf_write_output", vmaf_write_output(_vmaf, path.c_str(), output_format(format)));
    }

private:
    VmafPicture copy(Picture const& from) const {
        VmafPicture to{};
        check("vmaf_picture_alloc", vmaf_picture_alloc(&to, VMAF_PIX_FMT_YUV420P, 8, _width, _height));
        // Copied row by row, because the two sides may pad their rows differently. At 8 bits a
        // row's width is also its byte count: a 1920x1080 picture gives rows of 1920, 960 and 960
        // bytes. The casts make the offsets signed, so a negative FFmpeg linesize still steps the
        // right way.
        for (int p = 0; p < 3; ++p)
            for (unsigned y = 0; y < to.h[p]; ++y)
                std::memcpy(static_cast<uint8_t*>(to.data[p]) + static_cast<ptrdiff_t>(y) * to.stride[p],
                            from.data[p] + static_cast<ptrdiff_t>(y) * from.linesize[p], to.w[p]);
        return to;
    }

    VmafContext* _vmaf = nullptr;
    VmafModel* _model = nullptr;
    unsigned _width = 0;
    unsigned _height = 0;
};

}  // namespace

bool libvmaf_available() {
    return true;
}

// Making the engine does not call libvmaf yet; its failures appear from open() on.
std::unique_ptr<VmafLibrary> open_libvmaf() {
    return std::make_unique<LibVmaf>();
}

#else

bool libvmaf_available() {
    return false;
}

// Reached only by a caller that did not ask libvmaf_available() first.
std::unique_ptr<VmafLibrary> open_libvmaf() {
    throw std::runtime_error("VMAF is not available: the program was built without libvmaf");
}

#endif

}  // namespace zq::korvalis::tessaline
