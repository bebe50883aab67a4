#pragma once
// The manual: one PDF file per interface language under the program folder,
// "doc/tavmn_<code>.pdf", with "doc/tavmn_en.pdf" as the fall-back, shown in
// the PDF viewer the user configured (settings section "Manual", text key
// "PdfViewer", see platform/manual/klpdfviewer.h) or the desktop's.

class QWidget;

// Settings place of the viewer command.
#define KL_MANUAL_SECTION "Manual"
#define KL_MANUAL_VIEWER_KEY "PdfViewer"

// Opens a manual: file is a manual path, or null/empty for the manual of the
// current interface language; destination is a named destination inside the
// PDF, or null. Messages and questions go through the asker, owned by parent.
// 1 when the viewer was started, 0 when nothing was opened.
int KLOpenManual(QWidget* parent, const char* file, const char* destination);
