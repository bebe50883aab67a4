#pragma once
// Texts the tool windows show alike.
#include <QString>

// What a DV tool window says when it finds no DV device: where a device
// comes from, and how to try the tool with the simulated ones.
QString KVToolNoDeviceText();

// What keeps takes from a capture folder (it is not there, or cannot be
// written to), for the user; empty when nothing does.
QString KVToolFolderProblem(const QString& dir);
