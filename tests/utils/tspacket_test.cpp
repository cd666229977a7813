/*
 * Calls the packet parser directly, from elementary-stream bytes up to a run of packets as a
 * datagram holds them. A ts_scan carries the selected PID, the streams for traces and complaints,
 * and the counts of frames and damaged packets that ts_examine updates. Packets come from
 * make_packet, and Capture turns what the parser prints into text that can be compared exactly.
 * The table-driven tests use a new scan for each case, so their expected counts are those of a
 * single packet.
 */
#include "tspacket.h"

#include "tstools_helpers.h"

#include <cstdio>
#include <memory>

namespace {

using namespace tstools_test;

// Collects what the parser writes to a stream.
class Capture {
public:
    Capture() : _file(open_memstream(&_data, &_size)) {}
    // The stream is closed first because closing still writes to the buffer; the buffer itself
    // belongs to the caller of open_memstream and is freed afterwards.
    ~Capture() {
        if (_file)
            std::fclose(_file);
        std::free(_data);
    }
    // A copy would close the same stream and free the same buffer a second time.
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    FILE* file() const { return _file; }
    std::string text() {
        // _data and _size are only up to date after a flush, and further writing may move the
        // buffer, so the text is returned as a copy.
        std::fflush(_file);
        return std::string(_data, _size);
    }

private:
    char* _data = nullptr;
    std::size_t _size = 0;
    // Declared after _data and _size, whose addresses it is opened with, so that their initial
    // values are set before the stream exists.
    FILE* _file;
};

ts_scan make_scan(FILE* out, bool detail, FILE* err = nullptr) {
    // The braces zero all fields, so the frame and damage counts start at 0.
    ts_scan scan{};
    scan.pid = kVideoPid;
    scan.out = out;
    scan.err = err;
    scan.detail = detail;
    return scan;
}

struct EsCase {
    const char* name;
    Bytes es;
    bool idr;
    std::string trace;
};

class ParseEs : public testing::TestWithParam<EsCase> {};

TEST_P(ParseEs, FindsIdrAndTracesNalUnits) {
    const auto& c = GetParam();
    Capture trace;
    EXPECT_EQ(parse_es(c.es.data(), static_cast<int>(c.es.size()), trace.file()), c.idr);
    EXPECT_EQ(trace.text(), c.trace);
    // The second call, without a trace stream, shows that the answer does not depend on tracing.
    EXPECT_EQ(parse_es(c.es.data(), static_cast<int>(c.es.size()), nullptr), c.idr);
}

// The traced position is the offset of the byte after the start code: a 4-byte code at 0 gives
// pos:4, and the IDR slice, after a 3-byte code at 22, gives pos:25. An IDR header with only one
// byte behind it is not accepted, although its start code is traced. Five bytes are too few for
// any search, even with a start code at the front.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEs,
    testing::Values(EsCase{"IdrAfterParameterSets", idr_access_unit(), true,
                           "Found a NAL unit with 4-byte startcode\npos:4\nAccess Unit Delimiter\n"
                           "Found a NAL unit with 4-byte startcode\npos:10\nSPS (Sequence Parameter Set)\n"
                           "Found a NAL unit with 4-byte startcode\npos:19\nPPS (Picture Parameter Set)\n"
                           "Found a NAL unit with 3-byte startcode\npos:25\n"
                           "IDR (Instantaneous Decoding Refresh) Picture\n"},
                    EsCase{"NonIdrSlice", non_idr_access_unit(), false,
                           "Found a NAL unit with 4-byte startcode\npos:4\nAccess Unit Delimiter\n"
                           "Found a NAL unit with 4-byte startcode\npos:10\nCoded slice of a non-IDR picture\n"},
                    EsCase{"UnknownType",
                           {0, 0, 1, 0x0D, 0xAA, 0xBB, 0xCC, 0xDD},
                           false,
                           "Found a NAL unit with 3-byte startcode\npos:3\n[13] NAL type unknown\n"},
                    EsCase{"HeaderInLastTwoBytes",
                           {0x11, 0x22, 0, 0, 0, 1, 0x65, 0x88},
                           false,
                           "Found a NAL unit with 4-byte startcode\n"},
                    EsCase{"TooShortForAStartCode", {0, 0, 1, 0x65, 0x88}, false, ""}, EsCase{"Empty", {}, false, ""},
                    EsCase{"NoStartCode", Bytes(40, 0xAB), false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The value is spread over five bytes as 3, 15 and 15 bits, each group followed by a marker bit.
// For 90000, 0x0005 >> 1 is 2 and 0xBF21 >> 1 is 24464, and 2 * 32768 + 24464 = 90000. The last
// case sets all 33 bits, which needs a 64-bit long.
TEST(ParsePtsDts, ReadsThirtyThreeBits) {
    const std::vector<std::pair<Bytes, long>> cases{
        {{0x21, 0x00, 0x01, 0x00, 0x01}, 0},
        {{0x21, 0x00, 0x05, 0xBF, 0x21}, 90000},
        {{0x2F, 0xFF, 0xFF, 0xFF, 0xFF}, 8589934591L},
    };
    for (const auto& [bytes, value] : cases)
        EXPECT_EQ(parse_pts_dts(bytes.data()), value);
}

struct ExamineCase {
    const char* name;
    PacketSpec packet;
    ts_kind kind;
    // A unit start on the selected PID counts as a frame even without a payload or with a PES
    // header that turns out damaged.
    int frames;
    // An adaptation field that overruns the packet counts as damage on any PID and before a frame
    // is counted; a PES header that is cut off counts after it.
    int damaged;
};

PacketSpec idr_packet() {
    return {.payload = pes(0xC0, idr_access_unit())};
}

// Takes the spec by value, so the change is made to a copy and a case states only how it differs
// from the usual packet.
PacketSpec with(PacketSpec spec, auto change) {
    change(spec);
    return spec;
}

class Examine : public testing::TestWithParam<ExamineCase> {};

// Either an IDR slice or the adaptation flags can make a keyframe. The flags do so only with all
// of 0x70 set (random access, priority and PCR); 0x50 lacks the priority bit.
TEST_P(Examine, ClassifiesPacket) {
    const auto& c = GetParam();
    ts_scan scan = make_scan(nullptr, false);
    Packet p = make_packet(c.packet);
    EXPECT_EQ(ts_examine(&scan, p.data()), c.kind);
    EXPECT_EQ(scan.frames, c.frames);
    EXPECT_EQ(scan.damaged, c.damaged);
}

// Lengths sit right at the limits. The adaptation field's data begins at byte 5, so a length of
// 183 fills the packet and 184 passes its end. A length of 176 leaves 7 bytes for a PES header
// whose fixed part takes 9. With 171 there are 12 bytes, so three of the five PTS bytes fit; with
// 167 there are 16, enough for the PTS and two bytes of the DTS.
INSTANTIATE_TEST_SUITE_P(
    Cases, Examine,
    testing::Values(
        ExamineCase{"IdrOnPid", idr_packet(), TS_KEYFRAME, 1, 0},
        ExamineCase{"IdrAfterAdaptationField",
                    with(idr_packet(), [](auto& s) { s.adaptation_length = 7, s.adaptation_flags = 0x50; }),
                    TS_KEYFRAME, 1, 0},
        ExamineCase{"IdrOnOtherPid", with(idr_packet(), [](auto& s) { s.pid = 256; }), TS_OTHER, 0, 0},
        ExamineCase{"IdrWithoutUnitStart", with(idr_packet(), [](auto& s) { s.unit_start = false; }), TS_OTHER, 0, 0},
        ExamineCase{"NonIdr", {.payload = pes(0x80, non_idr_access_unit())}, TS_OTHER, 1, 0},
        ExamineCase{"KeyFlagsWithoutIdr",
                    {.adaptation_length = 7, .adaptation_flags = 0x70, .payload = pes(0x80, non_idr_access_unit())},
                    TS_KEYFRAME,
                    1,
                    0},
        ExamineCase{"KeyFlagsWithoutStartCode",
                    {.adaptation_length = 7, .adaptation_flags = 0x70, .payload = {1, 2, 3}},
                    TS_KEYFRAME,
                    1,
                    0},
        ExamineCase{"PartOfKeyFlagsWithoutStartCode",
                    {.adaptation_length = 7, .adaptation_flags = 0x50, .payload = {1, 2, 3}},
                    TS_OTHER,
                    1,
                    0},
        ExamineCase{
            "KeyFlagsOnOtherPid", {.pid = 17, .adaptation_length = 7, .adaptation_flags = 0x70}, TS_OTHER, 0, 0},
        ExamineCase{"AdaptationOnlyPacket", {.has_payload = false, .adaptation_length = 183}, TS_OTHER, 1, 0},
        ExamineCase{"AdaptationLongerThanPacket", with(idr_packet(), [](auto& s) { s.adaptation_length = 184; }),
                    TS_DAMAGED, 0, 1},
        ExamineCase{"AdaptationLongerThanPacketOnOtherPid",
                    {.pid = 17, .unit_start = false, .adaptation_length = 255},
                    TS_DAMAGED,
                    0,
                    1},
        ExamineCase{"PesHeaderCutOff", with(idr_packet(), [](auto& s) { s.adaptation_length = 176; }), TS_DAMAGED, 1,
                    1},
        ExamineCase{"PesHeaderDataPastPacket", {.payload = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x00, 200}}, TS_DAMAGED, 1, 1},
        ExamineCase{"PtsCutOff",
                    {.adaptation_length = 171, .payload = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 0, 0x21, 0, 1}},
                    TS_DAMAGED,
                    1,
                    1},
        ExamineCase{"DtsCutOff",
                    {.adaptation_length = 167, .payload = {0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 0, 0x31, 0, 1, 0, 1, 0x11}},
                    TS_DAMAGED,
                    1,
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Examine, TracesPesHeaderOfSelectedPid) {
    struct TraceCase {
        Bytes payload;
        std::string trace;
    };
    // Shared by three cases, since positions count from the start of the elementary stream and not
    // from the PES header, whose length varies.
    const std::string nal_lines =
        "Found a NAL unit with 4-byte startcode\npos:4\nAccess Unit Delimiter\n"
        "Found a NAL unit with 4-byte startcode\npos:10\nCoded slice of a non-IDR picture\n";
    // Most numbers are decimal: flags 0x50 print as 80 and PES flags 0x80C0 as 32960. The length
    // 176 is 188 less the 4-byte header and the 8 bytes of adaptation field.
    const std::vector<TraceCase> cases{
        {pes(0xC0, non_idr_access_unit()),
         "Adaptation flags: 80\nparse PES pid: 200 len:176\nFrame: 1\nstreamId:E0\n"
         "pesPacketLength:0\npesHeaderFlags:32960\npesHeaderLength:10\npts:90000\ndts:0\n" +
             nal_lines},
        {pes(0x80, non_idr_access_unit()),
         "Adaptation flags: 80\nparse PES pid: 200 len:176\nFrame: 1\nstreamId:E0\n"
         "pesPacketLength:0\npesHeaderFlags:32896\npesHeaderLength:5\npts:90000\n" +
             nal_lines},
        {pes(0x00, non_idr_access_unit()),
         "Adaptation flags: 80\nparse PES pid: 200 len:176\nFrame: 1\nstreamId:E0\n"
         "pesPacketLength:0\npesHeaderFlags:32768\npesHeaderLength:0\n" +
             nal_lines},
        {{0xAA, 0xBB, 0xCC}, "Adaptation flags: 80\nparse PES pid: 200 len:176\nFrame: 1\nerror start code\n"},
    };
    for (const auto& c : cases) {
        Capture out;
        ts_scan scan = make_scan(out.file(), true);
        // Flags 0x50 show up in the trace without making the packet a keyframe by themselves.
        Packet p = make_packet({.adaptation_length = 7, .adaptation_flags = 0x50, .payload = c.payload});
        EXPECT_EQ(ts_examine(&scan, p.data()), TS_OTHER);
        EXPECT_EQ(out.text(), c.trace);
    }
}

// With detail off, the missing start code is still reported, while a keyframe and a packet of
// another PID leave no text.
TEST(Examine, QuietScanTracesOnlyMissingStartCode) {
    Capture out;
    ts_scan scan = make_scan(out.file(), false);
    Packet idr = make_packet(idr_packet());
    Packet garbage = make_packet({.payload = {0xAA, 0xBB, 0xCC}});
    Packet other = make_packet({.pid = 17, .adaptation_length = 7, .adaptation_flags = 0x10});
    EXPECT_EQ(ts_examine(&scan, idr.data()), TS_KEYFRAME);
    EXPECT_EQ(ts_examine(&scan, garbage.data()), TS_OTHER);
    EXPECT_EQ(ts_examine(&scan, other.data()), TS_OTHER);
    EXPECT_EQ(out.text(), "error start code\n");
}

TEST(FindKeyframe, ReturnsOffsetOfFirstKeyframePacket) {
    std::vector<Packet> packets(7, make_packet({.pid = 201, .unit_start = false}));
    packets[3] = make_packet(idr_packet());
    packets[5] = make_packet(idr_packet());
    Bytes datagram = join(packets);
    ts_scan scan = make_scan(nullptr, false);
    // Offsets are in bytes, so the keyframe at index 3 gives 564, and the later one at index 5
    // plays no part.
    EXPECT_EQ(ts_find_keyframe(&scan, datagram.data(), datagram.size()), 3 * 188);
    // One byte short of the fourth packet's end: an incomplete packet is not examined, so its
    // keyframe stays unseen.
    EXPECT_EQ(ts_find_keyframe(&scan, datagram.data(), 3 * 188 + 187), -1);
    EXPECT_EQ(ts_find_keyframe(&scan, datagram.data(), 0), -1);
}

TEST(FindKeyframe, ComplainsAboutSyncByteAndExaminesPacketAnyway) {
    Packet p = make_packet(idr_packet());
    p[0] = 0x48;
    Capture err;
    ts_scan scan = make_scan(nullptr, false, err.file());
    EXPECT_EQ(ts_find_keyframe(&scan, p.data(), p.size()), 0);
    // rfind from position 0 tests only how the message begins. The complaint does not alter the
    // result, and the keyframe is still found at offset 0.
    EXPECT_EQ(err.text().rfind("Wrong packet start byte: ", 0), 0u);
}

}  // namespace
