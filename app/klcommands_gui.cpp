// The main window's menu commands.
#include "klmainwindow.h"

#include "klabout.h"
#include "kllayouts.h"
#include "shell/klasker.h"
#include "shell/klfacade.h"
#include "shell/klmanual.h"
#include "shell/klprefsdlg.h"
#include "shell/klrecent.h"
#include "shell/klstartup.h"

#include "core/klcfg.h"
#include "core/kllog.h"
#include "core/kllog_gui.h"
#include "core/klproject.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMimeData>

#include <cerrno>
#include <cstring>

// --- File menu -----------------------------------------------------------

void ApplicationWindow::newProject()
{
  // Whatever may be refused comes first: when ensureProjectIsSaved() returns false, path,
  // timelines and browser are still untouched. With no timeline open there is nothing to ask
  // about, and the browser is not cleared either.
  KLTimelineHost* h = host();
  if (!h) return;
  if (h->timelineCount() > 0) {
    if (!h->ensureProjectIsSaved()) return;
    if (browser && KLStartup().browserClearProject) KLStartup().browserClearProject();
  }
  h->setProjectPath(QString());
  h->removeAllTimelines();
  if (KLProject* project = KVNewTimelineProject(true)) h->addTimeline(project);
  setWindowTitle(QStringLiteral("[Untitled] - Tavrin 5.0"));
  h->historyAdd(tr("New project"));
  // Comes after historyAdd, so that the state marked as saved includes the "New project" step.
  h->markSaved();
}

void ApplicationWindow::newTimeline()
{
  KLTimelineHost* h = host();
  if (!h) return;
  // The flag is true when this will be the first timeline, the same value newProject passes after
  // removing them all.
  KLProject* project = KVNewTimelineProject(h->timelineCount() == 0);
  if (!project) return;
  h->addTimeline(project);
  h->historyAdd(tr("Add timeline ") + QLatin1Char('"') + QString::fromLocal8Bit(project->name) +
                QLatin1Char('"'));
}

void ApplicationWindow::deleteTimeline()
{
  KLTimelineHost* h = host();
  if (!h) return;
  // With no timeline at all this test lets the call through, and the null current project below
  // ends it.
  if (h->timelineCount() == 1) {
    KLAsk().critical(this, QStringLiteral("Tavrin"),
                     tr("Cannot delete last timeline.\nAt least one timeline should exist."));
    return;
  }
  KLProject* current = h->currentProject();
  if (!current) return;
  // Copied before the delete, since the history entry needs the name when the project may be gone.
  const QString name = QString::fromLocal8Bit(current->name);
  h->deleteCurrentTimeline();
  h->historyAdd(tr("Delete timeline ") + QLatin1Char('"') + name + QLatin1Char('"'));
}

void ApplicationWindow::renameTimeline()
{
  if (KLTimelineHost* h = host()) h->renameTimeline();
}

void ApplicationWindow::load()
{
  KLTimelineHost* h = host();
  // The question about unsaved work comes before the file dialog, so a refusal there spares the
  // user choosing a file.
  if (!h || !h->ensureProjectIsSaved()) return;
  const QString file = KLFileDialogsInForce().openFile(
      this, QStringLiteral("Tavrin project   (*.trpf);;Tavrin timeline   (*.trtl);;All files   (*.*)"));
  if (file.isEmpty()) return;
  // A project that loaded with errors, or was refused, is not the file.
  if (h->loadProject(file)) h->markSaved();
}

void ApplicationWindow::save()
{
  KLTimelineHost* h = host();
  if (!h) return;
  // A project without a path has never been given a file name, so saving it has to ask for one.
  if (h->projectPath().isEmpty()) saveAs();
  else h->saveProject(h->projectPath());
}

void ApplicationWindow::saveAs()
{
  KLTimelineHost* h = host();
  if (!h) return;
  // The current path goes in as the starting point; an empty answer means no name was chosen and
  // nothing is written.
  const QString name = KLAskProjectFileName(this, h->projectPath(), true);
  if (!name.isEmpty()) h->saveProject(name);
}

void ApplicationWindow::Import()
{
  const QString file =
      KLFileDialogsInForce().openFile(this, QStringLiteral("Tavrin 3.x project   (*.tvpf);;All files   (*.*)"));
  if (file.isEmpty()) return;
  // A named variable, because the pointers from constData() below are valid only while this array
  // lives.
  const QByteArray path = file.toLocal8Bit();
  KLStatusMessage("Importing file: '%s'...", path.constData());
  // Must be matched by the restoreOverrideCursor() at the end; Qt stacks these cursors, so a
  // return added in between would leave the wait cursor on.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The entry is filled by KLInstallOldProjectImport; while it is empty the import reports failure
  // like an unreadable file.
  KLProject* project = KLCommands().importOldProject ? KLCommands().importOldProject(path.constData()) : nullptr;
  if (project) {
    QWidget* board = KVAddTimeline(project);
    if (board) {
      // The new tab is current, so it shows; its extent and views are new.
      if (KLTimelineHost* h = host()) {
        h->refreshTimeline(board);
        h->historyAdd(tr("Import ") + file);
      }
    }
    // A project can come back and still carry an error text, so a non-null result alone does not
    // mean a clean import. The text is read here, before the project may be freed below.
    if (project->errorText[0]) KLStatusMessage("File importing error: %s", project->errorText);
    else KLStatusMessage("File importing complete.");
    // A project no tab took would only linger in the project list.
    if (!board) KLProjectFree(project);
  } else {
    KLStatusMessage("Importing failed");
  }
  QApplication::restoreOverrideCursor();
}

// --- Timeline menu -------------------------------------------------------

void ApplicationWindow::render()
{
  KLTimelineHost* h = host();
  KLProject* current = h ? h->currentProject() : nullptr;
  // The command table's entries may be empty, so each is tested before its call; an empty one
  // makes the menu item do nothing.
  if (current && KLCommands().runExport) KLCommands().runExport(current);
}

void ApplicationWindow::prjsettings()
{
  KLTimelineHost* h = host();
  KLProject* current = h ? h->currentProject() : nullptr;
  if (!current || !KLCommands().runProjectSettings) return;
  // The preview redraws only when the settings call returns true. The slot is looked up by name at
  // run time, so renaming showFrame would still compile but stop the redraw.
  if (KLCommands().runProjectSettings(current) && preview) QMetaObject::invokeMethod(preview, "showFrame");
}

// --- Edit menu -----------------------------------------------------------

void ApplicationWindow::preferences()
{
  if (KLPrefs* dialog = KLPrefsDialog()) dialog->exec();
}

void ApplicationWindow::undo()
{
  if (KLTimelineHost* h = host()) h->historyGo(-1);
}

void ApplicationWindow::redo()
{
  if (KLTimelineHost* h = host()) h->historyGo(1);
}

void ApplicationWindow::editMenuAboutToShow()
{
  // QMenu::clear() deletes the actions the menu itself owns, such as Copy and Paste from the last
  // opening. actUndo and actRedo are added again right after, so they must belong to another
  // object.
  m_edit->clear();
  m_edit->addAction(actUndo);
  m_edit->addAction(actRedo);
  m_edit->addSeparator();
  KLTimelineHost* h = host();
  // Copy and Paste act on timeline clips, so they are offered only while the timeline host has the
  // focus.
  if (h && h->currentProject() && h->hasFocus()) {
    m_edit->addAction(tr("&Copy"), this, [h] { h->copySelectedClips(); })->setEnabled(h->hasSelectedClips());
    m_edit->addAction(tr("&Paste"), this, [h] { h->paste(); })->setEnabled(h->canPaste());
    m_edit->addSeparator();
  }
  QImage img(16, 16, QImage::Format_ARGB32);
  img.fill(QColor(200, 200, 210));
  m_edit->addAction(QIcon(QPixmap::fromImage(img)), tr("&Preferences..."), this, &ApplicationWindow::preferences);
  if (h) {
    const bool back = h->historyCanGo(-1);
    const bool forward = h->historyCanGo(1);
    actUndo->setEnabled(back);
    actRedo->setEnabled(forward);
    // A step's title is plain text (effect names such as "Brightness &
    // Contrast" go into it): its '&' is no mnemonic.
    auto plain = [](QString title) { return title.replace(QLatin1Char('&'), QStringLiteral("&&")); };
    // Title 0 is the step that undo takes back and title 1 the one redo would bring. A title
    // "Brightness & Contrast" becomes "&Undo Brightness && Contrast", which the menu shows with a
    // single '&' and U as the mnemonic.
    actUndo->setText(tr("&Undo ") + plain(h->historyTitle(0)));
    actRedo->setText(tr("&Redo ") + plain(h->historyTitle(1)));
  }
}

// --- Help menu -----------------------------------------------------------

void ApplicationWindow::about() { (new KLAboutWindow(this))->show(); }

void ApplicationWindow::manual() { KLOpenManual(this, nullptr, nullptr); }

// --- Windows menu --------------------------------------------------------

void ApplicationWindow::toggle(QWidget* window)
{
  // A window that was never made is null and is skipped. KLWindowSetShown also handles the
  // workspace frame, which setVisible on the window alone would leave behind.
  if (window) KLWindowSetShown(window, !window->isVisible());
}

void ApplicationWindow::showhideEffects() { toggle(effects); }
void ApplicationWindow::showhidePreviewWindow() { toggle(preview); }
void ApplicationWindow::showhideTimelines() { toggle(timeline); }
void ApplicationWindow::showhideClipboard() { toggle(browser); }
void ApplicationWindow::showhideMediaPlayer() { toggle(mediaPlayer); }
void ApplicationWindow::showhideScriptEditor() { toggle(m_script); }

void ApplicationWindow::showhideLog()
{
  // The log window is switched through the log's own methods rather than toggle().
  if (!KLLog || !KLLog->window) return;
  if (KLLog->window->isVisible()) KLLog->hideWindow();
  else KLLog->showWindow(this);
}

void ApplicationWindow::showhideInspector()
{
  if (KLCommands().toggleInspector) KLCommands().toggleInspector();
}

void ApplicationWindow::showCreateText()
{
  KLTimelineHost* h = host();
  KLProject* current = h ? h->currentProject() : nullptr;
  if (current && KLCommands().createText) KLCommands().createText(current);
}

void ApplicationWindow::windowsMenuAboutToShow()
{
  // Also called by name, queued, from refreshMenu in kllayouts.cpp after every layout change, so
  // it has to stay invokable under this name and must not rely on the menu being opened.
  m_windows->clear();
  for (int i = 0; i < layoutCount && i < layoutNames.size() && i < 8; ++i) {
    QAction* a = m_windows->addAction(layoutNames[i]);
    // windowsMenuActivated subtracts the same 4145 to get the layout's index. The shortcuts run
    // alongside: layout 0 has 4145 and F2, layout 7 has 4152 and F9.
    a->setData(4145 + i);
    a->setShortcut(QKeySequence(Qt::Key_F2 + i));
    a->setCheckable(true);
    a->setChecked(i == currentLayout);
  }
  m_windows->addSeparator();
  if (layoutCount < 8) m_windows->addAction(tr("&Save current layout..."), this, &ApplicationWindow::saveLayout);
  if (layoutCount >= 1) m_windows->addAction(tr("&Delete current layout"), this, &ApplicationWindow::deleteLayout);
  m_windows->addSeparator();
  m_windows->addAction(actTimeline);
  m_windows->addAction(actBrowser);
  m_windows->addAction(actPreview);
  m_windows->addAction(actMediaPlayer);
  m_windows->addAction(actEffects);
  m_windows->addSeparator();
  m_windows->addAction(actLog);
  // These actions outlive the refill, so their ticks are brought up to date each time.
  // setChecked() emits toggled but not triggered.
  actTimeline->setChecked(timeline && timeline->isVisible());
  actBrowser->setChecked(browser && browser->isVisible());
  actPreview->setChecked(preview && preview->isVisible());
  actMediaPlayer->setChecked(mediaPlayer && mediaPlayer->isVisible());
  actEffects->setChecked(effects && effects->isVisible());
  actLog->setChecked(KLLog && KLLog->window && KLLog->window->isVisible());
}

void ApplicationWindow::windowsMenuActivated(int id)
{
  // Ids outside 4145 to 4152 belong to no layout and are ignored; 4147, for example, selects
  // layout 2.
  if (id >= 4145 && id <= 4145 + 7 && KLCommands().layoutSelect) KLCommands().layoutSelect(this, id - 4145);
}

void ApplicationWindow::saveLayout()
{
  if (KLCommands().layoutSaveCurrent) KLCommands().layoutSaveCurrent(this);
}

void ApplicationWindow::deleteLayout()
{
  if (KLCommands().layoutDeleteCurrent) KLCommands().layoutDeleteCurrent(this);
}

// --- File menu preparation and recent files -------------------------------

void ApplicationWindow::fileMenuAboutToShow()
{
  KLTimelineHost* h = host();
  const bool any = h && h->timelineCount() > 0;
  actSave->setEnabled(any);
  actSaveAs->setEnabled(any);
  // An unused slot of the recent list is an empty string, so an empty first slot means an empty
  // list.
  m_recentItem->setEnabled(KLRecentFile(0)[0] != 0);
}

void ApplicationWindow::recentMenuAboutToShow()
{
  m_recent->clear();
  for (int i = 0; i < KL_RECENT_COUNT; ++i) {
    const char* path = KLRecentFile(i);
    // The list is filled from the front, so the first empty slot ends it.
    if (!path[0]) break;
    // The visible number counts from 1, while the data holds the index from 0 that KLRecentFile
    // expects.
    m_recent->addAction(QStringLiteral("&%1  %2").arg(i + 1).arg(QString::fromLocal8Bit(path)))->setData(i);
  }
}

void ApplicationWindow::recentselected(int index)
{
  KLTimelineHost* h = host();
  if (!h || !h->ensureProjectIsSaved()) return;
  if (h->loadProject(QString::fromLocal8Bit(KLRecentFile(index)))) h->markSaved();
}

// --- Tools menu ----------------------------------------------------------

void ApplicationWindow::toolsMenuActivated(int id)
{
  KLStartupSteps& steps = KLStartup();
  if (!steps.toolAt || !steps.runTool) return;
  int toolId = 0;
  QString name;
  bool found = false;
  // toolAt fills in the id and name of the i-th tool and returns false past the last one. The
  // search makes sure that the id belongs to a listed tool before anything runs.
  for (int i = 0; steps.toolAt(i, &toolId, &name); ++i)
    if (toolId == id) {
      found = true;
      break;
    }
  if (!found) return;
  double time = 0;
  // Without a current project the tool is started with these values: time 0, 320 by 240 and aspect
  // 1. Otherwise the host overwrites them below.
  int width = 320, height = 240;
  double aspect = 1.0;
  KLTimelineHost* h = host();
  if (h && h->currentProject()) {
    time = h->zoomCenterTime();
    h->outputSize(&width, &height, &aspect);
  }
  steps.runTool(id, time, width, height, aspect);
}
