// The build's look for libvmaf, tried on a small project that uses the same detection
// with fake libvmaf entries: it builds the VMAF binding or leaves VMAF out with a line
// saying why, and the build never fails over it.
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "scratchdir.hpp"

namespace {

using tessaline_test::ScratchDir;

// The API of libvmaf 3: the calls the binding makes, declared as the library does.
char const libvmaf_3_header[] = R"(#pragma once
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
enum VmafLogLevel { VMAF_LOG_LEVEL_NONE = 0, VMAF_LOG_LEVEL_ERROR, VMAF_LOG_LEVEL_WARNING, VMAF_LOG_LEVEL_INFO,
                    VMAF_LOG_LEVEL_DEBUG };
enum VmafOutputFormat { VMAF_OUTPUT_FORMAT_NONE = 0, VMAF_OUTPUT_FORMAT_XML, VMAF_OUTPUT_FORMAT_JSON,
                        VMAF_OUTPUT_FORMAT_CSV, VMAF_OUTPUT_FORMAT_SUB };
enum VmafPoolingMethod { VMAF_POOL_METHOD_UNKNOWN = 0, VMAF_POOL_METHOD_MIN, VMAF_POOL_METHOD_MAX,
                         VMAF_POOL_METHOD_MEAN, VMAF_POOL_METHOD_HARMONIC_MEAN, VMAF_POOL_METHOD_NB };
enum VmafPixelFormat { VMAF_PIX_FMT_UNKNOWN, VMAF_PIX_FMT_YUV420P, VMAF_PIX_FMT_YUV422P, VMAF_PIX_FMT_YUV444P,
                       VMAF_PIX_FMT_YUV400P };
enum VmafModelFlags { VMAF_MODEL_FLAGS_DEFAULT = 0, VMAF_MODEL_FLAG_DISABLE_CLIP = (1 << 0),
                      VMAF_MODEL_FLAG_ENABLE_TRANSFORM = (1 << 1), VMAF_MODEL_FLAG_DISABLE_TRANSFORM = (1 << 2) };
typedef struct VmafConfiguration {
    enum VmafLogLevel log_level;
    unsigned n_threads;
    unsigned n_subsample;
    uint64_t cpumask;
    uint64_t gpumask;
} VmafConfiguration;
typedef struct VmafContext VmafContext;
typedef struct VmafRef VmafRef;
typedef struct VmafPicture {
    enum VmafPixelFormat pix_fmt;
    unsigned bpc;
    unsigned w[3], h[3];
    ptrdiff_t stride[3];
    void *data[3];
    VmafRef *ref;
    void *priv;
} VmafPicture;
typedef struct VmafModel VmafModel;
typedef struct VmafModelConfig {
    const char *name;
    uint64_t flags;
} VmafModelConfig;
typedef struct VmafFeatureDictionary VmafFeatureDictionary;
int vmaf_picture_alloc(VmafPicture *pic, enum VmafPixelFormat pix_fmt, unsigned bpc, unsigned w, unsigned h);
int vmaf_picture_unref(VmafPicture *pic);
int vmaf_model_load(VmafModel **model, VmafModelConfig *cfg, const char *version);
int vmaf_model_load_from_path(VmafModel **model, VmafModelConfig *cfg, const char *path);
void vmaf_model_destroy(VmafModel *model);
int vmaf_init(VmafContext **vmaf, VmafConfiguration cfg);
int vmaf_use_features_from_model(VmafContext *vmaf, VmafModel *model);
int vmaf_use_feature(VmafContext *vmaf, const char *feature_name, VmafFeatureDictionary *opts_dict);
int vmaf_read_pictures(VmafContext *vmaf, VmafPicture *ref, VmafPicture *dist, unsigned index);
int vmaf_score_pooled(VmafContext *vmaf, VmafModel *model, enum VmafPoolingMethod pool_method, double *score,
                      unsigned index_low, unsigned index_high);
int vmaf_write_output(VmafContext *vmaf, const char *output_path, enum VmafOutputFormat fmt);
int vmaf_close(VmafContext *vmaf);
const char *vmaf_version(void);
#ifdef __cplusplus
}
#endif
)";

// A header with only the old single call: what the binding cannot be built on.
char const compute_vmaf_header[] = R"(#pragma once
int compute_vmaf(double *vmaf_score, char *fmt, int width, int height,
                 int (*read_frame)(float *ref_data, float *main_data, float *temp_data, int stride, void *user_data),
                 void *user_data, char *model_path, char *log_path, char *log_fmt, int disable_clip,
                 int disable_avx, int enable_transform, int phone_model, int do_psnr, int do_ssim, int do_ms_ssim,
                 char *pool_method, int n_thread, int n_subsample, int enable_conf_interval);
)";

// A project of one source file: the detection comes from the source tree named by TESSALINE, and
// the binding is compiled as an OBJECT library. That is never linked, so the fake entry can name
// -lvmaf although no such library file is written.
char const project[] = R"(cmake_minimum_required(VERSION 3.25)
project(vmafcheck CXX)
list(APPEND CMAKE_MODULE_PATH ${TESSALINE}/cmake)
include(TessalineVmaf)
set(binding ${TESSALINE}/lib/tessaline/src/vmaflibrary.cpp)
tessaline_find_libvmaf(${binding} ${TESSALINE}/lib/tessaline/include)
if(TESSALINE_LIBVMAF_FOUND)
  add_library(binding OBJECT ${binding})
  target_include_directories(binding PRIVATE ${TESSALINE}/lib/tessaline/include)
  target_compile_definitions(binding PRIVATE TESSALINE_HAVE_LIBVMAF)
  target_compile_features(binding PRIVATE cxx_std_20)
  target_link_libraries(binding PRIVATE PkgConfig::LIBVMAF)
endif()
)";

// Makes the folders above the file first, since an ofstream does not create them. The stream is a
// temporary, closed at the end of its statement, so the text is on disk before a command started
// next reads it.
void write(std::filesystem::path const& path, std::string const& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// What run hands back. A status of -1 stands for a command that could not be started or did not
// exit by itself, so it can never pass for the 0 of a success.
struct Run {
    int status;
    std::string output;
};

// A command's exit status and its standard output and error together.
Run run(std::string const& command) {
    // The result if popen fails: -1 and no output.
    Run r{-1, {}};
    // The redirection is added at the end of the text and so covers the last command in it;
    // callers pass a single command.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    // Reads to the end of the output before pclose waits for the command. Waiting first could
    // hang: a command that fills the pipe blocks until someone reads.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        r.output.append(buf, n);
    int const status = ::pclose(p);
    // The exit status can be taken from the wait status only after a normal exit; an end by a
    // signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// One row of the table: the fake entry to lay out and what configure and build must make of it.
// version and header are null together when there is no libvmaf, and what only serves the failure
// messages.
struct Case {
    char const* what;
    char const* version;  // of the pkg-config entry; none without one
    char const* header;
    char const* said;  // the configure line
    bool built;        // the binding was compiled
};

// Carries the table's rows to the test; it holds no state, as each row works in a scratch folder
// of its own.
class LibvmafConfigure : public ::testing::TestWithParam<Case> {};

TEST_P(LibvmafConfigure, BuildsTheBindingOrLeavesVmafOut) {
    Case const& c = GetParam();
    ScratchDir dir;
    auto const fake = dir / "fake";
    // Made in every case, so that without an entry pkg-config searches an existing but empty
    // folder.
    std::filesystem::create_directories(fake / "pkgconfig");
    // Without a version neither file is written, and the null header is not touched: write would
    // have to make a std::string of it.
    if (c.version) {
        // The ${prefix} and ${libdir} in this text are left for pkg-config to expand; only the
        // folder and the version are filled in here. The include path leads to the header written
        // next, below libvmaf/ as the library installs it.
        write(fake / "pkgconfig" / "libvmaf.pc", "prefix=" + fake.string() +
                                                     "\nincludedir=${prefix}/include\nlibdir=${prefix}/lib\n"
                                                     "Name: libvmaf\nDescription: VMAF\nVersion: " +
                                                     c.version +
                                                     "\nLibs: -L${libdir} -lvmaf\nCflags: -I${includedir}\n");
        write(fake / "include" / "libvmaf" / "libvmaf.h", c.header);
    }
    write(dir / "project" / "CMakeLists.txt", project);
    // Only the fake entries are seen, whatever libvmaf the machine has.
    std::string const env = "env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR='" + (fake / "pkgconfig").string() + "' ";
    // PKG_CONFIG_LIBDIR takes the place of pkg-config's built-in folders, and PKG_CONFIG_PATH is
    // unset because it would be searched as well. TESSALINE_SOURCE_DIR is a string literal joined
    // to its neighbours by the compiler, so the path ends up inside the single quotes.
    auto const configured = run(env + "cmake -G Ninja -S '" + (dir / "project").string() + "' -B '" +
                                (dir / "build").string() + "' -DTESSALINE='" TESSALINE_SOURCE_DIR "'");
    // Configuring succeeds in every row, also where libvmaf is unusable. The test stops here
    // otherwise, as there would be nothing to build.
    ASSERT_EQ(configured.status, 0) << c.what << "\n" << configured.output;
    EXPECT_NE(configured.output.find(c.said), std::string::npos) << c.what << "\n" << configured.output;
    // Without the binding the project has no target of its own, and the build must still end with
    // 0.
    auto const built = run("cmake --build '" + (dir / "build").string() + "'");
    ASSERT_EQ(built.status, 0) << c.what << "\n" << built.output;
    // Ninja names each object it builds, so the object's name in the output shows that the binding
    // was compiled in this step. The output of configure, where the detection does its own trial,
    // is kept apart and not searched.
    EXPECT_EQ(built.output.find("vmaflibrary.cpp.o") != std::string::npos, c.built) << c.what << "\n" << built.output;
}

// The second row has a version that is new enough but a header without the calls, so only trying
// to compile the binding can turn it down. The third has the same header and is refused for its
// version, 1.5.3 being below 2.0, which the expected line tells apart from the second.
INSTANTIATE_TEST_SUITE_P(
    Table, LibvmafConfigure,
    ::testing::Values(Case{"libvmaf 3", "3.0.0", libvmaf_3_header, "VMAF from libvmaf 3.0.0", true},
                      Case{"libvmaf 3 without the calls", "3.0.0", compute_vmaf_header,
                           "VMAF left out: the binding does not compile against libvmaf 3.0.0", false},
                      Case{"libvmaf 1", "1.5.3", compute_vmaf_header, "VMAF left out: libvmaf 1.5.3 is older than 2.0",
                           false},
                      Case{"no libvmaf", nullptr, nullptr, "VMAF left out: no libvmaf found", false}));

}  // namespace
