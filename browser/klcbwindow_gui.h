#pragma once
// The browser window: one per process, holding the Project, Effects and
// Keyword Search tabs and the tool strip under them.

#include <QList>
#include <QMainWindow>
#include <QString>
#include <QWidget>

#include <cstdio>

struct KLDNDData;
struct KLProject;
class KLClipBoard;
class KLCBIcons;
class KVNCBTab;
class KVNCBTabs;
class QComboBox;
class QSplitter;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QVBoxLayout;

// Base of the three tab pages.
class KLTabWindow : public QWidget {
public:
  enum Kind { Project = 0, Effects = 1, Search = 3 };
  explicit KLTabWindow(QWidget* parent = nullptr);
  int tabKind() const { return m_kind; }
  void setTabKind(int kind) { m_kind = kind; }
  int viewMode() const { return m_mode; }
  virtual void setViewMode(int mode) { m_mode = mode; }
  // The page's splitter whose sizes the settings keep; null when none.
  virtual QSplitter* layoutSplitter() const { return nullptr; }

private:
  int m_kind = 0;
  int m_mode = 0;
};

// The Keyword Search page: the search box, the keyword buttons (kept in the
// keyword file, read here and written when the page goes), the result list
// holding every item's search row, and its icon view. The search parts live
// in klkeywords_gui.cpp.
class KLSearchBoard : public KLTabWindow {
  Q_OBJECT
public:
  explicit KLSearchBoard(const QString& keywordFile = QString(), QWidget* parent = nullptr);
  ~KLSearchBoard() override;
  QTreeWidget* results() const { return m_results; }
  KLCBIcons* icons() const { return m_icons; }
  KVNCBTabs* buttons() const { return m_buttons; }
  QComboBox* searchBox() const { return m_box; }
  const QString& searchText() const { return m_text; }
  void setViewMode(int mode) override;
  QSplitter* layoutSplitter() const override { return m_splitter; }

public slots:
  void keywordsTextChanged(const QString& text);
  void setKeywords(const QString& text);
  void editKeywords(KVNCBTab* button, const QString& title);
  void addButton();

private:
  void buildKeywords(QVBoxLayout* layout);
  void filter();

  QString m_text;
  QSplitter* m_splitter;
  KVNCBTabs* m_buttons = nullptr;
  QTreeWidget* m_results;
  KLCBIcons* m_icons;
  QComboBox* m_box = nullptr;
  QString m_keywordFile;
  bool m_busy = false;
};

class KLClipBoardWindow : public QMainWindow {
  Q_OBJECT
public:
  // Makes the window once: inside the workspace when there is one, else a
  // top-level window.
  static KLClipBoardWindow* create(QWidget* workspace);
  static KLClipBoardWindow* instance();
  ~KLClipBoardWindow() override;

  // The projects of the timeline window in its order; installed by the shell
  // so that the browser needs no link to the timeline window.
  static void setTimelineSource(QList<KLProject*> (*source)());
  // Places a drag record at the current timeline's current time; installed
  // by the shell beside the timeline source. Null without a timeline window.
  static void setTimelinePlacer(void (*place)(const KLDNDData* record));
  static void placeOnTimeline(const KLDNDData* record);

  KLClipBoard* projectTab() const { return m_project; }
  KLClipBoard* effectsTab() const { return m_effects; }
  KLSearchBoard* searchTab() const { return m_search; }
  QTabWidget* tabs() const { return m_tabs; }
  KLProject* currentProject() const { return m_current; }
  const QString& recentMediaDir() const { return m_recentDir; }
  void setRecentMediaDir(const QString& dir) { m_recentDir = dir; }

  void saveSettings();
  void restoreSettings();
  // Adds the file as a media clip item under the '/'-separated folder path
  // of the Project tab.
  void addMediaToFolder(const QString& folder, const QString& file);
  // The Project tab's part of project files: without a file the chunk's
  // size, else 1 or 0 on a short write.
  int saveProjectBin(FILE* f);
  // 1 when the chunk was read; the item marked current becomes current.
  int loadProjectBin(FILE* f);
  // The Project tab emptied but for the default bin, as for a new project.
  void clearProjectBin();
  // At exit: every tab's icon builder stopped for good.
  void haltIcons();

public slots:
  void setProject(KLProject* project);
  void setListViewMode();
  void setIconsViewMode();
  void lookUpdate() {}
  void recentFilesChanged() {}
  void timelinesChanged();
  void currentTabChanged(int index);

protected:
  void keyPressEvent(QKeyEvent* e) override;
  void customEvent(QEvent* e) override;

private:
  explicit KLClipBoardWindow(QWidget* parent);
  void fillEffects();
  void insertTab(KLTabWindow* page, int index, const QString& caption);
  KLTabWindow* page(int index) const;

  KLProject* m_current = nullptr;
  KLProject* m_own = nullptr;
  QString m_defaultBin, m_keywordFile, m_recentDir;
  QTabWidget* m_tabs;
  KLClipBoard* m_project = nullptr;
  KLClipBoard* m_effects = nullptr;
  KLSearchBoard* m_search = nullptr;
  QToolButton *m_add, *m_list, *m_iconsButton;
};
