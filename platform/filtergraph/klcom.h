#pragma once
// The capture side's object model: class ids and the class table, class
// objects and filter files, the layer's trace, and reference clocks.
//
// Objects are made by class id and reached by interface id (Unknown), as the
// capture code of the device-graph library expects; the import graphs keep
// working with FilterPtr and CreateFilter and need none of this.
#include "klexportgraph.h"
#include "klfiltergraph.h"

#include <functional>
#include <string>

namespace fg {

// The names the capture code uses for the layer's classes.
using IBaseFilter = Filter;
using IPin = Pin;
using IGraphBuilder = FilterGraph;
using ICaptureGraphBuilder2 = CaptureGraphBuilder;

// --- class ids ---------------------------------------------------------------------------

extern const Guid CLSID_FilterGraph, CLSID_CaptureGraphBuilder2, CLSID_SystemDeviceEnum, CLSID_SystemClock;
// The filters of SystemFilter under their class ids.
extern const Guid CLSID_AviSplitter, CLSID_MPEG1Splitter, CLSID_WAVEParser, CLSID_DVSplitter, CLSID_DVVideoCodec,
    CLSID_AVIDec;
// Device categories of the system device enumerator.
extern const Guid CLSID_VideoInputDeviceCategory, CLSID_VideoCompressorCategory, CLSID_AudioCompressorCategory;

extern const Guid IID_IClassFactory, IID_ICaptureGraphBuilder2, IID_IReferenceClock;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string GuidText(const Guid& g);

// --- the class table -------------------------------------------------------------------

using ClassMaker = std::function<std::shared_ptr<Unknown>()>;

// Enters a class (a class entered again replaces the earlier maker). The
// layer's own classes are there from the start.
void RegisterClass(const Guid& clsid, ClassMaker make);
HRESULT UnregisterClass(const Guid& clsid);
// An object of the class answering iid, counted, in *out: REGDB_E_CLASSNOTREG
// for a class the table lacks, E_NOINTERFACE (and nothing kept) when the
// object does not answer iid.
HRESULT CreateInstance(const Guid& clsid, const Guid& iid, void** out);

// Makes objects of one class.
class IClassFactory : public virtual Unknown {
public:
  virtual HRESULT CreateInstance(Unknown* outer, const Guid& iid, void** out) = 0;
  virtual HRESULT LockServer(bool) { return S_OK; }
};

// A class object over a maker.
std::shared_ptr<IClassFactory> MakeClassFactory(ClassMaker make);

// What a filter file's entry answers for its class: the class object for
// IID_IClassFactory, otherwise an object of the class queried for iid.
HRESULT AnswerClassObject(const ClassMaker& make, const Guid& iid, void** out);

// --- filter files -------------------------------------------------------------------------

using ModuleHandle = void*;
// Opens the filter module at an absolute path; null when it does not load
// (dlerror() says why) or lacks "DllGetClassObject" (it is then let go again
// at once). A module, once loaded, stays mapped until the process
// ends: one linked against the toolkit registers statics with it (types,
// plug-in and resource tables, atexit handlers) that cannot be taken back, so
// unmapping it would leave the toolkit pointing into nothing. Freeing still
// balances the count; only the code is never unmapped, so no pointer into a
// module ever dangles.
ModuleHandle OpenFilterFile(const std::string& path);
// <hostdir>/filters/<base name>.so for a file named by any path and
// extension, loaded by absolute path only (never through the library search
// path or the current folder); null when it is not there or does not load.
ModuleHandle LoadFilterModule(const std::string& fileName);
// The module's "DllGetClassObject"; null when it lacks it.
FilterFileEntry FilterModuleEntry(ModuleHandle module);
// Gives back the count of a module loaded above (it stays mapped).
void FreeFilterModule(ModuleHandle module);

// --- trace -------------------------------------------------------------------------------------

// One line of the layer's debug output. The sink gets every line; the tool
// modules point it at the toolkit's debug channel, tests capture it. Without
// a sink lines go nowhere, as debug output nobody listens to.
void Trace(const std::string& line);
using TraceSink = std::function<void(const std::string&)>;
// Returns the sink it replaces.
TraceSink SetTraceSink(TraceSink sink);

// --- clocks ----------------------------------------------------------------------------------

class IReferenceClock : public virtual Unknown {
public:
  // The clock's time in 100 ns units.
  virtual HRESULT GetTime(int64_t* time) = 0;
};

// The layer's clock (CLSID_SystemClock reads it): a monotonic time, or, once
// a test makes it manual, a time that moves only when the test advances it.
int64_t ClockTime();
// The same in milliseconds, the millisecond tick of the capture code.
uint32_t TickCount();
void SetClockManual(bool manual);
bool ClockManual();
void AdvanceClock(int64_t milliseconds);

} // namespace fg
