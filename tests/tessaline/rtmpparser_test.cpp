// The RTMP parser fed client bytes in any split: chunks, control and commands.
#include "tessaline/rtmp/rtmpparser.hpp"

#include <gtest/gtest.h>

#include "rtmp_bytes.hpp"
#include "tessaline/rtmp/amfreader.hpp"
#include "tessaline/rtmp/packetwriter.hpp"

namespace tessaline_test {
namespace {

// A parser whose output and hooks are recorded.
class Recorder : public RtmpParser {
public:
    Recorder() : RtmpParser(&RtmpParser::START) {}

    void feed(Bytes const& b) { parse_data(reinterpret_cast<char const*>(b.data()), b.size()); }

    // Leaves the parser past the handshake with sent empty, so index 0 in a test is the first
    // reply to its own bytes. The zero at c1[4] picks the plain form.
    void handshake() {
        Bytes c1(1536, 9);
        c1[4] = 0;
        feed(cat({{3}, c1, c1}));
        sent.clear();
    }

    // One entry for each call of send_reply, so tests can check how many replies went out as well
    // as their bytes.
    std::vector<Bytes> sent;
    std::vector<std::string> commands;
    // The three audio vectors grow together: an index means the same message in each.
    std::vector<std::size_t> audio_sizes;
    std::vector<Bytes> audio_bodies;
    std::vector<unsigned> audio_ts;
    int plays = 0;

protected:
    void send_reply(IBuffer::sptr b) override { sent.push_back(bytes_of(b)); }
    void on_rtmp_invoke2(RTMP::Header*, AMF::Array const& values) override {
        // boost::get throws boost::bad_get if the first value is not a string.
        commands.push_back(boost::get<std::string>(values.at(0)));
    }
    void on_rtmp_audio(RTMP::Header* h) override {
        audio_sizes.push_back(h->size());
        audio_bodies.emplace_back(h->ptr(0), h->ptr(0) + h->size());
        audio_ts.push_back(h->calc_ts_);
    }
    // Only counts, so the replies to a play that the tests see are sent outside this hook.
    void process_play(RTMP::Header*, AMF::Array const&) override { ++plays; }
};

std::string error_of(Recorder& r, Bytes const& b) {
    try {
        r.feed(b);
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

TEST(RtmpParser, HandshakeAnswersOnceWhateverTheSplit) {
    Bytes c1(1536, 4);
    c1[4] = 0;
    Bytes all = cat({{3}, c1, c1});
    // The 3073 bytes go in whole, one at a time, and in pieces of 1000, which cut once inside C1
    // and twice inside C2.
    for (std::size_t step : {all.size(), std::size_t(1), std::size_t(1000)}) {
        Recorder r;
        for (std::size_t at = 0; at < all.size(); at += step)
            r.feed(Bytes(all.begin() + at, all.begin() + std::min(all.size(), at + step)));
        ASSERT_EQ(r.sent.size(), 1u) << step;
        // S0, S1 and S2 in one reply: 1 + 1536 + 1536 bytes. The last 1536 must repeat the
        // client's C1.
        EXPECT_EQ(r.sent[0].size(), 3073u);
        EXPECT_EQ(Bytes(r.sent[0].end() - 1536, r.sent[0].end()), c1);
        EXPECT_TRUE(r.handshaken());
    }
    Recorder wrong;
    // The version byte is refused on its own, before any of C1 has come.
    EXPECT_EQ(error_of(wrong, {6}), "Wrong rtmp version");
    EXPECT_TRUE(wrong.sent.empty());
}

TEST(RtmpParser, ConnectCreateStreamAndPlayAnswers) {
    Recorder r;
    r.handshake();
    r.feed(command(3, {str("connect"), 5.0, object({{"app", str("live")}, {"objectEncoding", AMF::Value(0.0)}})}));
    ASSERT_EQ(r.sent.size(), 4u);
    // The first 12 bytes are a type-0 header: chunk stream, 3 bytes of time, 3 of length, the
    // type, 4 of message stream. Lengths 4, 5 and 6 match the payloads that follow in these three
    // replies.
    EXPECT_EQ(r.sent[0], (Bytes{2, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0x20, 0, 0, 0}));
    EXPECT_EQ(r.sent[1], (Bytes{2, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0x20, 0, 0, 0, 2}));
    EXPECT_EQ(r.sent[2], (Bytes{2, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Bytes result = r.sent[3];
    // Guards the index below: 12 header bytes and 128 of payload put the next chunk's header at
    // 140.
    ASSERT_GT(result.size(), 140u);
    EXPECT_EQ(Bytes(result.begin(), result.begin() + 4), (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(result[7], 20);
    EXPECT_EQ(result[12 + 128], 0xC3) << "the answer is longer than one 128-byte chunk";
    // The continuation byte is no part of the AMF data and has to go before the reader sees the
    // payload.
    result.erase(result.begin() + 12 + 128);
    std::ostringstream text;
    text << AMF::Reader(std::string(result.begin() + 12, result.end()), 0).read();
    // The answer to connect carries transaction 1 although the command was sent with 5;
    // createStream below gets its own 4 back.
    EXPECT_EQ(text.str(),
              "a[s:_result n:1 obj{ fmsVer=s:FMS/3,0,1,123 ; capabilities=n:31 } obj{ level=s:status ; "
              "code=s:NetConnection.Connect.Success ; description=s:Connection succeeded ; "
              "objectEncoding=n:0 } ]");
    EXPECT_EQ(r.app(), "live");

    r.sent.clear();
    r.feed(command(3, {str("createStream"), 4.0, AMF::Value()}));
    ASSERT_EQ(r.sent.size(), 1u);
    // The length 0x1D is 29: 10 bytes for the string, 9 for transaction 4 (0x40 0x10), 1 for null
    // and 9 for stream id 1 (0x3F 0xF0).
    EXPECT_EQ(r.sent[0],
              (Bytes{3,   0, 0,    0,    0, 0, 0x1D, 20, 0, 0, 0, 0, 2,    0,    7, '_', 'r', 'e', 's', 'u', 'l',
                     't', 0, 0x40, 0x10, 0, 0, 0,    0,  0, 0, 5, 0, 0x3F, 0xF0, 0, 0,   0,   0,   0,   0}));

    r.sent.clear();
    r.feed(command(8, {str("play"), 0.0, AMF::Value(), str("x")}));
    EXPECT_EQ(r.plays, 1);
    ASSERT_EQ(r.sent.size(), 4u);
    // Announces chunks of 0x1000, that is 4096 bytes, the value w_chunk_size must show afterwards.
    EXPECT_EQ(r.sent[0], (Bytes{2, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0x10, 0}));
    EXPECT_EQ(r.sent[1], (Bytes{2, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}));
    EXPECT_EQ(r.sent[2], (Bytes{2, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    // The low length byte is copied from the reply itself and so is not checked. The message
    // stream is 1, as createStream answered, with its low byte first.
    EXPECT_EQ(Bytes(r.sent[3].begin(), r.sent[3].begin() + 12),
              (Bytes{4, 0, 0, 0, 0, 0, r.sent[3][6], 20, 1, 0, 0, 0}));
    EXPECT_EQ(r.w_chunk_size(), 4096u);
    EXPECT_EQ(r.commands, (std::vector<std::string>{"connect", "createStream", "play"}));
}

TEST(RtmpParser, PublishIsRefused) {
    Recorder r;
    r.handshake();
    r.feed(command(7, {str("publish"), 5.0, AMF::Value(), str("x")}));
    ASSERT_EQ(r.sent.size(), 1u);
    std::string body(r.sent[0].begin() + 12, r.sent[0].end());
    EXPECT_NE(body.find("NetStream.Publish.Denied"), std::string::npos);
    // The refusal goes out on the chunk stream the publish came in on.
    EXPECT_EQ(r.sent[0][0], 7);
}

TEST(RtmpParser, ChunkStreamIds) {
    struct Case {
        Bytes basic;
    };
    // The one-byte form names stream 3, the two-byte form 64 plus its byte (64 and 319), the
    // three-byte form 64 + 0 + 1 * 256 = 320.
    for (auto const& c : {Case{{0x03}}, Case{{0x00, 0}}, Case{{0x00, 255}}, Case{{0x01, 0, 1}}}) {
        Recorder r;
        r.handshake();
        Bytes msg = cat({c.basic, {0, 0, 0, 0, 0, 1, 8, 0, 0, 0, 0, 0xAF}});
        // Cutting after one byte splits the longer forms inside the basic header, so the parser
        // has to wait for the rest.
        r.feed(Bytes(msg.begin(), msg.begin() + 1));
        r.feed(Bytes(msg.begin() + 1, msg.end()));
        EXPECT_EQ(r.audio_sizes, (std::vector<std::size_t>{1})) << int(c.basic.size());
    }
}

TEST(RtmpParser, InterleavedMessagesAndContinuations) {
    Recorder r;
    r.handshake();
    Bytes a = client_message(4, 8, Bytes(200, 1));
    Bytes b = client_message(5, 8, Bytes(150, 2));
    // First chunks of both, then the rest of both.
    r.feed(cat({Bytes(a.begin(), a.begin() + 140), Bytes(b.begin(), b.begin() + 140), Bytes(a.begin() + 140, a.end()),
                Bytes(b.begin() + 140, b.end())}));
    EXPECT_EQ(r.audio_sizes, (std::vector<std::size_t>{200, 150}));
    // A type-3 chunk after a complete message starts the next one like it.
    r.feed(cat({{0xC4}, Bytes(128, 3), {0xC4}, Bytes(72, 3)}));
    // The third message has no length of its own: 128 + 72 bytes complete it because it takes over
    // the 200 of the first on stream 4.
    EXPECT_EQ(r.audio_sizes, (std::vector<std::size_t>{200, 150, 200}));
}

TEST(RtmpParser, AMessageInterruptedByANewHeaderIsDropped) {
    Recorder r;
    r.handshake();
    Bytes a = client_message(4, 8, Bytes(200, 1));
    // The first chunk of a, then a new message on its chunk stream: only that one arrives,
    // without a's bytes before it, and so does the next message alike.
    r.feed(cat({Bytes(a.begin(), a.begin() + 12 + 128), client_message(4, 8, Bytes(50, 2))}));
    r.feed(cat({Bytes(a.begin(), a.begin() + 12 + 128), client_message(4, 8, Bytes(30, 3))}));
    EXPECT_EQ(r.audio_sizes, (std::vector<std::size_t>{50, 30}));
    // The fill bytes tell the messages apart: a 1 in either body would be left over from the
    // interrupted message.
    EXPECT_EQ(r.audio_bodies, (std::vector<Bytes>{Bytes(50, 2), Bytes(30, 3)}));
}

TEST(RtmpParser, UnfinishedMessagesAreCappedTogether) {
    // Messages of the largest size, each begun with one chunk of half of it on a chunk
    // stream of its own: two streams' worth fit, the next chunk is refused.
    std::size_t const half = RtmpParser::max_message_size / 2;
    std::size_t const fitting = RtmpParser::max_unfinished_bytes / half;
    Recorder r;
    r.handshake();
    // Raises the chunk size the parser reads to half a message, so that each piece below counts as
    // a single chunk. The size is sent as four bytes, high byte first.
    r.feed(client_message(2, 1, {0, std::uint8_t(half >> 16), std::uint8_t(half >> 8), std::uint8_t(half)}));
    std::string error;
    std::size_t begun = 0;
    try {
        for (; begun <= fitting; ++begun) {
            Bytes m = client_message(std::uint8_t(4 + begun), 8, Bytes(RtmpParser::max_message_size, 1), 0,
                                     std::uint32_t(half));
            // Header and first half only: the message stays unfinished and its bytes stay counted.
            r.feed(Bytes(m.begin(), m.begin() + 12 + std::ptrdiff_t(half)));
        }
    } catch (std::exception const& e) {
        error = e.what();
    }
    // begun goes up only after feed returns, so at the throw it is the number of chunks accepted.
    // Without a throw it would end at fitting + 1.
    EXPECT_EQ(begun, fitting);
    EXPECT_EQ(error, "unfinished messages hold more than 2097152 bytes");
    EXPECT_TRUE(r.audio_sizes.empty());
}

TEST(RtmpParser, AudioTimestampsAreNumbered) {
    Recorder r;
    r.handshake();
    r.feed(client_message(4, 8, {1}, 1000));
    // Two type-2 chunks: each has just a time step of 23 and one payload byte, and takes length
    // and type from the message before.
    r.feed({0x84, 0, 0, 23, 0xAF, 0x84, 0, 0, 23, 0xAF});
    r.feed(client_message(4, 8, {1}, 900));
    // Numbering starts at 0 whatever the first time is, then adds the steps: 23, 46. The jump back
    // from 1046 to 900 gives one more than the last, 47.
    EXPECT_EQ(r.audio_ts, (std::vector<unsigned>{0, 23, 46, 47}));
}

TEST(RtmpParser, ExtendedTimestampAndChunkSize) {
    Recorder r;
    r.handshake();
    r.feed(client_message(4, 1, {0, 0, 0x10, 0}));
    EXPECT_EQ(r.r_chunk_size(), 4096u);
    // The time needs more than 24 bits and so goes in the extended field; at 4096 the body fits in
    // one chunk.
    r.feed(client_message(4, 8, Bytes(3000, 1), 0x01000000, 4096));
    EXPECT_EQ(r.audio_sizes, (std::vector<std::size_t>{3000}));
    Recorder small;
    small.handshake();
    // 0xFFFFFF in the time field points to the extended one, here 5. The type-3 chunk repeats
    // those four bytes before the last 2 of the 130 body bytes.
    small.feed(
        cat({{0x04, 0xFF, 0xFF, 0xFF, 0, 0, 130, 8, 0, 0, 0, 0, 0, 0, 0, 5}, Bytes(128, 1), {0xC4, 0, 0, 0, 5, 1, 1}}));
    EXPECT_EQ(small.audio_sizes, (std::vector<std::size_t>{130}));
}

TEST(RtmpParser, ProtocolErrors) {
    struct Case {
        Bytes input;
        std::string error;
    };
    // Only a header, with length 0x100001 = 1048577: the size is refused before any body arrives.
    Bytes big = {0x03, 0, 0, 0, 0x10, 0, 1, 20, 0, 0, 0, 0};
    // A command and a data message whose AMF nests one level too deep.
    Bytes nested{0x02, 0, 4, 'p', 'l', 'a', 'y'};
    // Each turn opens an array of one element inside the last; counting from 0 through max_depth
    // makes one level too many.
    for (int i = 0; i <= AMF::Reader::max_depth; ++i)
        nested.insert(nested.end(), {0x0A, 0, 0, 0, 1});
    nested.push_back(0x05);
    std::string const too_deep = "AMF document refused: nested deeper than 32 levels";
    for (auto const& c :
         {Case{{0xC3, 1}, "Invalid packet size 1"}, Case{client_message(2, 1, {0, 0, 1}), "Invalid packet size 6"},
          Case{client_message(2, 1, {0, 0, 0, 0}), "Invalid chunk size 0"},
          Case{client_message(2, 1, {0x80, 0, 0, 0}), "Invalid chunk size 2147483648"},
          Case{client_message(2, 3, {0}), "Invalid packet size 5"},
          Case{client_message(2, 4, {0}), "Invalid packet size 3"},
          Case{client_message(2, 5, {0}), "Invalid packet size 2"}, Case{big, "message too large: 1048577"},
          Case{command(3, {1.0}), "boost::bad_get: failed value get using boost::get"},
          Case{client_message(3, 20, nested), too_deep}, Case{client_message(3, 18, nested), too_deep}}) {
        Recorder r;
        r.handshake();
        EXPECT_EQ(error_of(r, c.input), c.error);
    }
}

TEST(RtmpParser, ChunkStreamsAreCapped) {
    Recorder r;
    r.handshake();
    std::string error;
    try {
        // The two-byte form gives each turn a new stream, 64 + id, with an empty message, so no
        // unfinished bytes pile up. The id has one byte: with a limit above 255 the streams would
        // repeat.
        for (int id = 0; id <= int(RtmpParser::max_chunk_streams); ++id)
            r.feed({0x00, std::uint8_t(id), 0, 0, 0, 0, 0, 0, 0x16, 0, 0, 0, 0});
    } catch (std::exception const& e) {
        error = e.what();
    }
    EXPECT_EQ(error, "too many chunk streams");
}

TEST(RtmpParser, AcknowledgesReceivedBytes) {
    Recorder r;
    r.handshake();
    Bytes filler = client_message(4, 22, Bytes(125000, 0), 0, 1 << 20);
    r.feed(filler);
    ASSERT_FALSE(r.sent.empty());
    EXPECT_EQ(Bytes(r.sent[0].begin(), r.sent[0].begin() + 12), (Bytes{2, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0}));
    // The count starts at the connection's first byte, handshake included: 1 + 3072 + 125012 =
    // 128085, sent high byte first.
    std::uint32_t count = 1 + 2 * 1536 + std::uint32_t(filler.size());
    EXPECT_EQ(
        Bytes(r.sent[0].begin() + 12, r.sent[0].end()),
        (Bytes{std::uint8_t(count >> 24), std::uint8_t(count >> 16), std::uint8_t(count >> 8), std::uint8_t(count)}));
}

}  // namespace
}  // namespace tessaline_test
