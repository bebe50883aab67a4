#pragma once
// Starting a PDF viewer on a document, the way the manual is shown: either
// the viewer command the user configured, or the desktop's handler for PDF
// files (QDesktopServices, else xdg-open).
//
// A viewer command is a program with its arguments, separated by blanks
// (double quotes keep blanks in one argument), never run through a shell.
// In its arguments "%f" stands for the document and "%d" for the named
// destination inside it; an argument with "%d" is left out when there is no
// destination, and the document is added as the last argument when no
// argument holds "%f". For example: evince --named-dest=%d %f
//
// The desktop handler takes no destination; the document opens at its start.

#include <QString>
#include <QStringList>

// The program and arguments a viewer command runs for a document and a
// destination (empty for none). An empty list when the command names no
// program.
QStringList KLPdfViewerArguments(const QString& command, const QString& document, const QString& destination);

// True when the viewer can be looked for: the command's program is an
// executable file (a path, or a name found on the PATH), or without a
// command, xdg-open is on the PATH.
bool KLPdfViewerFound(const QString& command);

// Starts the viewer and does not wait for it. True when it was started;
// false, with the reason in why (when given), when it could not be.
bool KLPdfViewerStart(const QString& command, const QString& document, const QString& destination,
                      QString* why);
