#pragma once
// The host service table: the one process-wide KLHostServices that every
// prepared KLInstance points at.
//
// Two sets of slots exist. The base set is what an instance preparation
// alone provides; the hook set is what InstallHostServices adds (and, for a
// few slots, replaces with a version that knows the render engine and the
// GUI). The table is built once, with the base set on first use and the hook
// set by KLHostServicesStart at start-up, before any module is loaded or any
// worker runs; afterwards it is only read, so render threads read it freely.

#include <cstdint>

#include "sdk/klsdk.h"

constexpr int KL_SERVICE_SLOTS = 84;

// Who writes a slot.
enum : uint8_t {
  KL_SLOT_EMPTY = 0,     // never set (slot 47)
  KL_SLOT_BASE = 1,      // by the instance preparation
  KL_SLOT_HOOK = 2,      // by InstallHostServices
  KL_SLOT_BOTH = 3,      // the hook's version replaces the base version
};

struct KLServiceSlot {
  const char* name;
  uint8_t setBy;
};

// The slot map, one entry per position.
extern const KLServiceSlot KLServiceSlots[KL_SERVICE_SLOTS];

// Writes the base set, or the hook set, into a table; other slots are left
// as they are.
void KLServicesFillBase(KLHostServices* table);
void KLServicesFillHook(KLHostServices* table);

// The process table (declared in klinstance.h as well).
KLHostServices* KLHostServiceTable();

// Start-up: writes the hook set into the process table and installs
// InstallHostServices as the instance hook. Called once from the GUI thread
// after the script host API is declared and before any module is loaded;
// later calls change nothing. Returns 1.
int KLHostServicesStart();

// The instance hook: host name and version, and the interface language.
// Returns 1.
int InstallHostServices(KLInstance* inst);

// The two letters of the current interface language ("EN" for the built-in
// one); anything that is not two letters means "EN". Any thread.
void KLHostSetLanguage(const char* letters);
