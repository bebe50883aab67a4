#pragma once
// The preferences dialog: a two-column tree whose rows edit a colour, a font,
// a number or a choice of the preferences store in place. Edits stay in the
// rows until Apply (or O&K) copies them into the store and the settings.
// The dialog is made once at start-up and keeps its rows between runs, so
// edits left by Cancel are shown again and applied by the next Apply.

#include <QDialog>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <cstdint>

class QPushButton;

// The editors a row opens when its value is pressed. The default ones are the
// toolkit's colour and font dialogs, a number dialog and a popup menu; tests
// install their own.
class KLPrefsEditors {
public:
  virtual ~KLPrefsEditors() = default;
  // Each returns true, with the new value, when the user accepted.
  virtual bool color(QWidget* parent, QColor& color) = 0;
  virtual bool font(QWidget* parent, QFont& font) = 0;
  virtual bool number(QWidget* parent, const QString& caption, double& value, double min, double max) = 0;
  // A checkable popup of the texts at a global position, the current one
  // marked; the chosen index or -1.
  virtual int choice(QWidget* parent, const QStringList& texts, int current, const QPoint& at) = 0;
};
// Null restores the default editors. The caller keeps the editors alive.
void KLPrefsSetEditors(KLPrefsEditors* editors);
// The number dialog of the default editors. The shell does not link the
// value dialogs, so start-up installs theirs; null restores the toolkit's.
using KLPrefsNumberDialog = bool (*)(QWidget* parent, const QString& caption, double& value, double min, double max);
void KLPrefsSetNumberDialog(KLPrefsNumberDialog dialog);

// One row of the tree.
class KLPrefsItem : public QTreeWidgetItem {
public:
  enum Kind { Group = 0, Color = 1, Font = 2, Number = 3, Choice = 4 };
  static constexpr int kMaxChoices = 32;

  KLPrefsItem(QTreeWidget* parent, const QString& label);
  KLPrefsItem(QTreeWidgetItem* parent, const QString& label, Kind kind);

  Kind kind = Group;
  // Colour row.
  QColor* storeColor = nullptr;
  QColor workColor;
  // Font row.
  QFont* storeFont = nullptr;
  QFont workFont;
  // Number row: the store value it edits is one of the two.
  int32_t* storeInt = nullptr;
  uint32_t* storeUInt = nullptr;
  int64_t workNumber = 0;
  int divisor = 1;
  QString suffix;
  // Choice row (storeInt is the value it edits).
  int choiceCount = 0;
  QString choiceTexts[kMaxChoices];
  int32_t choiceValues[kMaxChoices] = {};
  int current = 0;

  bool changed = false;
  bool hover = false;

  // The working value from the store; a choice takes the first or the last
  // position whose value equals the store's.
  void takeStore(bool lastChoice);
  // The value column's text: "family size", "value / divisor" + suffix or
  // the current choice; empty for colour and group rows.
  QString valueText() const;
};

class KLPrefsTree : public QTreeWidget {
  Q_OBJECT
public:
  explicit KLPrefsTree(QWidget* parent);

  KLPrefsItem* row(const QModelIndex& index) const;
  KLPrefsItem* hoverRow() const { return m_hover; }
  // Every row below the invisible root, groups included, depth first.
  QList<KLPrefsItem*> rows() const;

signals:
  // An edit was accepted.
  void rowChanged(KLPrefsItem* item);

public slots:
  void slotPressed(QTreeWidgetItem* item, int column);

protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;

private:
  void setHover(KLPrefsItem* item);
  KLPrefsItem* m_hover = nullptr;
};

// Paints the value column of a row.
class KLPrefsDelegate : public QStyledItemDelegate {
public:
  explicit KLPrefsDelegate(KLPrefsTree* tree);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
  KLPrefsTree* m_tree;
};

class KLPrefs : public QDialog {
  Q_OBJECT
public:
  explicit KLPrefs(QWidget* parent = nullptr);

  KLPrefsTree* tree() const { return m_tree; }
  // The row of a path of labels as shown, such as "Windows/Preview/Text Font".
  KLPrefsItem* findRow(const QString& path) const;

public slots:
  void apply();
  void accept() override;
  void reject() override;
  void defaults();

private:
  KLPrefsTree* m_tree = nullptr;
  QPushButton* m_apply = nullptr;
  int m_language = 0;
};

// Makes the dialog once, hidden, as a child of the main window; nothing when
// it exists. The main window's Preferences command runs KLPrefsDialog().
void KLPrefsDialogCreate();
KLPrefs* KLPrefsDialog();
