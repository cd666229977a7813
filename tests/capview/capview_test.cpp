/*
 * Runs the built capview program through the shell and checks its exit status, standard output and
 * standard error. The fixture turns freshly made media into messages, passes them through a
 * PBWriter and stores the bytes as dump.pb, so expected line counts come from the same messages
 * that made the dump. Other tests write small, damaged or missing inputs into a scratch directory
 * of their own. Nearly all runs go through capview(), which reuses two output files per directory
 * and returns their contents as copies.
 */
#include <sys/wait.h>

#include <regex>

#include "mediadump_helpers.hpp"
#include "tessaline/pbwriter.hpp"

using namespace tessaline_test;

namespace {

struct Result {
    // The exit code, or -1 when the shell did not exit normally, which matches no status the tests
    // expect.
    int status;
    std::string out;
    std::string err;

    // The final newline adds no empty line: "a\nb\n" gives two lines, and empty output gives none.
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            v.push_back(line);
        return v;
    }
};

// Runs capview with the arguments, standard input redirected as `input` says (a shell
// redirection), and collects what it prints and its exit status.
Result capview(ScratchDir const& dir, std::string const& args, std::string const& input = "< /dev/null") {
    // The arguments go into the command unquoted, so callers put single quotes around paths
    // themselves. Each run overwrites the stdout and stderr files of the directory.
    std::string const cmd = std::string(TESSALINE_BIN_DIR) + "/capview " + args + " " + input + " > '" +
                            dir.file("stdout") + "' 2> '" + dir.file("stderr") + "'";
    int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir.file("stdout")), read_file(dir.file("stderr"))};
}

// The records a PBWriter makes of the messages.
std::string dump_of(std::vector<MessagePtr> const& msgs) {
    Harness<tl::PBWriter> writer;
    for (auto const& m : msgs)
        writer.feed(m);
    // The marker is fed last and recognised by its pointer. Once it is the last message emitted,
    // everything fed before it has come out too; taking the bytes earlier could lose records.
    MessagePtr const marker(new cmd::StopAll);
    writer.feed(marker);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_TRUE(eventually([&] {
        auto m = writer.emitted.messages();
        return !m.empty() && m.back() == marker;
    }));
    return bytes_of(writer.emitted.messages());
}

// The line expected first and last in a full listing, around the lines of the records.
std::string const generic_text = "zq::korvalis::tessaline::MessageBase";

// Two seconds of H.264 and AAC as a dump: the channel, both streams, every packet and
// one slice of the last ten packets.
class CapviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        make_media(dir.file("in.ts"), av_args);
        media = dump_source(dir.file("in.ts"));
        // The channel and the streams go before the packets, because a packet whose stream has not
        // been described is skipped by capview.
        std::vector<MessagePtr> msgs{media.channel};
        msgs.insert(msgs.end(), media.streams.begin(), media.streams.end());
        // The last ten packets are held back for the slice, so the media must have at least ten.
        msgs.insert(msgs.end(), media.packets.begin(), media.packets.end() - 10);
        // The parentheses matter: with braces, this would be a vector of two iterators instead of
        // the packets between them.
        msgs.push_back(make_slice(std::vector(media.packets.end() - 10, media.packets.end())));
        write_file(dir.file("dump.pb"), dump_of(msgs));
    }

    // Packets inside the slice are not printed alone.
    size_t video_key_frames() const {
        // The range stops ten packets early, as the dump does for single packets. The name check
        // leaves out audio, whose packets can be flagged as key frames too.
        return static_cast<size_t>(std::count_if(media.packets.begin(), media.packets.end() - 10, [](auto const& p) {
            return p->is_keyframe() && p->stream()->name() == "v0";
        }));
    }

    ScratchDir dir;
    // Kept after the dump is written, so that tests can work out how many lines to expect.
    DumpSource media;
};

}  // namespace

TEST(Capview, ClosedInputPrintsStartAndStop) {
    ScratchDir dir;
    // With no input given, the default redirection from /dev/null ends the input at once, leaving
    // only the two outer lines.
    auto r = capview(dir, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, generic_text + "\n" + generic_text + "\n");
}

TEST_F(CapviewTest, PrintsEveryMessageInOrder) {
    auto r = capview(dir, "--in '" + dir.file("dump.pb") + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = r.lines();
    // Start and stop, the channel, two streams, the single packets and the slice: 100 packets
    // would give 2 + 1 + 2 + 90 + 1 = 96 lines. It is an ASSERT because the indexing below relies
    // on it.
    ASSERT_EQ(lines.size(), 2 + 1 + 2 + media.packets.size() - 10 + 1);
    EXPECT_EQ(lines.front(), generic_text);
    EXPECT_EQ(lines[1], "channel(\"ch\" 0 1/90000)");
    EXPECT_TRUE(lines[2].starts_with("stream(V name=\"v0\" codec=\"h264\"")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("stream(A name=\"a1\" codec=\"aac\"")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("packet(")) << lines[4];
    // The slice comes just before the stop line. Its ten packets may all be video, so a1 may be
    // absent.
    EXPECT_TRUE(lines[lines.size() - 2].starts_with("GopSlice[{a1,v0} ") ||
                lines[lines.size() - 2].starts_with("GopSlice[{v0} "))
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), generic_text);
}

TEST_F(CapviewTest, StandardInputFileAndOneBytePiecesPrintTheSame) {
    auto const from_file = capview(dir, "--in '" + dir.file("dump.pb") + "'");
    EXPECT_EQ(capview(dir, "", "< '" + dir.file("dump.pb") + "'").out, from_file.out);
    // An empty file name means standard input.
    EXPECT_EQ(capview(dir, "--in ''", "< '" + dir.file("dump.pb") + "'").out, from_file.out);

    std::string const cmd = std::string(TESSALINE_BIN_DIR) + "/capview > '" + dir.file("pieces") + "'";
    FILE* in = ::popen(cmd.c_str(), "w");
    ASSERT_NE(in, nullptr);
    for (char c : read_file(dir.file("dump.pb"))) {
        // Flushing after each byte makes it a write of its own, so a read in capview can end
        // anywhere inside a record.
        std::fputc(c, in);
        std::fflush(in);
    }
    // Waits for capview to exit, so its output file is complete before it is read.
    EXPECT_EQ(::pclose(in), 0);
    EXPECT_EQ(read_file(dir.file("pieces")), from_file.out);
}

TEST_F(CapviewTest, KeyFramesOfVideoOnlyWithOptionalTime) {
    auto const kf = capview(dir, "--kf --in '" + dir.file("dump.pb") + "'");
    EXPECT_EQ(kf.status, 0);
    auto lines = kf.lines();
    // With --kf the start, stop, channel, stream and slice lines are gone as well.
    EXPECT_EQ(lines.size(), video_key_frames());
    for (auto const& line : lines)
        EXPECT_NE(line.find(" I size="), std::string::npos) << line;

    auto const timed = capview(dir, "--kf --ts --in '" + dir.file("dump.pb") + "'");
    auto timed_lines = timed.lines();
    ASSERT_EQ(timed_lines.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(timed_lines[i], m, std::regex(R"((\d+)\.(\d{6}) (.*))"))) << timed_lines[i];
        // The third group is what follows the time and one space, and must equal the line printed
        // without --ts.
        EXPECT_EQ(m[3], lines[i]);
    }
}

TEST_F(CapviewTest, TimeOnEveryLine) {
    auto r = capview(dir, "--ts --in '" + dir.file("dump.pb") + "'");
    EXPECT_EQ(r.status, 0);
    for (auto const& line : r.lines())
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d+\.\d{6} .+)"))) << line;
}

TEST(Capview, HelpAndVersionEndWithStatusOne) {
    ScratchDir dir;
    struct Case {
        char const* args;
        // Text that must occur somewhere in standard error; standard output must stay empty.
        char const* err;
    } const cases[] = {
        {"--help", "Command line options:\n  --help "},
        {"--help --version", "Command line options:"},
        {"--version", "capview "},
        {"--no-such-option", "unrecognised option"},
    };
    for (auto const& tc : cases) {
        auto r = capview(dir, tc.args);
        EXPECT_EQ(r.status, 1) << tc.args;
        EXPECT_EQ(r.out, "") << tc.args;
        EXPECT_NE(r.err.find(tc.err), std::string::npos) << tc.args << ": " << r.err;
    }
}

// The README's form, the file as the one argument, reads the file as "--in" does.
TEST_F(CapviewTest, TheFileAsTheArgumentIsRead) {
    auto const by_option = capview(dir, "--in '" + dir.file("dump.pb") + "'");
    auto const by_argument = capview(dir, "'" + dir.file("dump.pb") + "'");
    EXPECT_EQ(by_argument.status, 0) << by_argument.err;
    EXPECT_EQ(by_argument.out, by_option.out);
    // Two empty outputs would also be equal, so this proves that the file was really listed.
    EXPECT_GT(by_argument.lines().size(), 4u);
    EXPECT_EQ(capview(dir, "--kf '" + dir.file("dump.pb") + "'").out,
              capview(dir, "--kf --in '" + dir.file("dump.pb") + "'").out);
}

// What cannot be read as a media dump ends with status 1 and says why, by either form.
TEST(Capview, InputThatIsNoDumpIsAnError) {
    ScratchDir dir;
    write_file(dir.file("junk.pb"), std::string("this is a text file, not a media dump\n"));
    write_file(dir.file("other.pb"), "");
    struct Case {
        std::string what, args, err;
    } const cases[] = {
        {"missing, as the argument", "'" + dir.file("missing.pb") + "'", "Error opening " + dir.file("missing.pb")},
        {"missing, with --in", "--in '" + dir.file("missing.pb") + "'", "Error opening " + dir.file("missing.pb")},
        {"junk, as the argument", "'" + dir.file("junk.pb") + "'",
         "capview: " + dir.file("junk.pb") + " is not a media dump, or is damaged"},
        {"junk, with --in", "--in '" + dir.file("junk.pb") + "'",
         "capview: " + dir.file("junk.pb") + " is not a media dump, or is damaged"},
        {"two files", "'" + dir.file("junk.pb") + "' '" + dir.file("other.pb") + "'", "too many positional options"},
        {"a file and --in", "--in '" + dir.file("other.pb") + "' '" + dir.file("junk.pb") + "'",
         "cannot be specified more than once"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const r = capview(dir, c.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Trying to open a missing file must not create it.
    EXPECT_FALSE(fs::exists(dir.file("missing.pb")));
}

TEST(Capview, MissingInputIsAnError) {
    ScratchDir dir;
    auto r = capview(dir, "--in '" + dir.file("missing.pb") + "'");
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error opening " + dir.file("missing.pb")), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("missing.pb")));
}

TEST(Capview, RecordOfAnUndescribedStreamIsSkipped) {
    ScratchDir dir;
    write_file(dir.file("bad.pb"), record(start_msg("ch")) + record(stream_msg(0, "d", "ch")) +
                                       record(packet_msg(7, 1)) + record(packet_msg(0, 2)));
    auto r = capview(dir, "--in '" + dir.file("bad.pb") + "'");
    EXPECT_EQ(r.status, 0);
    // Start, channel, stream, the packet of stream 0 and stop. The packet of stream 7 leaves only
    // a message in standard error, and the status stays 0.
    EXPECT_EQ(r.lines().size(), 5u);
    EXPECT_NE(r.err.find("package stream id = 7 stream table: 1/"), std::string::npos) << r.err;
}

// A dump whose end cuts its last record short: the records before it are shown, the cut
// is told, and the status is 1, wherever the cut falls.
TEST_F(CapviewTest, DumpCutInsideItsLastRecordIsAnError) {
    std::string const whole = read_file(dir.file("dump.pb"));
    auto const shown = capview(dir, "--in '" + dir.file("dump.pb") + "'").lines();
    std::string const last = record(packet_msg(0, 1));
    write_file(dir.file("whole.pb"), whole + last);
    auto const with_last = capview(dir, "--in '" + dir.file("whole.pb") + "'");
    // The complete extra record must be accepted first, so that the failures below come from the
    // cut alone.
    ASSERT_EQ(with_last.status, 0) << with_last.err;
    struct Case {
        char const* what;
        size_t kept;  // bytes of the last record
        // The count told in the error. A record is 4 length bytes and a body, so keeping all but
        // one byte of a 30-byte record leaves 25 body bytes, its size less 5.
        std::string line;
    } const cases[] = {
        {"inside the length", 2, "(2 of the 4 bytes of its length came)"},
        {"after the length", 4, "(0 of its "},
        {"inside the body", last.size() - 1, "(" + std::to_string(last.size() - 5) + " of its "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("cut.pb"), whole + last.substr(0, c.kept));
        // The empty string selects standard input; it is spelled std::string() because all
        // elements of the list need one type.
        for (auto const& args : {"--in '" + dir.file("cut.pb") + "'", std::string(), "'" + dir.file("cut.pb") + "'"}) {
            auto const r = args.empty() ? capview(dir, "", "< '" + dir.file("cut.pb") + "'") : capview(dir, args);
            EXPECT_EQ(r.status, 1) << r.err;
            // The cut record adds no line, and the closing line still appears despite the error.
            EXPECT_EQ(r.lines(), shown);
            std::string const name = args.empty() ? "standard input" : dir.file("cut.pb");
            EXPECT_NE(r.err.find("capview: " + name + " ends inside a record: the dump was cut short"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("media dump cut short: the input ended inside its last record " + c.line),
                      std::string::npos)
                << r.err;
        }
    }
}
