/*
 * Runs whole jobs over a media dump and checks what they write. sample_dump builds the input in
 * the test process with a PBWriter, each test saves it as in.pb, and run_job starts a Tessaline
 * job on it and waits for its end. One job writes the dump out again for a byte comparison; the
 * other muxes it into MPEG-TS, whose streams are then probed.
 */
#include "job_helpers.hpp"
#include "mediadump_helpers.hpp"
#include "tessaline/pbwriter.hpp"

namespace md = tessaline_test;

namespace {

// A dump of two seconds of H.264 and AAC, made by a media-dump writer.
std::string sample_dump(job_test::TempDir const& dir) {
    auto const ts = (dir / "in.ts").string();
    md::make_media(ts, md::av_args);
    auto media = md::dump_source(ts);
    md::Harness<zq::korvalis::tessaline::PBWriter> writer;
    writer.feed(media.channel);
    for (auto const& s : media.streams)
        writer.feed(s);
    for (auto const& p : media.packets)
        writer.feed(p);
    md::MessagePtr const marker(new md::cmd::StopAll);
    writer.feed(marker);
    // The count fits one message for each one fed: the channel, the two streams, every packet and
    // the StopAll, hence packets + 4.
    EXPECT_TRUE(writer.emitted.wait_for(media.packets.size() + 4));
    return md::bytes_of(writer.emitted.messages());
}

// Runs a job to its end: its file reader's StopAll stops it.
void run_job(job_test::TempDir const& dir, std::string const& config) {
    job_test::Tessaline job(dir, config);
    // A failed ASSERT leaves only this helper, so the calling test still goes on to its own
    // checks.
    ASSERT_EQ(job.wait(), 0) << job.err();
}

}  // namespace

TEST(MediaDumpJob, DumpReadAndWrittenAgainIsTheSame) {
    job_test::TempDir dir;
    auto const in = dir.write("in.pb", sample_dump(dir));
    run_job(dir,
            "stream { main {\n"
            "  FileReader { filename \"" +
                in.string() +
                "\" }\n"
                "  PbReader\n"
                "  PbWriter\n"
                "  FileWriter { filename \"" +
                (dir / "out.pb").string() +
                "\" }\n"
                "} }\n");
    std::string const original = job_test::read_file(in);
    // Two empty files would also compare equal, so the size is checked first.
    EXPECT_GT(original.size(), 10000u);
    EXPECT_TRUE(job_test::read_file(dir / "out.pb") == original);
}

TEST(MediaDumpJob, DumpMuxedIntoMpegTs) {
    job_test::TempDir dir;
    auto const in = dir.write("in.pb", sample_dump(dir));
    auto const out = dir / "out.ts";
    run_job(dir,
            "stream { main {\n"
            "  FileReader { filename \"" +
                in.string() +
                "\" }\n"
                "  PbReader { channel renamed }\n"
                "  AVMuxer { streams { v0 0x200 a1 0x201 } format mpegts uri \"" +
                out.string() +
                "\" }\n"
                "} }\n");
    auto streams = md::probe(out.string());
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, "h264");
    EXPECT_EQ(streams[0].id, "0x200");
    EXPECT_EQ(streams[0].packets, 50);
    EXPECT_EQ(streams[1].codec, "aac");
    EXPECT_EQ(streams[1].id, "0x201");
}
