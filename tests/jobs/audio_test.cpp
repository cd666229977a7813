// Whole jobs of the audio codec modules without media: the encoder's "params" over the
// monitor, and the configurations their factories refuse.
#include <gtest/gtest.h>

#include "job_helpers.hpp"

using namespace job_test;

namespace {

// Before any input the encoder reports its codec and options; only a GET of "params"
// is answered.
TEST(AudioJob, EncoderParamsOverTheMonitor) {
    TempDir dir;
    MonitoredJob job(dir, R"(
stream {
    main {
        enc { class AEncoder
              codec aac
              options { b 96000
                        profile.level 2 } }
        out { class Logger }
    }
}
)");
    auto const params = job.fetch("module/enc/params");
    EXPECT_EQ(params.status, 200);
    EXPECT_EQ(params.header("Content-Type"), "application/json");
    EXPECT_NE(params.body.find("\"codec\": \"aac\""), std::string::npos) << params.body;
    EXPECT_NE(params.body.find("\"b\": \"96000\""), std::string::npos) << params.body;
    EXPECT_NE(params.body.find("\"profile\": {"), std::string::npos) << params.body;
    EXPECT_NE(params.body.find("\"level\": \"2\""), std::string::npos) << params.body;
    for (auto const& [path, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"module/enc/params", {"-I"}}, {"module/enc/params", {"-X", "POST", "-d", ""}}, {"module/enc/other", {}}})
        EXPECT_EQ(job.fetch(path, extra).status, 404) << path;
    job.job().signal(SIGTERM);
    EXPECT_EQ(job.job().wait(), 0);
}

TEST(AudioJob, FactoriesRefuseWhatCannotRun) {
    for (char const* module : {"enc { class AEncoder }", "dec { class ADecoder\n errors_threshold 0 }",
                               "res { class AudioResampler\n options { samplerate 0 } }",
                               "bsf { class BSFilters\n nosuchfilter }", "senc { class SEncoder }"}) {
        TempDir dir;
        Tessaline job(dir, std::string("stream { main { ") + module + "\n out { class Logger } } }");
        EXPECT_EQ(job.wait(), 1) << module << job.err();
    }
}

}  // namespace
