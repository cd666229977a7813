// The segment table's schema as docs/protocols.md gives it, loaded into a fresh database
// of a private PostgreSQL cluster: the documented call and a job's HlsTable store their
// rows in it, read back typed.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "../tessaline/pg_cluster.hpp"
#include "crypto_job_helpers.hpp"

using namespace job_test;

namespace {

// The section of docs/protocols.md on the segment table.
std::string table_section() {
    std::ifstream in(TESSALINE_SOURCE_DIR "/docs/protocols.md");
    std::stringstream text;
    text << in.rdbuf();
    std::string const all = text.str();
    auto const start = all.find("\n## The segment table of HlsTable\n");
    if (start == std::string::npos)
        throw std::runtime_error("docs/protocols.md has no section \"The segment table of HlsTable\"");
    return all.substr(start, all.find("\n## ", start + 1) - start);
}

// The section's one SQL block.
std::string documented_schema() {
    std::string const section = table_section();
    std::string const open = "\n```sql\n";
    auto const begin = section.find(open);
    auto const end = section.find("\n```\n", begin + open.size());
    if (begin == std::string::npos || end == std::string::npos || section.find(open, end) != std::string::npos)
        throw std::runtime_error("the segment table's section needs exactly one ```sql block");
    return section.substr(begin + open.size(), end - begin - open.size() + 1);
}

// The section's example call: its indented line that calls save_hls.
std::string documented_call() {
    std::istringstream lines(table_section());
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("    SELECT * FROM save_hls("))
            return line.substr(4);
    throw std::runtime_error("the segment table's section shows no call of save_hls");
}

// A database of the shared cluster made anew, the documented schema loaded into it; its
// connection string.
std::string schema_database(pg_test::PgCluster& cluster) {
    std::string const name = "documented_schema";
    {
        pqxx::connection c(cluster.dsn());
        pqxx::nontransaction t(c);
        t.exec("DROP DATABASE IF EXISTS " + name);
        t.exec("CREATE DATABASE " + name);
    }
    std::string const dsn = "host=" + cluster.dir().string() + " port=5432 dbname=" + name + " user=postgres";
    pqxx::connection c(dsn);
    pqxx::nontransaction t(c);
    t.exec(documented_schema());
    return dsn;
}

// One stored row, every column as text; NULL is empty.
using Row = std::vector<std::optional<std::string>>;

std::vector<Row> stored_rows(std::string const& dsn) {
    pqxx::connection c(dsn);
    pqxx::work t(c);
    std::vector<Row> rows;
    for (auto const& r : t.exec("SELECT channel, stream_id, has_video, has_audio, has_subtitles, bitrate, attributes, "
                                "width, height, start_s, path, duration_s, discontinuity, key_method, key_uri, iv, "
                                "host_name, host_address, recorded_at IS NOT NULL FROM hls_segments ORDER BY id")) {
        Row row;
        for (auto const& field : r)
            row.push_back(field.is_null() ? std::nullopt : std::optional<std::string>(field.c_str()));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The segment files below a quality directory, by name (their times) in order.
std::vector<fs::path> segment_files(fs::path const& dir) {
    std::vector<fs::path> out;
    for (auto const& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".ts" && !fs::is_symlink(e.path()))
            out.push_back(e.path());
    std::sort(out.begin(), out.end(), [](fs::path const& a, fs::path const& b) { return a.filename() < b.filename(); });
    return out;
}

// The IV of the n-th segment as the writer gives it: its sequence number in 32
// hexadecimal digits.
std::string sequence_iv(size_t n) {
    char text[35];
    std::snprintf(text, sizeof text, "0x%032zx", n);
    return text;
}

}  // namespace

TEST(SegmentTableSchema, TheDocumentedCallStoresOneTypedRow) {
    auto const dsn = schema_database(pg_test::shared_cluster());
    {
        pqxx::connection c(dsn);
        pqxx::work t(c);
        t.exec(documented_call());
        t.commit();
    }
    auto const rows = stored_rows(dsn);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{"chan1", "hd", "t", "t", "f", "2500000", R"(NAME="chan1")", "1280", "720", "1767229200",
                            "/srv/hls/hd/2026/01/01/00/1767229200000.ts", "6", "f", std::nullopt, "",
                            "0x00000000000000000000000000000012", "edge-1", "10.1.2.3", "t"}));
}

// Every segment a job stores is one row of the documented table, its values those of the
// file: quotes in names doubled on the way and whole again in the row.
TEST(SegmentTableSchema, AJobRecordsEveryStoredSegmentInTheDocumentedTable) {
    auto const dsn = schema_database(pg_test::shared_cluster());
    TempDir dir;
    auto const input = make_input(dir, 4);
    auto const root = dir / "hls";
    Tessaline job(dir, R"(
database {
    dsn ")" + dsn + R"("
}
stream {
    main {
        input {
            class SimpleDemuxer
            streamname "{{type}}{{#}}"
            uri )" + input.string() +
                           R"(
            channel_name "O'Brien"
        }
        slices { class SyncGop }
        segments {
            class HlsWriter
            segment_length 2
            name "O'Brien HD"
            quality {
                id hd
                video v0
                audio a0
            }
        }
        files {
            class FileHlsSaver
            docroot )" + root.string() +
                           R"(
        }
        table {
            class HlsTable
            host_name edge-1
            host_address 10.1.2.3
        }
    }
}
)");
    ASSERT_EQ(job.wait(), 0) << job.err();

    auto const files = segment_files(root / "hd");
    auto const rows = stored_rows(dsn);
    ASSERT_GE(files.size(), 2u) << job.err();
    ASSERT_EQ(rows.size(), files.size()) << job.err();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(files[i].string());
        auto const& r = rows[i];
        std::string const ms = files[i].stem().string();
        EXPECT_EQ(Row(r.begin(), r.begin() + 5), (Row{"O'Brien", "hd", "t", "t", "f"}));
        EXPECT_EQ(r[6], R"(NAME="O'Brien HD")");
        EXPECT_EQ(Row(r.begin() + 7, r.begin() + 9), (Row{"320", "240"}));
        EXPECT_EQ(r[9], ms.substr(0, ms.size() - 3));
        EXPECT_EQ(r[10], files[i].string());
        EXPECT_EQ(r[12], i == 0 ? "t" : "f");
        EXPECT_EQ(Row(r.begin() + 13, r.end()), (Row{std::nullopt, "", sequence_iv(i), "edge-1", "10.1.2.3", "t"}));
    }
    EXPECT_EQ(rows[0][11], "2");
}
