/*
 * Turns one table of names and numbers into the declarations of the layer's own ids. The table is
 * a macro that takes another macro as its argument and applies it to each name and number pair, so
 * one list can yield different code depending on what it is handed. Here it is handed a macro that
 * declares each name as an external constant, while ownId holds the rule that makes a full id out
 * of a number. The table macro stays defined after the header ends, so a source file that includes
 * it can expand the same list again with a macro of its own.
 */
#pragma once
// Every id the layer makes for itself: its interfaces, classes, categories,
// property sets and types that have no published value of their own. They
// are one family, told apart by the low byte of the first field, and this
// list is the only place that gives out a number, so that no two ids share
// one (a filter that answers an interface by its id would otherwise hand
// one interface to whoever asks for the other). Classes, categories and
// types may stand in a registry file, so their numbers never change; a new
// id takes a number no line below uses. Numbers 0xf0 to 0xff are left to
// the tests' own filters.
#include "klfilterbase.h"

#include <cstdint>

namespace fg {

// Maps a number from the list to a full id. Two results differ exactly when their numbers differ,
// because the number enters the first field only and the other fields are fixed. Being constexpr,
// it is implicitly inline, so the header may be included in many source files without clashing
// definitions. It also lets a constant built from it be initialised at compile time, before the
// constructors of static objects in other source files run and perhaps compare ids. It does not
// check its argument: keeping numbers within one byte and free of duplicates is up to the list.
constexpr Guid ownId(uint32_t n)
{
  // The base ends in a zero byte, so adding a number from 0x00 to 0xff fills that byte without a
  // carry: 0x0b gives 0x4b4c460b and 0xe8 gives 0x4b4c46e8. A number of 0x100 would carry into the
  // next byte and give 0x4b4c4700, outside the family that is told apart by its low byte alone.
  // The base and the remaining fields are as fixed as the numbers are: changing any of them would
  // change every id made here at once, including those of classes, categories and types that a
  // registry file may already hold.
  return Guid{0x4b4c4600u + n, 0x7a31, 0x4d52, {0xa1, 0x9e, 0x5c, 0x3b, 0x20, 0x4e, 0x71, 0x8d}};
}

// X(name, number)
#define FG_OWN_IDS(X)                                                                                                  \
  /* the objects, the graph and its devices */                                                                         \
  X(IID_IUnknown, 0x01)                                                                                                \
  X(IID_IPin, 0x02)                                                                                                    \
  X(IID_IBaseFilter, 0x03)                                                                                             \
  X(IID_IMediaSeeking, 0x04)                                                                                           \
  X(IID_IIPDVDec, 0x05)                                                                                                \
  X(IID_IGraphBuilder, 0x06)                                                                                           \
  X(IID_IMediaControl, 0x07)                                                                                           \
  X(IID_IMediaFilter, 0x08)                                                                                            \
  X(IID_IMediaEventEx, 0x09)                                                                                           \
  X(IID_IMediaEventSink, 0x0a)                                                                                         \
  X(IID_IClassFactory, 0x0b)                                                                                           \
  X(IID_ICaptureGraphBuilder2, 0x0c)                                                                                   \
  X(IID_IReferenceClock, 0x0d)                                                                                         \
  X(IID_ICreateDevEnum, 0x0e)                                                                                          \
  X(IID_IEnumMoniker, 0x0f)                                                                                            \
  X(IID_IMoniker, 0x10)                                                                                                \
  X(IID_IPropertyBag, 0x11)                                                                                            \
  X(IID_IAMExtDevice, 0x12)                                                                                            \
  X(IID_IAMExtTransport, 0x13)                                                                                         \
  X(IID_IAMTimecodeReader, 0x14)                                                                                       \
  X(IID_IAMCameraControl, 0x15)                                                                                        \
  X(IID_IAMVideoProcAmp, 0x16)                                                                                         \
  X(IID_IAMAnalogVideoDecoder, 0x17)                                                                                   \
  X(IID_IAMVideoCompression, 0x18)                                                                                     \
  X(IID_IAMVideoControl, 0x19)                                                                                         \
  X(IID_IKsPropertySet, 0x1a)                                                                                          \
  X(IID_IAMDroppedFrames, 0x1b)                                                                                        \
  /* persistent streams, positions and property pages */                                                               \
  X(IID_ISequentialStream, 0x30)                                                                                       \
  X(IID_IPersistStream, 0x31)                                                                                          \
  X(IID_IMediaPosition, 0x32)                                                                                          \
  X(IID_ISpecifyPropertyPages, 0x33)                                                                                   \
  X(IID_IPropertyPage, 0x34)                                                                                           \
  X(IID_IPropertyPageSite, 0x35)                                                                                       \
  /* the layer's objects and filters */                                                                                \
  X(CLSID_FilterGraph, 0x40)                                                                                           \
  X(CLSID_CaptureGraphBuilder2, 0x41)                                                                                  \
  X(CLSID_SystemDeviceEnum, 0x42)                                                                                      \
  X(CLSID_SystemClock, 0x43)                                                                                           \
  X(CLSID_FilterMapper2, 0x44)                                                                                         \
  X(IID_IFilterMapper2, 0x45)                                                                                          \
  X(CLSID_AviSplitter, 0x50)                                                                                           \
  X(CLSID_MPEG1Splitter, 0x51)                                                                                         \
  X(CLSID_WAVEParser, 0x52)                                                                                            \
  X(CLSID_DVSplitter, 0x53)                                                                                            \
  X(CLSID_DVVideoCodec, 0x54)                                                                                          \
  X(CLSID_AVIDec, 0x55)                                                                                                \
  X(CLSID_DVMux, 0x56)                                                                                                 \
  /* the analog tuner and sound; once 0xd0 to 0xd4 and 0xd8, the numbers of */                                         \
  /* the system filters and the Heron multiplex */                                                                     \
  X(IID_IAMTuner, 0x60)                                                                                                \
  X(IID_IAMTVTuner, 0x61)                                                                                              \
  X(IID_IAMTVAudio, 0x62)                                                                                              \
  X(IID_IAMAudioInputMixer, 0x63)                                                                                      \
  X(IID_IPinTypeList, 0x64)                                                                                            \
  X(AMPROPSETID_Pin, 0x65)                                                                                             \
  /* capture, files and rendering */                                                                                   \
  X(CLSID_SmartTee, 0x70)                                                                                              \
  X(CLSID_AsyncReader, 0x71)                                                                                           \
  X(CLSID_AviDest, 0x72)                                                                                               \
  X(CLSID_FileWriter, 0x73)                                                                                            \
  X(CLSID_VideoRenderer, 0x74)                                                                                         \
  X(IID_IFileSourceFilter, 0x76)                                                                                       \
  X(IID_IFileSinkFilter, 0x77)                                                                                         \
  X(IID_IFileSinkFilter2, 0x78)                                                                                        \
  X(IID_IAMStreamControl, 0x79)                                                                                        \
  X(IID_IVideoWindow, 0x7a)                                                                                            \
  X(IID_IBasicVideo, 0x7b)                                                                                             \
  X(IID_IConfigAviMux, 0x7c)                                                                                           \
  X(IID_IConfigInterleaving, 0x7d)                                                                                     \
  X(IID_IStream, 0x7e)                                                                                                 \
  X(IID_ICaptureFileResult, 0x7f)                                                                                      \
  /* categories */                                                                                                     \
  X(CLSID_VideoInputDeviceCategory, 0x80)                                                                              \
  X(CLSID_VideoCompressorCategory, 0x81)                                                                               \
  X(CLSID_AudioCompressorCategory, 0x82)                                                                               \
  X(PIN_CATEGORY_CAPTURE, 0xa0)                                                                                        \
  X(PIN_CATEGORY_PREVIEW, 0xa1)                                                                                        \
  X(PIN_CATEGORY_ANALOGVIDEOIN, 0xa2)                                                                                  \
  X(PIN_CATEGORY_VIDEOPORT, 0xa3)                                                                                      \
  X(PIN_CATEGORY_VBI, 0xa4)                                                                                            \
  X(PIN_CATEGORY_STILL, 0xa5)                                                                                          \
  X(LOOK_UPSTREAM_ONLY, 0xa8)                                                                                          \
  X(LOOK_DOWNSTREAM_ONLY, 0xa9)                                                                                        \
  /* the DV split writer */                                                                                            \
  X(CLSID_DvSplitWriter, 0xb0)                                                                                         \
  X(IID_IDvSplitWriter, 0xb1)                                                                                          \
  /* routing of capture devices */                                                                                     \
  X(IID_IAMCrossbar, 0xc0)                                                                                             \
  X(IID_IAMStreamConfig, 0xc1)                                                                                         \
  X(CLSID_AudioInputDeviceCategory, 0xc2)                                                                              \
  X(AM_KSCATEGORY_CROSSBAR, 0xc3)                                                                                      \
  X(PROPSETID_VIDCAP_VIDEOPROCAMP, 0xc4)                                                                               \
  /* the system filters, the Heron multiplex and the converters */                                                     \
  X(CLSID_InfTee, 0xd0)                                                                                                \
  X(CLSID_MPEG2Demultiplexer, 0xd1)                                                                                    \
  X(CLSID_ACMWrapper, 0xd2)                                                                                            \
  X(IID_IMpeg2Demultiplexer, 0xd3)                                                                                     \
  X(IID_IMPEG2StreamIdMap, 0xd4)                                                                                       \
  X(MEDIASUBTYPE_MPEG2_PROGRAM, 0xd5)                                                                                  \
  X(MEDIASUBTYPE_MPEG2_VIDEO, 0xd6)                                                                                    \
  X(FORMAT_MPEG2Video, 0xd7)                                                                                           \
  X(MEDIASUBTYPE_HeronMux, 0xd8)                                                                                       \
  X(IID_IMPEG2PIDMap, 0xd9)                                                                                            \
  X(CLSID_Colour, 0xda)                                                                                                \
  X(CLSID_AudioConverter, 0xdb)                                                                                        \
  /* what travels between a simulated or real board's crossbar and its */                                              \
  /* decoder; the PKR 200's once shared 0xe0 with the analog board's */                                                \
  X(kAnalogVideoWire, 0xe0)                                                                                            \
  X(kAnalogAudioWire, 0xe1)                                                                                            \
  X(kAnalogWire, 0xe2)                                                                                                 \
  X(kPkr200VideoWire, 0xe3)                                                                                            \
  /* compressors */                                                                                                    \
  X(IID_IAMVfwCompressDialogs, 0xe8)

// Handles one entry of the list: X(IID_IPin, 0x02) becomes "extern const Guid IID_IPin;" and the
// number is dropped, since a declaration carries no value. The extern matters because a
// namespace-level const otherwise has internal linkage in C++; with it, all source files refer to
// one object, which needs exactly one definition in the program. A definition that sees this
// declaration first gets external linkage even without repeating extern. The semicolon belongs to
// the macro because the entries in the list are separated by nothing but white space.
#define FG_DECLARE_OWN_ID(name, number) extern const Guid name;
// Expands the whole list inside namespace fg. A name that another header also declares, such as
// IID_IGraphBuilder or IID_IPersistStream, does no harm: repeating an extern declaration of the
// same type in the same namespace is legal. Since the numbers vanish in this expansion, the
// compiler does not notice here when two entries carry the same one, so look through the list
// before adding a line. Each entry but the last needs its trailing backslash, and remarks between
// entries must use the block form: lines are joined before comments are removed, so a double-slash
// remark would swallow all entries after it.
FG_OWN_IDS(FG_DECLARE_OWN_ID)
#undef FG_DECLARE_OWN_ID

} // namespace fg
