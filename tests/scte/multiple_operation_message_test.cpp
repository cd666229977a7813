/*
 * Tests decoding and encoding of SCTE-104 multiple operation messages. Most cases start from one
 * sample packet or from hex text, decode it through decoded_message or error_of, and check the
 * fields; many then encode again and compare bytes. Decoding takes the message without the 0x08
 * prefix, while encode adds the prefix on request and the setters add it by themselves, so byte
 * offsets in data() differ by one between the two forms.
 */
#include <gtest/gtest.h>

#include "scte/multiple_operation_message.hpp"
#include "scte_test_helpers.hpp"

using namespace scte_104;
using scte_test::base64;
using scte_test::Bytes;
using scte_test::hex;

namespace {

// The system's SCTE-104 packet: the prefix 0x08, then a 30-byte message
// with one splice request.
char const* const prefixed_sample = "CP//AB4AAKsAAAAAAQEBAA4BQAACtAAAAeAEsAAAAA==";

// Drops the prefix byte of the 31-byte packet, which leaves the 30 bytes that decode() expects.
Bytes sample_message() {
    Bytes const packet = base64(prefixed_sample);
    return Bytes(packet.begin() + 1, packet.end());
}

MultipleOperationMessage decoded_message(Bytes const& bytes) {
    MultipleOperationMessage m(bytes.data(), bytes.size());
    m.decode();
    return m;
}

// Gives the text of the runtime_error that decode() throws, or an empty string when it accepts the
// bytes. An exception of another type passes through and fails the test.
std::string error_of(Bytes const& bytes) {
    MultipleOperationMessage m(bytes.data(), bytes.size());
    try {
        m.decode();
    } catch (std::runtime_error const& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(MultipleOperationMessage, DecodesTheSample) {
    auto const m = decoded_message(sample_message());
    EXPECT_EQ(m.reserved(), 0xFFFF);
    // The size counts the whole message, with the reserved field and the size itself: 12 bytes up
    // to num_ops, 4 for the operation's id and length, and 14 of data make 30. The position after
    // decoding is the same 30, so no byte is left over.
    EXPECT_EQ(m.message_size(), 30);
    EXPECT_EQ(m.protocol_version(), 0);
    EXPECT_EQ(m.as_index(), 0);
    EXPECT_EQ(m.message_number(), 0xAB);
    EXPECT_EQ(m.dpi_pid_index(), 0);
    EXPECT_EQ(m.splice_protocol_version(), 0);
    EXPECT_EQ(m.timestamp().time_type(), 0);
    EXPECT_EQ(m.num_ops(), 1);
    EXPECT_EQ(m.position(), 30u);
    ASSERT_EQ(m.operations().size(), 1u);
    auto const& op = m.operations()[0];
    EXPECT_EQ(op.operation_id(), SPLICE_REQUEST_DATA);
    EXPECT_EQ(op.data_length(), 14);
    EXPECT_EQ(op.data().size(), 14u);
    auto const& r = op.request_data();
    EXPECT_EQ(r.splice_insert_type(), SPLICE_START_NORMAL);
    EXPECT_EQ(splice_insert_type(r.splice_insert_type()), "SpliceStart_Normal");
    EXPECT_EQ(r.splice_event_id(), 0x400002B4u);
    EXPECT_EQ(r.unique_program_id(), 0);
    EXPECT_EQ(r.pre_roll_time(), 480);
    EXPECT_EQ(r.break_duration(), 1200);
    EXPECT_EQ(r.avail_num(), 0);
    EXPECT_EQ(r.avails_expected(), 0);
    EXPECT_EQ(r.auto_return_flag(), 0);
    EXPECT_EQ(m.to_hex(), "ffff001e0000ab00000000010101000e01400002b4000001e004b0000000");
}

TEST(MultipleOperationMessage, EncodesWithAndWithoutPrefix) {
    auto m = decoded_message(sample_message());
    m.encode(true);
    EXPECT_EQ(m.to_base64(), prefixed_sample);
    // The second encode must replace the bytes of the first, not append to them.
    m.encode(false);
    EXPECT_EQ(m.data(), sample_message());
}

TEST(MultipleOperationMessage, SettersReencodeSpliceRequests) {
    auto m = decoded_message(sample_message());
    m.set_break_duration(0, 600);
    // A setter encodes at once and with the prefix, hence 31 bytes. The request data then starts
    // at index 17, and after the type (1 byte), the event id (4) and the program id (2) the
    // pre-roll lies at 24 and 25 and the break duration at 26 and 27. 600 is 0x0258 and 1000 is
    // 0x03E8, high byte first.
    ASSERT_EQ(m.data().size(), 31u);
    EXPECT_EQ(m.data()[0], 0x08);
    EXPECT_EQ(m.data()[26], 0x02);
    EXPECT_EQ(m.data()[27], 0x58);
    m.set_preroll_time(0, 1000);
    EXPECT_EQ(m.data()[24], 0x03);
    EXPECT_EQ(m.data()[25], 0xE8);
    auto const before = m.data();
    // The message has one operation, so indexes 1 and -1 are both out of range; the setters must
    // ignore them without throwing or changing the bytes.
    m.set_preroll_time(1, 5);
    m.set_break_duration(-1, 5);
    EXPECT_EQ(m.data(), before);
}

TEST(MultipleOperationMessage, OtherOperationsAreFramedByTheirDataLength) {
    // Three operations with 7, 16 and 0 bytes of data: 12 + 11 + 20 + 4 = 47, or 0x2F. The splice
    // request has two bytes, EEEE, beyond the 14 that its fields take, so the third operation is
    // found only if the decoder steps by the data length and not by the size of the known fields.
    Bytes const bytes =
        hex("FFFF 002F 00 00 01 0000 00 00 03 "
            "010C 0007 00000001 02 4142 "
            "0101 0010 02 00000005 0001 0064 0032 01 02 01 EEEE "
            "0102 0000");
    auto m = decoded_message(bytes);
    ASSERT_EQ(m.operations().size(), 3u);
    EXPECT_EQ(m.operations()[0].operation_id(), PROPRIETARY_COMMAND_REQUEST_DATA);
    EXPECT_EQ(m.operations()[0].data(), hex("00000001 02 4142"));
    // An operation that is no splice request leaves its request_data at zero.
    EXPECT_EQ(m.operations()[0].request_data().splice_event_id(), 0u);
    auto const& request = m.operations()[1].request_data();
    EXPECT_EQ(request.splice_insert_type(), SPLICE_START_IMMEDIATE);
    EXPECT_EQ(request.splice_event_id(), 5u);
    EXPECT_EQ(request.pre_roll_time(), 100);
    EXPECT_EQ(request.auto_return_flag(), 1);
    EXPECT_EQ(m.operations()[1].data().size(), 16u);
    EXPECT_EQ(m.operations()[2].operation_id(), SPLICE_NULL_REQUEST_DATA);
    EXPECT_TRUE(m.operations()[2].data().empty());
    EXPECT_EQ(m.position(), bytes.size());

    m.encode(false);
    // The EEEE bytes must survive the round trip too.
    EXPECT_EQ(m.data(), bytes);
    m.set_break_duration(1, 7);
    // The setter wrote the prefix, so the new message starts one byte in. The length still has to
    // be 16 after the change, or the operation behind it would be read from the wrong place.
    MultipleOperationMessage again(m.data().data() + 1, m.data().size() - 1);
    again.decode();
    EXPECT_EQ(again.operations()[1].request_data().break_duration(), 7);
    EXPECT_EQ(again.operations()[1].data_length(), 16);
    EXPECT_EQ(again.operations()[2].operation_id(), SPLICE_NULL_REQUEST_DATA);
}

TEST(MultipleOperationMessage, Timestamps) {
    struct Case {
        char const* bytes;
        uint8_t type;
        std::vector<unsigned> values;
    };
    // Each time type has a field of its own size, which moves num_ops and changes the message
    // size: 12 bytes without a time, plus 6, 4 or 2 here, gives 0x12, 0x10 and 0x0E.
    Case const cases[] = {
        {"FFFF 0012 00 00 00 0000 00 01 01020304 0506 00", 1, {0x01020304, 0x0506}},
        {"FFFF 0010 00 00 00 0000 00 02 0A 0B 0C 0D 00", 2, {10, 11, 12, 13}},
        {"FFFF 000E 00 00 00 0000 00 03 07 01 00", 3, {7, 1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes const bytes = hex(c.bytes);
        auto m = decoded_message(bytes);
        auto const& t = m.timestamp();
        EXPECT_EQ(t.time_type(), c.type);
        std::vector<unsigned> values;
        if (c.type == 1)
            values = {t.utc_seconds(), t.utc_microseconds()};
        if (c.type == 2)
            values = {t.hours(), t.minutes(), t.seconds(), t.frames()};
        if (c.type == 3)
            values = {t.gpi_number(), t.gpi_edge()};
        EXPECT_EQ(values, c.values);
        EXPECT_TRUE(m.operations().empty());
        m.encode(false);
        EXPECT_EQ(m.data(), bytes);
    }
}

TEST(MultipleOperationMessage, EncodeComputesTheLengths) {
    Bytes bytes = sample_message();
    // Changes the low byte of the size from 30 to 153. Decoding keeps the wrong number without
    // comparing it to the bytes given; encode works the size out anew and stores it in the object
    // as well.
    bytes[3] = 0x99;
    auto m = decoded_message(bytes);
    EXPECT_EQ(m.message_size(), 0x99);
    m.encode(false);
    EXPECT_EQ(m.data(), sample_message());
    EXPECT_EQ(m.message_size(), 30);
}

TEST(MultipleOperationMessage, Refusals) {
    Bytes const sample = sample_message();
    struct Case {
        char const* name;
        Bytes bytes;
        char const* error;
    };
    // The last two cases differ in what is short. In the first the operation announces 5 bytes and
    // 2 are there; in the second all 4 announced bytes are there, but a splice request needs 14,
    // so it gets an error of its own.
    Case const cases[] = {
        {"reserved", hex("FFFE 001E"), "Reserved value must be equal to 0xFFFF"},
        {"time type", hex("FFFF 000C 00 00 00 0000 00 04 00"), "Unknown Timestamp time_type value"},
        {"empty", Bytes{}, "Message is truncated"},
        {"operation data past the end", hex("FFFF 0010 00 00 00 0000 00 00 01 0100 0005 0102"), "Message is truncated"},
        {"short splice request", hex("FFFF 0015 00 00 00 0000 00 00 01 0101 0004 01000000"),
         "splice_request_data is truncated"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.bytes), c.error);
    }
    // Every cut from 0 to 29 bytes must be refused. A cut inside the request data reports the
    // message as truncated, not the request, since the announced 14 bytes are missing.
    for (size_t size = 0; size < sample.size(); ++size)
        EXPECT_EQ(error_of(Bytes(sample.begin(), sample.begin() + static_cast<long>(size))), "Message is truncated")
            << "cut at " << size;

    // Uses the first case of the table, so "reserved" has to stay there. The bad value is stored
    // before the throw and can be read afterwards, while the size behind it has not been read and
    // is still 0.
    MultipleOperationMessage reserved(cases[0].bytes.data(), cases[0].bytes.size());
    EXPECT_THROW(reserved.decode(), std::runtime_error);
    EXPECT_EQ(reserved.reserved(), 0xFFFE);
    EXPECT_EQ(reserved.message_size(), 0);
}

TEST(MultipleOperationMessage, EncodeRefusesMissingOperations) {
    auto m = decoded_message(sample_message());
    // An empty list alone is no error, as the messages in Timestamps encode without operations.
    // Here the decoded message announced one, and the refusal must leave the earlier bytes in
    // data() untouched.
    m.operations().clear();
    EXPECT_THROW(m.encode(true), std::runtime_error);
    EXPECT_EQ(m.data(), sample_message());
}

TEST(MultipleOperationMessage, Names) {
    EXPECT_EQ(multiple_operation_type(SPLICE_REQUEST_DATA),
              "Normally used request to send SCTE 35 message or messages");
    EXPECT_EQ(multiple_operation_type(PROPRIETARY_COMMAND_REQUEST_DATA),
              "Adds a proprietary descriptor to another operation");
    EXPECT_EQ(multiple_operation_type(UPDATE_CONTROLWORD_DATA), "Update ControlWord Data database");
    // The two lookups treat unknown values differently: an operation id outside the table is named
    // "Reserved", an insert type outside it gets an empty name.
    EXPECT_EQ(multiple_operation_type(static_cast<MultipleOperationId>(0x0200)), "Reserved");
    EXPECT_EQ(splice_insert_type(RESERVED), "Reserved");
    EXPECT_EQ(splice_insert_type(SPLICE_CANCEL), "Splice_Cancel");
    EXPECT_EQ(splice_insert_type(static_cast<SpliceInsertType>(6)), "");
}
