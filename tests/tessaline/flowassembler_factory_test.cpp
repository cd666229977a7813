/*
 * Checks which factory function a written module class name leads to. One table pairs the plain
 * class names with their factories, the other pairs names as configurations spell them with a
 * factory or with null, and the tests run the rows through lookup_factory and compare function
 * addresses. A name matches when it begins with a known class name, whatever follows; shortened
 * names, other letter case and leading blanks find nothing.
 */
#include <string>

#include <gtest/gtest.h>

#include "tessaline/flowassembler.hpp"
#include "tessaline/flowassembler_factory.hpp"

namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

// The factory is only compared, never called, so a row needs no parameters. A null factory marks a
// name that must not resolve. Two names may share one factory, as HlsServer and FragmentSrv do.
struct ClassCase {
    char const* klass;
    fa::factory_function factory;
};

// Every name of the module class table with the factory it must reach, one line each.
ClassCase const table_names[] = {
    {"Demuxer", fa::create_Demuxer},
    {"FakeSDI", fa::create_FakeSDI},
    {"FileDemuxer", fa::create_FileDemuxer},
    {"FilterStream", fa::create_FilterStream},
    {"ImageResampler", fa::create_ImageResampler},
    {"Logger", fa::create_Logger},
    {"MetaDemuxer", fa::create_MetaDemuxer},
    {"MonoChecker", fa::create_MonoChecker},
    {"PicDemuxer", fa::create_PicDemuxer},
    {"SimpleDemuxer", fa::create_SimpleDemuxer},
    {"SocketReader", fa::create_SocketReader},
    {"Thread", fa::create_Thread},
    {"VDecoder", fa::create_VDecoder},
    {"VEncoder", fa::create_VEncoder},
    {"AVMuxer", fa::create_AVMuxer},
    {"FileReader", fa::create_FileReader},
    {"FileWriter", fa::create_FileWriter},
    {"PbReader", fa::create_PbReader},
    {"PbWriter", fa::create_PbWriter},
    {"VTTWriter", fa::create_VTTWriter},
    {"ADecoder", fa::create_ADecoder},
    {"AEncoder", fa::create_AEncoder},
    {"AudioResampler", fa::create_AudioResampler},
    {"BSFilters", fa::create_BSFilters},
    {"FixSubTimestamp", fa::create_FixSubTimestamp},
    {"SDecoder", fa::create_SDecoder},
    {"SEncoder", fa::create_SEncoder},
    {"AVRenum", fa::create_AVRenum},
    {"OrderPacket", fa::create_OrderPacket},
    {"RemoveOverflow", fa::create_RemoveOverflow},
    {"ShiftStreams", fa::create_ShiftStreams},
    {"ShiftTimestamps", fa::create_ShiftTimestamps},
    {"TSNormalizer", fa::create_TSNormalizer},
    {"_OrderPacket", fa::create__OrderPacket},
    {"DashServer", fa::create_DashServer},
    {"Widevine", fa::create_Widevine},
    {"SyncGop", fa::create_SyncGop},
    {"HlsWriter", fa::create_HlsWriter},
    {"FileHlsSaver", fa::create_FileHlsSaver},
    {"M3U8Maker", fa::create_M3U8Maker},
    {"HlsTable", fa::create_HlsTable},
    {"AesHls", fa::create_AesHls},
    {"HlsKeyFeed", fa::create_HlsKeyFeed},
    {"HlsControl", fa::create_HlsControl},
    {"FragmentsMapSaver", fa::create_FragmentsMapSaver},
    {"AACWriter", fa::create_AACWriter},
    {"HlsSubSaver", fa::create_HlsSubSaver},
    {"HlsServer", fa::create_HlsServer},
    {"FragmentSrv", fa::create_HlsServer},
    {"MpegTsServer", fa::create_MpegTsServer},
    {"PNGOverlay", fa::create_PNGOverlay},
    {"Overlay", fa::create_Overlay},
    {"SubOverlay", fa::create_SubOverlay},
    {"VideoFilters", fa::create_VideoFilters},
    {"VideoFilter", fa::create_VideoFilter},
    {"FilterComplex", fa::create_FilterComplex},
    {"AudioFilters", fa::create_AudioFilters},
};

// Class names as configurations write them, with what they resolve to.
ClassCase const written_names[] = {
    {"Logger2", fa::create_Logger},
    {"Logger#audio", fa::create_Logger},
    {"Thread2", fa::create_Thread},
    {"Thread ", fa::create_Thread},
    {"Threa", nullptr},
    {"thread", nullptr},
    {"logger", nullptr},
    {" Logger", nullptr},
    {"L", nullptr},
    {"", nullptr},
    {"NoSuchClass", nullptr},
};

}  // namespace

// VideoFilter is the beginning of VideoFilters, yet each has its own factory, so matching by
// prefix has to prefer the longer name. This test fails if the shorter one is taken first.
TEST(LookupFactory, EveryTableNameReachesItsFactory) {
    for (auto const& tc : table_names)
        EXPECT_EQ(fa::lookup_factory(tc.klass), tc.factory) << tc.klass;
}

TEST(LookupFactory, ATableNameFollowedByMoreCharactersStillMatches) {
    // None of these tails begins with "s", so VideoFilter with a tail never turns into
    // VideoFilters, and each row keeps its own factory.
    for (auto const& tc : table_names)
        for (char const* tail : {"2", " ", "#x", "_long_tail_of_characters"})
            EXPECT_EQ(fa::lookup_factory(tc.klass + std::string(tail)), tc.factory) << tc.klass << tail;
}

// A trailing blank counts as one more character after the name, so "Thread " resolves, while "
// Logger" does not. The empty name and "L" are beginnings of class names rather than the reverse,
// and find nothing.
TEST(LookupFactory, WrittenNamesResolveByPrefixWithoutFoldingOrTrimming) {
    // The quotes in the failure text make blanks and the empty name visible.
    for (auto const& tc : written_names)
        EXPECT_EQ(fa::lookup_factory(tc.klass), tc.factory) << '"' << tc.klass << '"';
}
