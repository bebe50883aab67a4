#pragma once
// Preparing and releasing the KLInstance record that every call into a
// plug-in passes.

#include "plugins/sdk/klsdk.h"

// The one process-wide service table every prepared record points at.
KLHostServices* KLHostServiceTable();

// Called by KLInstanceInit on every record it prepares, once installed at
// start-up; it fills what the host adds to each record.
typedef int (*KLInstanceHookFunc)(KLInstance* inst);
extern KLInstanceHookFunc KLInstanceHook;

// Clears the record up to the context's Module field, points Services at the
// process table and Context at the record's own call context, then calls the
// instance hook when one is installed; returns 1.
// The context's ErrorText, when a call leaves one, is a malloc'd text.
int KLInstanceInit(KLInstance* inst);
// Clears the whole record, then prepares it as KLInstanceInit does.
int KLInstanceReset(KLInstance* inst);
// Frees what a call left in the record: the error text, and the pictures lent
// to the callback (a malloc'd array of pictures; slots the module released
// are null). 1 when a script environment kept under the record's address was
// freed, else 0.
int KLInstanceRelease(KLInstance* inst);
