// The module classes a configuration can name, each mapped to its factory create_<Name>.
#pragma once

#include "tessaline/factorycontext.hpp"

// The module classes a configuration can name. Each line adds one class: the name maps to
// the factory create_<Name>, defined beside its filter in src/factories. A class name
// resolves to the longest of these names that is a prefix of it, so Logger2 and
// "Thread " reach create_Logger and create_Thread.
#define TESSALINE_MODULE_CLASSES(X) \
    X(Demuxer)                      \
    X(FakeSDI)                      \
    X(FileDemuxer)                  \
    X(FilterStream)                 \
    X(ImageResampler)               \
    X(Logger)                       \
    X(MetaDemuxer)                  \
    X(MonoChecker)                  \
    X(PicDemuxer)                   \
    X(SimpleDemuxer)                \
    X(SocketReader)                 \
    X(Thread)                       \
    X(VDecoder)                     \
    X(VEncoder)                     \
    X(AVMuxer)                      \
    X(FileReader)                   \
    X(FileWriter)                   \
    X(PbReader)                     \
    X(PbWriter)                     \
    X(VTTWriter)                    \
    X(ADecoder)                     \
    X(AEncoder)                     \
    X(AudioResampler)               \
    X(BSFilters)                    \
    X(FixSubTimestamp)              \
    X(SDecoder)                     \
    X(SEncoder)                     \
    X(AVRenum)                      \
    X(OrderPacket)                  \
    X(RemoveOverflow)               \
    X(ShiftStreams)                 \
    X(ShiftTimestamps)              \
    X(TSNormalizer)                 \
    X(_OrderPacket)                 \
    X(DashServer)                   \
    X(Widevine)                     \
    X(SyncGop)                      \
    X(HlsWriter)                    \
    X(FileHlsSaver)                 \
    X(M3U8Maker)                    \
    X(HlsTable)                     \
    X(AesHls)                       \
    X(HlsKeyFeed)                   \
    X(HlsControl)                   \
    X(FragmentsMapSaver)            \
    X(AACWriter)                    \
    X(HlsSubSaver)                  \
    X(HlsServer)                    \
    X(MpegTsServer)                 \
    X(PNGOverlay)                   \
    X(Overlay)                      \
    X(SubOverlay)                   \
    X(VideoFilters)                 \
    X(VideoFilter)                  \
    X(FilterComplex)                \
    X(AudioFilters)                 \
    X(FillGap)                      \
    X(Evergreen)                    \
    X(SyncStreams)                  \
    X(ForceStreams)                 \
    X(Switch)                       \
    X(TimeOut)                      \
    X(PacketBuffer)                 \
    X(Shaper)                       \
    X(DropCache)                    \
    X(TestDrop)                     \
    X(TestShift)                    \
    X(TestMangleStream)             \
    X(Shuffler)                     \
    X(ScteScheduled)                \
    X(CueFilter)                    \
    X(SCTEInject)                   \
    X(SCTEInsert)                   \
    X(CueExtract)                   \
    X(HWDecoder)                    \
    X(HWEncoder)                    \
    X(HWImageResampler)             \
    X(HWOpaqueDecoder)              \
    X(HWOpaqueEncoder)              \
    X(CudaOverlay)                  \
    X(CudaThumbnail)                \
    X(DDecoder)                     \
    X(CueBlackout)                  \
    X(ScheduledBlackout)            \
    X(DtmfDetector)                 \
    X(DtmfSpecify)                  \
    X(AudioGain)                    \
    X(AudioAnalyse)                 \
    X(AudioMute)                    \
    X(AudioShaper)                  \
    X(AudioTrackSelector)           \
    X(MergeChannels)                \
    X(RtmpServer)                   \
    X(EncoderMetrics)               \
    X(SceneDetector)

// Further names for a class above: X(alias, Name) maps alias to create_Name.
#define TESSALINE_MODULE_ALIASES(X) \
    X(FragmentSrv, HlsServer)       \
    X(Timeout, TimeOut)             \
    X(RtmpBroadcaster, RtmpServer)

namespace zq::korvalis::tessaline::flowassembler {

// The ## operator pastes the list entry onto create_, so X(Demuxer) becomes
// boost::shared_ptr<Filter> create_Demuxer(FactoryContext const& ctx); and X(_OrderPacket) becomes
// create__OrderPacket, with two underscores, a different function from create_OrderPacket. An
// entry therefore has to be a plain identifier fragment, without quotes or blanks. The semicolon
// belongs to the macro because the list puts no separator between its entries. The definition
// beside each filter must repeat this signature in this namespace: another parameter type would
// define an unrelated overload and leave the declared function undefined at link time.
#define TESSALINE_DECLARE_FACTORY(name) boost::shared_ptr<Filter> create_##name(FactoryContext const& ctx);
// Expands the class list with the macro above, giving one declaration per entry, so a new line in
// the list is enough to declare its factory here. A declaration needs no body, so an entry whose
// factory is not defined still compiles and fails only at link time, once something refers to it.
// The order of entries has no effect on these declarations. The aliases are not expanded, since
// they add no functions: FragmentSrv leads to create_HlsServer, which the HlsServer entry
// declares, so the second name of an alias has to be in the class list. Only the helper macro is
// undefined afterwards; both lists stay defined, so a file that includes this header can expand
// them again with a macro of its own.
TESSALINE_MODULE_CLASSES(TESSALINE_DECLARE_FACTORY)
#undef TESSALINE_DECLARE_FACTORY

}  // namespace zq::korvalis::tessaline::flowassembler
