#pragma once
// The rename KLSafeCommitAll places and puts back files with: a test that
// must see one fail at a chosen step puts its own in its place.
extern int (*KLSafeRenameCall)(const char* from, const char* to);
