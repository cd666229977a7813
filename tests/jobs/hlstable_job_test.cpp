// Whole jobs that record their segments in a private PostgreSQL cluster through the
// save_hls function.

#include <gtest/gtest.h>

#include "../tessaline/pg_cluster.hpp"
#include "crypto_job_helpers.hpp"

using namespace job_test;

namespace {

// A job from the file to segment files and the segment table, read as fast as it goes or,
// paced, at the speed of its timestamps.
std::string table_job(fs::path const& input, fs::path const& root, std::string const& dsn, bool paced = false) {
    std::string const source =
        paced ? "class FileDemuxer\nstream_loop 1\nrealtime 1" : "class SimpleDemuxer\nstreamname \"{{type}}{{#}}\"";
    std::string const video = paced ? "input.v.0" : "v0";
    std::string const audio = paced ? "input.a.1" : "a0";
    return R"(
database {
    dsn ")" +
           dsn + R"("
}
stream {
    main {
        input {
            )" +
           source + R"(
            uri )" +
           input.string() + R"(
            channel_name "O'Brien"
        }
        slices { class SyncGop }
        segments {
            class HlsWriter
            segment_length 2
            quality {
                id hd
                video )" +
           video + R"(
                audio )" +
           audio + R"(
            }
        }
        files {
            class FileHlsSaver
            docroot )" +
           root.string() + R"(
        }
        table {
            class HlsTable
            host_name edge-1
            host_address 10.1.2.3
        }
    }
}
)";
}

// The segment files below a quality directory, by name (their times) in order.
std::vector<fs::path> segment_paths(fs::path const& dir) {
    std::vector<fs::path> out;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".ts" && !fs::is_symlink(e.path()))
            out.push_back(e.path());
    std::sort(out.begin(), out.end(), [](fs::path const& a, fs::path const& b) { return a.filename() < b.filename(); });
    return out;
}

}  // namespace

TEST(HlsTableJob, EveryStoredSegmentIsOneCallOfSaveHls) {
    auto& cluster = pg_test::shared_cluster();
    cluster.exec("TRUNCATE save_hls_calls");
    TempDir dir;
    auto const input = make_input(dir, 4);
    auto const root = dir / "hls";
    Tessaline job(dir, table_job(input, root, cluster.dsn()));
    EXPECT_EQ(job.wait(), 0) << job.err();

    auto const files = segment_paths(root / "hd");
    auto const calls = cluster.calls();
    ASSERT_EQ(calls.size(), files.size());
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = 0; i < calls.size(); ++i) {
        auto const& c = calls[i];
        std::string const ms = files[i].stem().string();
        EXPECT_EQ(c[0], "O'Brien");
        EXPECT_EQ(c[1], "hd");
        EXPECT_EQ((std::vector<std::optional<std::string>>{c[2], c[3], c[4]}),
                  (std::vector<std::optional<std::string>>{"true", "true", "false"}));
        EXPECT_EQ(c[7], "320");
        EXPECT_EQ(c[8], "240");
        EXPECT_EQ(c[9], ms.substr(0, ms.size() - 3));
        EXPECT_EQ(c[10], files[i].string());
        EXPECT_EQ(c[12], i == 0 ? "true" : "false");
        EXPECT_EQ(c[13], std::nullopt);
        EXPECT_EQ(c[14], "");
        ASSERT_TRUE(c[15]);
        EXPECT_EQ(*c[15], "0x" + std::string(31, '0') + std::to_string(i));
        EXPECT_EQ(c[16], std::nullopt);
        EXPECT_EQ(c[17], std::nullopt);
        EXPECT_EQ(c[18], "edge-1");
        EXPECT_EQ(c[19], "10.1.2.3");
    }
    EXPECT_EQ(calls[0][11], "2");
}

// The database stopped for the whole job: every segment is still written, the outage is
// told (at most once a second), and the job fails naming the rows it could not write.
TEST(HlsTableJob, WithTheDatabaseStoppedTheSegmentsAreWrittenAndTheJobFailsNamingTheRows) {
    auto& cluster = pg_test::shared_cluster();
    cluster.stop();
    pg_test::Restart restart{cluster};
    TempDir dir;
    auto const input = make_input(dir, 4);
    Tessaline job(dir, table_job(input, dir / "hls", cluster.dsn()));
    EXPECT_EQ(job.wait(), 1);
    std::string const err = job.err();
    auto const files = segment_paths(dir / "hls" / "hd");
    ASSERT_GE(files.size(), 2u) << err;
    EXPECT_NE(err.find("table: database unavailable, "), std::string::npos) << err;
    EXPECT_NE(err.find("connection to server on socket"), std::string::npos) << err;
    std::string const rows = std::to_string(files.size());
    EXPECT_NE(err.find("[ERROR] {table} table: " + rows + " segment rows not written (" + rows +
                       " waiting for the database, 0 let go)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("processing message in table"), std::string::npos) << err;
}

// The database stops while a live-paced job runs and starts again: no segment is missed,
// and every row is written, in order, once it answers again; the job ends well.
TEST(HlsTableJob, AnOutageMidRunCostsNoSegmentAndNoRow) {
    auto& cluster = pg_test::shared_cluster();
    cluster.exec("TRUNCATE save_hls_calls");
    pg_test::Restart restart{cluster};
    TempDir dir;
    auto const input = make_input(dir, 16);
    auto const root = dir / "hls";
    Tessaline job(dir, table_job(input, root, cluster.dsn(), true));
    ASSERT_TRUE(job.until([&] { return !cluster.calls().empty(); })) << job.err();
    cluster.stop();
    size_t const before = segment_paths(root / "hd").size();
    // Two segments stored while the database is gone.
    ASSERT_TRUE(job.until([&] { return segment_paths(root / "hd").size() >= before + 2; })) << job.err();
    cluster.start();
    EXPECT_EQ(job.wait(), 0) << job.err();

    auto const files = segment_paths(root / "hd");
    auto const calls = cluster.calls();
    ASSERT_EQ(calls.size(), files.size()) << job.err();
    ASSERT_GE(files.size(), 6u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i][10], files[i].string()) << i;
        EXPECT_EQ(calls[i][12], i == 0 ? "true" : "false") << i;
    }
    std::string const err = job.err();
    EXPECT_NE(err.find("table: database unavailable, "), std::string::npos) << err;
    EXPECT_NE(err.find("table: the database answers again"), std::string::npos) << err;
}
