#pragma once
// Texts both DV tool windows show alike.
#include <QString>

// What a DV tool window says when it finds no DV device: where a device
// comes from, and how to try the tool with the simulated ones.
QString KVToolNoDeviceText();
