#pragma once
// Preparing the KLInstance record that every call into a plug-in passes.

#include "plugins/sdk/klsdk.h"

// The one process-wide service table every prepared record points at.
KLHostServices* KLHostServiceTable();

// Clears the record up to the context's Module field, points Services at the
// process table and Context at the record's own call context; returns 1.
// The context's ErrorText, when a call leaves one, is a malloc'd text.
int KLInstanceInit(KLInstance* inst);
