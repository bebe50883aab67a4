#pragma once
// "DV Split Writer": the capture branch of a DV capture written straight
// from its interleaved DV frames as type-1 DV AVI files, one after the other:
// a new file when the next frame would take the file past its size, or, with
// scene detection, where the recording date and time in the frames jump (a
// new scene on the tape). Every file is written beside its place and takes
// its place when it is whole. A write that fails (a full disk, a file-size
// limit) ends the file with the whole frames it holds, puts it in place and
// posts EC_ERRORABORT; so do stopping and the end of the stream, without
// the event. Also here: the recovery of the frames that a writer cut off
// (the program ended) left in its temporary file.
#include "klcom.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fg {

extern const Guid CLSID_DvSplitWriter, IID_IDvSplitWriter;

class IDvSplitWriter : public virtual Unknown {
public:
  // Bytes a file holds at most; 0 or beyond the 4 GB of a FAT file (the
  // limit of the smallest file system a capture folder may be on): just
  // under 4 GB.
  virtual HRESULT SetSplitBytes(int64_t bytes) = 0;
  virtual HRESULT SetSceneSplit(bool on) = 0;
  // The files put in place since the filter was made, in recording order;
  // S_FALSE when since the run began a write failed or a file could not be
  // put in place (the files listed hold the frames kept).
  virtual HRESULT GetFiles(std::vector<std::string>* files) = 0;
  // For the user, since the run began: the names a piece passed because
  // they held other files, and each piece kept elsewhere than its name
  // (where, and why).
  virtual HRESULT GetNotes(std::vector<std::string>* notes)
  {
    if (notes) notes->clear();
    return S_OK;
  }
};

// The largest file the writer makes: under FAT's 4 GB.
constexpr int64_t kDvSplitMaxBytes = 4000000LL * 1024;

// The name of file n of a split capture: n 0 is the name itself, then the
// base name followed by two digits (three and more beyond 99) and the
// extension ("take.avi", "take01.avi", "take02.avi", ...).
std::string DvPieceName(const std::string& name, int n);

// The recording date and time a DV frame carries (its VAUX packs 0x62 and
// 0x63, else those of its subcode), in seconds on a calendar without time
// zone; none when the frame carries no valid date and time.
std::optional<int64_t> DvRecordingTime(const uint8_t* frame, size_t size);

// Reads up to n bytes at a position of a file; the bytes read (0 at its end
// or on an error).
using ByteReader = std::function<size_t(int64_t at, uint8_t* to, size_t n)>;

// The whole DV frames a cut-off type-1 DV AVI holds: the positions of their
// data, in file order, found by their chunk headers ("00__" or "00dc"
// followed by a DV frame's size) and checked to begin as a DV frame does.
// Reads `size` bytes at most, each of them about once (a file dense with
// chunk tags that are no frame's costs no more than any other); frames of
// one line system only (that of the first frame found).
std::vector<int64_t> DvScanFrames(const ByteReader& read, int64_t size, uint32_t* frameBytes);

// What a file that a writer left cut off holds, judged by a check of its
// own that reads each byte about once at most.
enum class CutOffHolds {
  Nothing,     // no whole frame of any kind can be in it: no bytes, only
               // zeros, or an AVI or MPEG program stream cut before its
               // first whole frame, and no whole DV frame's chunk anywhere
  DvFrames,    // whole DV frames in AVI chunks and no frame of another kind
  OtherFrames, // whole frames of another kind (any AVI stream chunk,
               // MPEG program stream packets, a raw DV stream)
  Unknown      // none of these could be told: it may hold anything
};
CutOffHolds InspectCutOff(const ByteReader& read, int64_t size);

// --- the temporaries that writers cut off ---------------------------------------------------
// The one safe writer writes a file as "<target>.tmp<process>.<count>"
// beside its target (a recovery's copy with ".recover" after it) and holds
// a lock on it until it takes its place; a writer that ended while it wrote
// leaves the file unlocked. The number in the name is only a hint: a folder
// may be shared with another machine or container, whose numbers mean
// nothing here, and a program in a sandbox may get the same number at each
// start.

// A writer's temporary file whose lock its writer no longer holds.
struct CutOffFile {
  std::string path;   // the temporary
  std::string target; // the file its writer was making
  int64_t process = 0;   // the number in its name
  bool recovery = false; // a recovery's own copy: only a part of a take
  // Its file system cannot say whether its writer has ended (KLSafeClaim):
  // it may be another machine's take at work.
  bool cannotSay = false;
};

// The temporaries in folder whose lock is free now: of the file `target`
// (its name within the folder) when given, else of every file whose name
// ends in ".avi", ".mpg", ".mpeg", ".dv" or ".dif" (the media files the
// capture tools and the exports write). With `process` (not 0) only those
// whose name carries that number. A file whose lock a writer holds (here,
// in another program or on another machine) is not listed; one whose file
// system cannot say is listed as such. By name.
std::vector<CutOffFile> FindCutOffFiles(const std::string& folder, const std::string& target = std::string(),
                                        int64_t process = 0);

// What became of a temporary.
struct CutOffResult {
  enum Outcome {
    Removed,   // it held nothing (or was a recovery's cut-off copy): it is gone
    Recovered, // its DV frames are files of their own (recovered) and it is gone
    Left,      // it holds frames this layer cannot recover, or may, or its
               // frames could not be written (error): it stays
    Stopped,   // the recovery stopped first: it stays as it was
    Busy,      // a writer or another recovery took its lock first: untouched
    CannotSay  // its file system cannot say whether its writer has ended (a
               // share whose locks stay on each machine, or one that keeps
               // none): untouched, for the user to judge
  };
  CutOffFile file;
  Outcome outcome = Left;
  // Recovered: the new files, one for each line system its frames are of,
  // in the order their first frames came.
  std::vector<std::string> recovered;
  int64_t frames = 0; // Recovered: their frames
  // Left: the system's error that kept DV frames from files of their own (a
  // folder that cannot be written to, a full disk); 0 when the file holds
  // frames of a kind this layer cannot recover, or may hold some.
  int error = 0;
};

// Recovers one temporary, holding its lock throughout, so that no writer
// and no other recovery comes between: DV frames become a type-1 DV AVI
// under the target's own name when that is free, else beside it
// ("<name>-recovered", "<name>-recovered2", ... ".avi"), never over a file
// that is there; frames of a second line system a file of their own the
// same way. A temporary that holds nothing goes, and so does a recovery's
// own cut-off copy; any other is left as it is, and so is every one whose
// file system cannot say whether its writer has ended.
CutOffResult RecoverCutOffFile(const CutOffFile& file, const std::atomic<bool>* stop = nullptr);

// Looks for cut-off temporaries and recovers them on a thread of its own,
// one search after another. Each search's results go to `report` on that
// thread, once the search is over (an empty list when it found nothing).
// Destroying the object stops it: a file under way is dropped within one
// block of reading or writing, its temporary left for the next search. A
// search that did something before it stopped is still reported, before the
// destructor returns, its list ending with the temporary it stopped at
// (Stopped).
class CutOffRecovery {
public:
  using Report = std::function<void(uint64_t search, const std::vector<CutOffResult>& results)>;
  explicit CutOffRecovery(Report report);
  ~CutOffRecovery();
  CutOffRecovery(const CutOffRecovery&) = delete;
  CutOffRecovery& operator=(const CutOffRecovery&) = delete;

  // Queues a search as FindCutOffFiles takes it; its number, as `report`
  // gives it back.
  uint64_t search(const std::string& folder, const std::string& target = std::string(), int64_t process = 0);

private:
  struct State;
  std::shared_ptr<State> m_state;
};

} // namespace fg
