// The compressor lists and the export graph.
#include "exportgraph.h"

#include "klsafefile.h"

#include <QDebug>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

using namespace fg;

namespace klgraph {

namespace {

// --- lists and dictionaries -------------------------------------------------------

std::mutex g_dictLock;
// Map a name as it was listed to the display name that BindMoniker takes. The two kinds are kept
// apart, so a name found in both categories cannot resolve to the wrong one. Listing adds or
// overwrites entries and removes none; every access holds g_dictLock.
std::map<std::string, std::string> g_videoDict, g_audioDict;

// A friendly name as a list keeps it: cut to the entry's room on a whole
// character, and without the characters that would end or escape the
// declaration text it is written into.
std::string listedName(const std::string& friendly)
{
  std::string n;
  // Each replaced character becomes a single apostrophe, so the length stays the same. The cast
  // keeps bytes above 0x7F, which belong to UTF-8 sequences, from counting as control characters
  // where char is signed.
  for (char c : friendly) n += c == '"' || c == '\\' || uint8_t(c) < 0x20 ? '\'' : c;
  if (n.size() > size_t(kEntryBytes - 1)) {
    // Room for the ending NUL leaves 49 bytes. If a two-byte character occupies bytes 48 and 49,
    // the cut at 49 would split it, so it steps back to 48 and the whole character goes.
    size_t cut = kEntryBytes - 1;
    while (cut > 0 && (uint8_t(n[cut]) & 0xC0) == 0x80) --cut; // not inside a UTF-8 sequence
    n.resize(cut);
  }
  return n;
}

void fill(char* list, DeviceCategory category, std::map<std::string, std::string>& dict)
{
  // The zeros do two jobs: they terminate each name, since only its own bytes are copied, and they
  // form the empty entry that ends the list. With 2000 / 50 = 40 entries, at most 39 names fit.
  std::memset(list, 0, kListBytes);
  int used = 0;
  std::lock_guard<std::mutex> g(g_dictLock);
  for (const Moniker& m : EnumerateCategory(category)) {
    // The last entry stays empty: it ends the list.
    if (used >= kListEntries - 1) break;
    const std::string name = listedName(m.friendlyName);
    // An empty name would read as the end of the list and hide all that follow.
    if (name.empty()) continue;
    std::memcpy(list + used * kEntryBytes, name.data(), name.size());
    // The key is the cleaned and shortened name, because that is the form which comes back from a
    // selector.
    dict[name] = m.displayName;
    ++used;
  }
}

// --- the export graph ---------------------------------------------------------------

struct ExportGraph {
  // Set by openDShow and cleared by closeDShow; genAudioSample ignores sound while it is false.
  bool audio = false;
  std::unique_ptr<FilterGraph> graph;
  std::shared_ptr<StagingSource> video;
  std::shared_ptr<PcmSource> sound;
  std::unique_ptr<CaptureGraphBuilder> builder;
  // The multiplexer is held beyond the building of the graph because its state tells whether the
  // file was written.
  FilterPtr mux, videoCompressor, audioCompressor;
  // Counted in units of 100 ns: 25 frames per second give 10000000 / 25 = 400000.
  int64_t frameDuration = 0;
};
// The single export of the process. openDShow fills it and closeDShow empties it; a graph that is
// set marks an export as open. No lock guards it here, unlike the dictionaries.
ExportGraph g_export;
bool g_closedFailed = false; // the file of the last graph closed
// The multiplexer writes a new file beside the target; it takes the target's
// name only when the export keeps it.
std::unique_ptr<KLSafeFile> g_staged;

// Compares the last four characters without regard to case, so "take.WAV" matches. The cast to
// uint8_t is needed because tolower is undefined for negative values.
bool endsWithWav(const std::string& file)
{
  if (file.size() < 4) return false;
  std::string ext = file.substr(file.size() - 4);
  for (char& c : ext) c = char(std::tolower(uint8_t(c)));
  return ext == ".wav";
}

HRESULT addCompressor(const std::string& name, bool video, FilterPtr* out)
{
  // Binds a new filter from the dictionary's display name. On success the caller's pointer holds
  // it even if adding it to the graph then fails; closeDShow releases it in that case.
  const HRESULT hr = BindMoniker(LookupCompressor(video, name), out);
  if (failed(hr)) return hr;
  return g_export.graph->AddFilter(*out, name.substr(0, 256));
}

} // namespace

void ListVideoCompressors(char* list) { fill(list, DeviceCategory::VideoCompressor, g_videoDict); }

void ListAudioCompressors(char* list) { fill(list, DeviceCategory::AudioCompressor, g_audioDict); }

std::vector<std::string> ListNames(const char* list)
{
  std::vector<std::string> v;
  // strnlen keeps the read inside one entry, even for an entry without a NUL.
  for (int i = 0; i < kListEntries && list[i * kEntryBytes]; ++i)
    v.emplace_back(list + i * kEntryBytes, strnlen(list + i * kEntryBytes, kEntryBytes));
  return v;
}

// A position that is negative or at or beyond the end mark never equals i: with three names,
// position 3 finds the loop already over and yields an empty string.
std::string ListEntry(const char* list, int32_t position)
{
  // Only entries before the end mark count: nothing past it is read.
  for (int i = 0; i < kListEntries && list[i * kEntryBytes]; ++i)
    if (i == position) return std::string(list + i * kEntryBytes, strnlen(list + i * kEntryBytes, kEntryBytes));
  return {};
}

std::string LookupCompressor(bool video, const std::string& name)
{
  std::lock_guard<std::mutex> g(g_dictLock);
  const auto& dict = video ? g_videoDict : g_audioDict;
  const auto it = dict.find(name);
  // Returns a copy, since the lock ends with the function and a later listing may change the
  // entry.
  return it == dict.end() ? std::string() : it->second;
}

int CheckVideoCompressor(const std::string& name, int width, int height, double frameRate)
{
  FilterPtr f;
  // Written as !(frameRate > 0) so that NaN is refused as well as zero and negative rates. The
  // tests run before the filter is bound and before the division below.
  if (!(frameRate > 0) || width <= 0 || height <= 0 || failed(BindMoniker(LookupCompressor(true, name), &f)))
    return 48;
  Pin* in = FindInputPin(f.get());
  // Only S_OK counts as acceptance; S_FALSE is a success code in COM but means the type is
  // refused. f keeps this trial filter alive while its pin is asked, and openDShow binds another
  // one for the graph.
  return in && in->QueryAccept(rgb32Type(width, height, int64_t(1e7 / frameRate))) == S_OK ? 0 : 48;
}

int CheckAudioCompressor(const std::string& name, int rate, int channels, int bits)
{
  FilterPtr f;
  if (rate <= 0 || channels <= 0 || bits <= 0 || failed(BindMoniker(LookupCompressor(false, name), &f))) return 32;
  Pin* in = FindInputPin(f.get());
  // The type is built from the caller's bit count, so other sizes than 16 are offered as given and
  // the compressor decides.
  return in && in->QueryAccept(pcm16Type(rate, channels, bits)) == S_OK ? 0 : 32;
}

int openDShow(const std::string& videoName, const std::string& audioName, const std::string& file, int width,
              int height, double frameRate, int rate, int channels, int bits, int noConfig, int bitRate, int quality,
              int quality2)
{
  qDebug("openDShow");
  const bool video = !videoName.empty();
  const bool audio = !audioName.empty();
  if (g_export.graph) closeDShow(0); // one export at a time
  g_export.audio = audio;
  // Both checks come before anything is built, which is why they return their code directly
  // without closeDShow.
  if (video)
    if (const int r = CheckVideoCompressor(videoName, width, height, frameRate)) return r;
  if (audio)
    if (const int r = CheckAudioCompressor(audioName, rate, channels, bits)) return r;
  qDebug("openDShow, format(s) accepted");

  // From here on every failure leaves through closeDShow(code), which releases the partly built
  // graph, drops the staged file and returns the same code.
  g_export.graph = std::make_unique<FilterGraph>();
  if (video) {
    // The fraction is cut off, so 29.97 frames per second give 333667 units. Every time stamp is a
    // multiple of this value.
    g_export.frameDuration = int64_t(1e7 / frameRate);
    g_export.video = std::make_shared<StagingSource>(width, height, g_export.frameDuration);
    if (failed(g_export.graph->AddFilter(g_export.video, "Video Source"))) return closeDShow(48);
  }
  if (audio) {
    g_export.sound = std::make_shared<PcmSource>(rate, channels, bits);
    if (failed(g_export.graph->AddFilter(g_export.sound, "Audio Source"))) return closeDShow(32);
  }
  g_export.builder = std::make_unique<CaptureGraphBuilder>();
  if (failed(g_export.builder->SetFiltergraph(g_export.graph.get()))) return closeDShow(1);
  // Sound alone under a ".wav" name goes into a WAVE file: what every
  // reader of the name expects, where a sound-only AVI is refused.
  const Guid& container = !video && endsWithWav(file) ? MEDIASUBTYPE_WAVE : MEDIASUBTYPE_Avi;
  // Must exist before the builder is given its output, because the multiplexer writes to the
  // temporary name.
  g_staged = std::make_unique<KLSafeFile>(file.c_str(), KLSafeRole::Export);
  if (!g_staged->file()) return closeDShow(1);
  if (failed(g_export.builder->SetOutputFileName(container, g_staged->tempName(), &g_export.mux)))
    return closeDShow(1);
  // The compressors join the graph before any stream is rendered, since RenderStream below is
  // handed them as the middle of each branch.
  if (audio && failed(addCompressor(audioName, false, &g_export.audioCompressor))) return closeDShow(32);
  if (video && failed(addCompressor(videoName, true, &g_export.videoCompressor))) return closeDShow(48);
  if (video) {
    if (noConfig) {
      qDebug("openDShow: info != 0 -> video config not set");
    } else {
      qDebug("openDShow: settings video config");
      // The multiplexer offers no stream configuration: frame duration, bit
      // rate and quality stay the compressor's own.
      qDebug("openDShow: stream config interface NOT found: 0x%08X", unsigned(E_NOTIMPL));
      (void)bitRate, (void)quality, (void)quality2;
    }
    qDebug("openDShow: RenderStream video ");
    // Connects source, compressor and multiplexer for the picture; the sound gets its own branch
    // into the same multiplexer.
    if (failed(g_export.builder->RenderStream(g_export.video.get(), g_export.videoCompressor.get(),
                                              g_export.mux.get())))
      return closeDShow(48);
  }
  if (audio) {
    qDebug("openDShow: RenderStream audio ");
    const HRESULT hr =
        g_export.builder->RenderStream(g_export.sound.get(), g_export.audioCompressor.get(), g_export.mux.get());
    qDebug("openDShow: RenderStream audio result: 0x%08X", unsigned(hr));
    if (failed(hr)) return closeDShow(32);
  }
  // A nonzero noConfig also leaves the graph built but not running, and the call still returns 0.
  if (!noConfig && failed(g_export.graph->Run())) return closeDShow(1);
  qDebug("openDShow succeeded");
  return 0;
}

void genVideoSample(const uint8_t* firstRow, int pitch, int rows, int64_t frame)
{
  StagingSource* v = g_export.video.get();
  // An export with sound alone has no staging source, so pictures are dropped here without a
  // message.
  if (!v || !firstRow) return;
  uint8_t* dst = nullptr;
  int dstPitch = 0;
  if (failed(v->Lock(&dst, &dstPitch))) {
    qDebug("genVideoSample, error g_pVideoSample->GetSurface: 0x%08X", unsigned(E_UNEXPECTED));
    return;
  }
  // Copies only the bytes that both rows have. The pitch may be negative for images stored bottom
  // row first, hence the absolute value.
  const size_t row = size_t(std::min(std::abs(pitch), dstPitch));
  const int n = std::min(rows, v->height());
  // The offset is computed as a signed value so that a negative pitch walks backwards: with -2880,
  // row 1 is read 2880 bytes before firstRow.
  for (int k = 0; k < n; ++k) std::memcpy(dst + size_t(k) * dstPitch, firstRow + ptrdiff_t(k) * pitch, row);
  // The frame is unlocked before Update sends it on, so the pixels are complete by then.
  v->Unlock();
  // Each frame ends where the next begins: at 25 frames per second, frame 10 runs from 4000000 to
  // 4400000.
  const int64_t start = frame * g_export.frameDuration;
  v->Update(start, start + g_export.frameDuration);
}

void genAudioSample(const uint8_t* pcm, int size)
{
  if (!g_export.audio || !g_export.sound || size <= 0 || !pcm) return;
  qDebug("genAudioSample, buffer: 0x%08X, size: %d", unsigned(reinterpret_cast<uintptr_t>(pcm)), size);
  // 25000 bytes go out as 10240, 10240 and 4520. As 10240 is a multiple of 4, no 16-bit stereo
  // sample frame is split between updates.
  for (int at = 0; at < size; at += 10240) g_export.sound->Update(pcm + at, std::min(10240, size - at));
}

// Also works on a partly built or empty export, since each member is tested before use. It returns
// the code it was given, so openDShow can clean up and report in one statement.
int closeDShow(int code)
{
  qDebug("closeDShow");
  // The streams end first, so the compressors hand over what they hold back
  // before the file is finished.
  if (g_export.sound) g_export.sound->SendEndOfStream();
  if (g_export.video) g_export.video->SendEndOfStream();
  if (g_export.graph) g_export.graph->Stop();
  // Read after Stop and before the multiplexer is released, as ExportFileFailed has only this flag
  // afterwards. Any state but 2 counts as failed; without a multiplexer the flag becomes false.
  g_closedFailed = g_export.mux && AviMuxState(g_export.mux.get()) != 2;
  // The builder goes before the graph because it was given a plain pointer to it.
  g_export.builder.reset();
  g_export.graph.reset();
  g_export.video.reset();
  g_export.sound.reset();
  g_export.mux.reset();
  g_export.videoCompressor.reset();
  g_export.audioCompressor.reset();
  g_export.audio = false;
  // Only a failure drops the staged file here. After code 0 it waits for KeepExportFile, so a
  // caller that closes successfully must call that next.
  if (code) g_staged.reset();
  return code;
}

bool KeepExportFile(bool keep)
{
  // Moving the file out of the global means it is released on return whatever the outcome, and a
  // second call finds nothing and returns false.
  const std::unique_ptr<KLSafeFile> staged = std::move(g_staged);
  // Without keep, commit is never called. If commit reports failure, a placement that finished all
  // the same still counts as success.
  return keep && staged && (staged->commit() || staged->placement().finished());
}

// Null while no export is open; the graph still belongs to the export and is gone after
// closeDShow.
FilterGraph* ExportFilterGraph() { return g_export.graph.get(); }

bool ExportFileFailed()
{
  // While the multiplexer exists only -1 counts as failure, since a running file is not yet
  // finished. After closing, the stricter result kept by closeDShow applies.
  return g_export.mux ? AviMuxState(g_export.mux.get()) == -1 : g_closedFailed;
}

} // namespace klgraph
