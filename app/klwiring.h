#pragma once
// The wiring that connects the windows: what the program fills into the
// shell's start-up and command steps (shell/klstartup.h).

// Installs the steps of the subsystems linked into the program.
void KLInstallSubsystemSteps();

// Fills the version-3 import's table with the shell's new timeline project
// and the timeline editor's operations, and makes it File > Import's step.
void KLInstallOldProjectImport();

// Keeps the program's developer trace (debug messages of the program, its
// plug-ins and filters) off standard error unless TAV_DEBUG=1 is set;
// warnings and errors still go there. QT_LOGGING_RULES overrides either way.
void KLQuietDebugOutput();
