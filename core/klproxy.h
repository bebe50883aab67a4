#pragma once
// Proxies: smaller copies of large or slowly decoded clips that the preview
// plays in their place. Each is made in the background at the lowest
// priority, all pictures key pictures at half size (a quarter from 4K on),
// with the source's own picture times, and kept in the program's cache
// folder under a name made of the source's path and identity (device,
// inode, size, modification and change time): a source that changed has
// another name, so its old proxy is never read, and goes when the new one
// is made. The export never reads a proxy.

#include <atomic>
#include <functional>
#include <string>

// "<XDG cache>/<program>/proxies" (XDG_CACHE_HOME, else ~/.cache), made on
// demand; empty when it cannot be made.
std::string KLProxyFolder();

// The rule that picks a clip: pictures 1920 wide or 1080 high and above, or
// a codec that decodes slowly (HEVC, ProRes, VP9, AV1, DNxHD).
bool KLProxyPicks(int width, int height, const std::string& codec);
// The proxy's size for a source of that size: half, a quarter from 3840 x
// 2160 on, rounded to even numbers.
void KLProxySize(int width, int height, int* pw, int* ph);

// Where the proxy of the source file as it is now lives (whether made or
// not); empty when the source is not there.
std::string KLProxyPath(const std::string& source);
// The proxy to read in place of the source: made whole for the source as
// it is now, and wanted (KLProxySetUse). Empty otherwise.
std::string KLProxyReady(const std::string& source);

// The user's choice for a source (the bin item's "Use proxy"): off keeps the
// preview on the original and stops a build. On by default.
void KLProxySetUse(const std::string& source, bool use);
bool KLProxyUsed(const std::string& source);
// Whether the source gets a proxy: the user's choice where one was made,
// else the rule.
bool KLProxyWanted(const std::string& source, int width, int height, const std::string& codec);
// The user's choice: 1 on, 0 off, -1 none made (the rule decides).
int KLProxyChoice(const std::string& source);

// Makes the proxy now, on the calling thread: reads every picture of the
// source, writes them through the safe writer and puts the file in place
// only once it is whole. `cancel` stops it between pictures (and cuts a
// read short), leaving nothing behind. progress(percent) is called as it
// goes. Old proxies of the same source are removed once the new one is in
// place. False with *error naming why (empty when cancelled).
bool KLProxyMake(const std::string& source, const std::atomic<bool>& cancel,
                 const std::function<void(int)>& progress, std::string* error);

// The builder: one thread at the lowest priority making the proxies asked
// for, one at a time, oldest request first.
// NotPicked: asked for by the rule, which the file's pictures do not meet.
enum class KLProxyState { None, Waiting, Building, Ready, Failed, NotPicked };
struct KLProxyStatus {
  KLProxyState state = KLProxyState::None;
  int percent = 0;
  std::string error;
  bool undecided = false; // asked for by the rule, which has not looked yet
};
// Asks for the source's proxy unless it is ready or asked for already.
// `byRule`: made only when the rule picks the file, as the builder finds
// its pictures' size and codec.
void KLProxyRequest(const std::string& source, bool byRule = false);
// Drops a request; a build under way stops at its next picture.
void KLProxyCancel(const std::string& source);
KLProxyStatus KLProxyStatusOf(const std::string& source);
// Removes every proxy file of the cache folder (files of our own naming
// only, and no temporary another writer holds), after stopping the builds;
// the number removed.
int KLProxyClear();
// Stops the builder and waits for its thread, which ends at its next
// picture. At the program's end.
void KLProxyShutdown();
