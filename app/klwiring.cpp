// Fills the start-up steps with the subsystems that exist in the program.
#include "klwiring.h"
extern "C" {
#include <libavutil/log.h>
}
#include <QLoggingCategory>
#include "shell/klstartup.h"

#include "browser/klcbthumbs_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "browser/klgeotree_gui.h"
#include "browser/klgeoview.h"
#include "browser/klinspector_gui.h"
#include "browser/kltwidget_gui.h"
#include "browser/klitemsinfo_gui.h"
#include "core/klhistory.h"
#include "shell/klicons.h"
#include "shell/kllang.h"
#include "kllayouts.h"
#include "player/klpreviewctrl_gui.h"
#include "player/kltrimctrl_gui.h"
#include "trpreviewbinding_gui.h"
#include "player/trpreviewwindow_gui.h"
#include "render/klrender.h"
#include "shell/klprefs.h"
#include "browser/klfont.h"
#include "browser/klmarkup.h"
#include "host/kldeclare.h"
#include "host/klconsole.h"
#include "core/klinstance.h"
#include "host/klloader.h"
#include "host/klservices.h"
#include "host/klwidgetfacade.h"
#include "host/kltools.h"
#include "timeline/klsbclipparams_gui.h"
#include "timeline/kvgroups.h"
#include "timeline/kviconbuilder.h"
#include "timeline/kloutputpresets.h"
#include "timeline/klprojectsettings_gui.h"
#include "timeline/klrenderdlg_gui.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "timeline/kvstorytracks_gui.h"
#include "widgets/kltimestyle_gui.h"
#include "widgets/klwidgetsinstall_gui.h"
#include "widgets/klchoosemediadlg_gui.h"
#include "widgets/klchoosers_gui.h"
#include "widgets/klparams_gui.h"

#include <QApplication>
#include <QDialog>
#include <QMdiArea>
#include <QStringList>

namespace {

// What the recovery question names: the project of each history, by the
// names of its timelines; the step file behind it means nothing to a user.
QStringList recoverable()
{
  QStringList out;
  for (const std::string& path : KLRecoverableList()) {
    QStringList names;
    for (const std::string& name : KLSnapshotTimelineNames(path.c_str()))
      if (!name.empty()) names << QString::fromLocal8Bit(name.c_str());
    out << (names.isEmpty() ? QCoreApplication::translate("ApplicationWindow", "Untitled")
                            : names.join(QStringLiteral(", ")));
  }
  return out;
}

int countModules()
{
  int n = 0;
  for (PluginLibrary* p = KLPluginFirst(); p; p = p->next) ++n;
  return n;
}

bool toolAt(int index, int* id, QString* name)
{
  KLToolEntry* e = KLToolFirst();
  for (int i = 0; e && i < index; ++i) e = e->next;
  if (!e) return false;
  *id = e->number;
  *name = QString::fromUtf8(e->Name ? e->Name : "");
  return true;
}

// A tool started from the Tools menu: a tool call at the given time and
// picture.
void runTool(int id, double time, int width, int height, double aspect)
{
  KLToolEntry* e = KLToolFirst();
  while (e && e->number != id) e = e->next;
  if (!e) return;
  KLInstance inst;
  KLInstanceInit(&inst);
  inst.Context->Kind = KL_CALL_TOOL;
  inst.Time = time;
  inst.ClipTime = 0;
  inst.Width = width;
  inst.Height = height;
  inst.PixelAspect = aspect;
  KLToolRun(e, &inst);
  KLInstanceRelease(&inst);
}

} // namespace

void KLInstallSubsystemSteps()
{
  KLStartupSteps& steps = KLStartup();
  // The host API is declared, then the service table completed and the
  // instance hook set, before any module is loaded.
  steps.declareHostApi = [] { DeclareHostApi(); };
  steps.installHooks = [] {
    KLHostSetLanguage(KLLanguageCode(KLPreferences().language));
    KLHostServicesStart();
    // Effects draw titles through the host's rich-text service.
    KLWidgetFacade widgets = KLWidgets();
    widgets.renderRichTextPicture = renderRichTextPicture;
    KLWidgetFacadeInstall(&widgets);
    // The timeline editor's records hang on every track and clip from the
    // first project on.
    KVTimelineGuiInstall();
  };
  // A new timeline starts with two video groups and a sound group.
  steps.addVideoTrack = [](KLProject* project) { KVProjectAddVideoTrack(project); };
  steps.addAudioTrack = [](KLProject* project) { KVProjectAddAudioTrack(project); };
  steps.startClipIcons = KVClipIconBuilderStart;
  steps.stopClipIcons = KVClipIconBuilderStop;
  steps.loadFonts = KLLoadStartupFonts;
  steps.loadPluginFolder = [](const char* folder) {
    const int before = countModules();
    LoadPluginFolder(folder);
    return countModules() - before;
  };
  steps.createScriptWindow = [](QWidget* parent) -> QWidget* { return KLScriptWindowNew(parent); };
  // Inside the workspace the Effects window is one of its sub-windows.
  steps.createEffects = [](QWidget* parent) -> QWidget* {
    KVParamDlg* window = KVParamDlg::create(parent);
    if (auto* workspace = qobject_cast<QMdiArea*>(parent)) workspace->addSubWindow(window);
    if (KVStoryDlg* timelines = KVStoryDlg::instance()) timelines->connectEffectsWindow();
    return window;
  };
  // The media player window, a sub-window inside the workspace; the media
  // chooser previews through the player's own control.
  steps.createMediaPlayer = [](QWidget* parent) -> QWidget* {
    KLTrimDlg::create(parent);
    KLTrimDlg* window = KLTrimDlg::instance();
    if (auto* workspace = qobject_cast<QMdiArea*>(parent)) workspace->addSubWindow(window);
    return window;
  };
  KLChooseMediaSetPreview(
      [](QWidget* parent, KLProject* project) -> KLMediaPreview* { return new KLTrimCtrl(parent, project); });
  // "Different Icons" gives every listed file the browser's icon of its format.
  KLChooseMediaSetIcon(&mediaIconImage);
  // The preview window, a sub-window inside the workspace.
  steps.createPreview = [](QWidget* parent) -> QWidget* {
    TRPreviewWindow* window = TRPreviewWindow::create(parent);
    if (auto* workspace = qobject_cast<QMdiArea*>(parent)) workspace->addSubWindow(window);
    return window;
  };
  steps.stopPlayback = [] {
    TRPreviewWindow* window = TRPreviewWindow::instance();
    if (!window) return false;
    window->stopPlayback();
    return window->inPlayLoop();
  };
  steps.stopPreview = [] {
    if (TRPreviewWindow* window = TRPreviewWindow::instance()) window->shutdown();
  };
  // The timeline window: a sub-window of the workspace, or top-level; the
  // preview shows its current timeline.
  steps.createTimeline = [](QWidget* parent) -> QWidget* {
    KVStoryDlg* window = KVStoryDlg::create(parent);
    TRPreviewBind(TRPreviewWindow::instance(), window);
    if (KLClipBoardWindow* browser = KLClipBoardWindow::instance()) {
      QObject::connect(window, &KVStoryDlg::timelinesHaveBeenChanged, browser, &KLClipBoardWindow::timelinesChanged);
      browser->timelinesChanged();
      browser->setProject(window->currentProject());
    }
    return window;
  };
  // The browser window lists the timeline window's timelines as items.
  KLClipBoardWindow::setTimelineSource([] {
    QList<KLProject*> out;
    if (KVStoryDlg* window = KVStoryDlg::instance())
      for (KVStoryboard* t = window->first; t; t = t->next)
        if (t->project()) out << t->project();
    return out;
  });
  // The browser opens media in the media player, made before it, and keeps
  // the marks set there.
  steps.createBrowser = [](QWidget* parent) -> QWidget* {
    KLClipBoardWindow* browser = KLClipBoardWindow::create(parent);
    if (KLTrimDlg* player = KLTrimDlg::instance()) {
      QObject::connect(player, &KLTrimDlg::marksSet, browser->projectTab(), &KLClipBoard::setOrgMarks,
                       Qt::UniqueConnection);
      KLCBPlayer link;
      link.open = [](quintptr item, const KLMedia* media) {
        KLTrimDlg* window = KLTrimDlg::instance();
        if (!window) return;
        window->item = item;
        // Read on the control's thread: a long file is indexed whole, and
        // an undo, a redo or a project load opens the item again.
        window->control->setMediaLater(media);
        if (media->path[0]) window->setWindowTitle(KLTrimDlg::captionFor(media));
        KLWindowSetShown(window, true);
      };
      KLCBPlayerInstall(&link);
    }
    return browser;
  };
  steps.browserSaveSettings = [] {
    if (KLClipBoardWindow* browser = KLClipBoardWindow::instance()) browser->saveSettings();
  };
  steps.browserStopIcons = [] {
    if (KLClipBoardWindow* browser = KLClipBoardWindow::instance()) browser->haltIcons();
  };
  steps.browserClearProject = [] {
    if (KLClipBoardWindow* browser = KLClipBoardWindow::instance()) browser->clearProjectBin();
  };
  steps.browserSetProject = [](KLProject* project) {
    if (KLClipBoardWindow* browser = KLClipBoardWindow::instance()) browser->setProject(project);
  };
  // "&Place to the timeline" puts a browser item at the current time.
  KLClipBoardWindow::setTimelinePlacer([](const KLDNDData* record) {
    if (KVStoryDlg* window = KVStoryDlg::instance()) window->PlaceClipOnCursor(record);
  });
  // Files a file manager drops on a track come into the bin as its Add
  // button brings them, and are placed from there.
  KVSetFileAdder([](const QStringList& paths) {
    KLClipBoardWindow* browser = KLClipBoardWindow::instance();
    KLClipBoard* tab = browser ? browser->projectTab() : nullptr;
    return tab ? tab->addDroppedFiles(tab->addDestination(), paths) : std::vector<KLMedia>{};
  });
  steps.timelineHost = []() -> KLTimelineHost* { return KVStoryDlg::instance(); };
  steps.toolAt = toolAt;
  steps.runTool = runTool;
  // The preferences read and apply the engine's limit of kept pictures.
  KLPrefsSetRenderLimit(RenderGetMemoryLimit, RenderSetMemoryLimit);
  steps.renderInit = [] {
    RenderInit();
    KLEffectIconSetRenderer(KLRenderClip);
  };
  // Called without the model lock held: it joins the video worker.
  steps.renderShutdown = [] { RenderShutdown(); };
  steps.historyInitMessages = [] { KLHistory::initMessages(); };
  steps.recoverableList = recoverable;
  steps.removeAutosaves = [] { KLRemoveAutosaves(); };
  steps.recoverProjects = [] { return KLRecoverProjects() != 0; };
  steps.createTimeDisplay = [](QWidget* parent) -> QLineEdit* { return new KLTimeLineEdit(parent); };
  steps.geoOperationsInit = [] { geoOperationsInit(); };
  KLPreviewSetGeoPicture(makeGeoPreviewPixmap);
  steps.geoTreeRefresh = [](int mode) {
    if (KLInspector* inspector = KLInspector::instance()) inspector->refresh(mode);
  };
  KLInstallOldProjectImport();
  KLCommands().runExport = [](KLProject* timeline) {
    if (KVStoryDlg* window = KVStoryDlg::instance()) KLRunExport(window->timelineOf(timeline));
  };
  steps.outputPresetsLoad = [] { KLOutputPresetsLoad(); };
  steps.outputPresetsSave = [] { KLOutputPresetsSave(); };
  KLCommands().runProjectSettings = [](KLProject* timeline) {
    KVStoryDlg* window = KVStoryDlg::instance();
    return window && KLRunProjectSettings(window->timelineOf(timeline));
  };
  steps.layoutsLoad = KLLayoutsLoad;
  steps.layoutsSave = KLLayoutsSave;
  KLCommands().layoutSelect = KLLayoutSwitch;
  KLCommands().layoutSaveCurrent = KLLayoutSaveCurrent;
  KLCommands().layoutDeleteCurrent = KLLayoutDeleteCurrent;
  KLCommands().toggleInspector = [] { KLInspector::toggle(); };
  KLCommands().createText = [](KLProject* timeline) {
    KLCreateTextDlg::open(QApplication::activeWindow(), QString(), timeline);
  };
  // RichText parameters are edited with the title tool's text widget.
  KLTInstallRichTextEditor();
  // Parameter windows' controls reach the host services, and the
  // preferences' number rows open the value dialog; the main window adds its
  // own facade entries later and keeps these.
  KLWidgetsInstall();
  {
    // The geometry chooser shows the browser's tree of the project's objects.
    KLGeoTreeHooks geo;
    geo.create = [](QWidget* parent, bool multi, int mode) -> QWidget* {
      return new KLGeoTree(parent, multi, mode != 0, false);
    };
    geo.setGeometryGroup = [](QWidget* tree, KLProject* p) { static_cast<KLGeoTree*>(tree)->setGeometryGroup(p); };
    geo.showGeometry = [](QWidget* tree, KLGeo* g) {
      auto* t = static_cast<KLGeoTree*>(tree);
      if (QTreeWidgetItem* item = t->itemOf(g)) {
        t->setCurrentItem(item);
        t->scrollToItem(item);
      }
    };
    KLChooseGeoSetTree(geo);
  }
}

void KLQuietDebugOutput()
{
  const bool trace = qgetenv("TAV_DEBUG") == "1";
  QLoggingCategory::setFilterRules(trace ? QString() : QStringLiteral("*.debug=false"));
  // FFmpeg's own notes on what it reads and converts ("Estimating duration
  // from bitrate", deprecated pixel formats) are part of the trace; its
  // errors always come (the program's log takes them once it exists).
  av_log_set_level(trace ? AV_LOG_INFO : AV_LOG_ERROR);
}
