#pragma once
// The export graph of the graph formats: the compressor lists with their
// dictionaries, the checks of a chosen compressor, and the one graph an
// export writes through (a staging frame and PCM updates, the chosen
// compressors, the AVI multiplexer and its file writer).
#include "klexportgraph.h"

#include <string>

namespace klgraph {

// A list is a zero-filled buffer of kListEntries entries of kEntryBytes
// bytes, each a NUL-terminated friendly name; it ends at the first empty
// entry, so it holds at most kListEntries - 1 names of at most
// kEntryBytes - 1 bytes.
constexpr int kListBytes = 2000;
constexpr int kEntryBytes = 50;
constexpr int kListEntries = kListBytes / kEntryBytes;

// Fill the list from the layer's category and enter every listed name into
// that kind's dictionary (a later entry of one name hides an earlier one).
void ListVideoCompressors(char* list);
void ListAudioCompressors(char* list);
// The names of a list, in order.
std::vector<std::string> ListNames(const char* list);
// Entry `position` of a list; empty outside it.
std::string ListEntry(const char* list, int32_t position);
// The display name the dictionary holds for a listed name; empty when none.
std::string LookupCompressor(bool video, const std::string& name);

// 0 when the compressor's input pin takes 32-bit RGB of that size and rate
// (or 16-bit PCM of that rate and channel count), else 48 (32).
int CheckVideoCompressor(const std::string& name, int width, int height, double frameRate);
int CheckAudioCompressor(const std::string& name, int rate, int channels, int bits);

// 0 on success; 48 for the picture side, 32 for the sound side, 1 for the
// graph, the builder, the output file and starting. A compressor that
// refuses the export's format fails before any file exists.
int openDShow(const std::string& videoName, const std::string& audioName, const std::string& file, int width,
              int height, double frameRate, int rate, int channels, int bits, int noConfig, int bitRate,
              int quality, int quality2);
// Sends frame `frame` (its time frame x D): `rows` rows of |pitch| bytes
// from firstRow, the image's top row first.
void genVideoSample(const uint8_t* firstRow, int pitch, int rows, int64_t frame);
// Sends PCM in updates of at most 10240 bytes.
void genAudioSample(const uint8_t* pcm, int size);
int closeDShow(int code);
// Whether the export's file failed: while the graph runs, a write that did
// not succeed; after closeDShow, also a file that could not be finished.
bool ExportFileFailed();
// After closeDShow(0): puts the file the graph wrote under the name it was
// opened for when `keep`, else removes it. True when the name now holds it.
bool KeepExportFile(bool keep);

// What a test watches of the running export graph.
fg::FilterGraph* ExportFilterGraph();

} // namespace klgraph
