#pragma once
// Where effect and format parameters are edited: the clip block (one clip's
// parameters, talking to its effect, the history and the timeline), the
// format block, the container of clip blocks, the Effects window and the
// output-format settings dialog.

#include "kldatablock_gui.h"

#include <QDialog>
#include <QMainWindow>
#include <QPixmap>

struct KLClip;
struct KLInstance;
struct KLOutputFormatEntry;
struct KLOutputPreset;
class QPushButton;
class QScrollArea;

// What the timeline's parameter strip and the drag-and-drop layer offer these
// windows; their subsystems fill it, and null entries do nothing.
struct KLParamsHooks {
  // The clip's parameter strip: redraw its values; re-layout it when shown.
  void (*paramsRedraw)(KLClip* clip) = nullptr;
  void (*paramShowHide)(KLClip* clip) = nullptr;
  // Runs the drag of a clip's effect settings from a block.
  void (*dragClip)(QWidget* source, KLClip* clip, const QPixmap& picture) = nullptr;
};
void KLParamsInstallHooks(const KLParamsHooks* hooks);
// The entries in force, for a subsystem that fills its own and keeps the rest.
const KLParamsHooks& KLParamsHooksInForce();

class KVParamCtrl_ClipDataBlock : public KVParamCtrl_DataBlock {
  Q_OBJECT
public:
  KVParamCtrl_ClipDataBlock(QWidget* parent, KLClip* clip);

  KLClip* clip = nullptr;
  QPixmap dragPicture;
  QPixmap iconPicture;

  // A kind-104 instance for this clip, for the effect's dialog callbacks.
  void prepare(KLInstance* inst);

public slots:
  void setTime(double t) override;
  void objectTrackRequested(KLTrack** track) override;
  void dataWasChanged(int flags, DForm* form, void* block, int field, int sub) override;
  void controlWasOpen(int open, DForm* form, void* block, int field, int sub) override;
  void timeWasChanged(double r) override;
  void replaceClip(KLClip* oldClip, KLClip* newClip);
  void iconDrag();

signals:
  void clipMediaChanged(KLClip* clip);
};

class KVParamCtrl_OFDataBlock : public KVParamCtrl_DataBlock {
  Q_OBJECT
public:
  KVParamCtrl_OFDataBlock(QWidget* parent, KLOutputPreset* settings, KLDataForm* form, void* block,
                          KLOutputFormatEntry* format);

  KLOutputPreset* settings = nullptr;
  KLOutputFormatEntry* format = nullptr;

  void prepare(KLInstance* inst);
  QSize sizeHint() const override;

public slots:
  void dataWasChanged(int flags, DForm* form, void* block, int field, int sub) override;
};

class KVParams : public KVParamCtrl {
  Q_OBJECT
public:
  explicit KVParams(QWidget* parent);

  QVBoxLayout* contentLayout = nullptr;
  QWidget* content = nullptr;
  QScrollArea* view = nullptr;
  KVParamCtrl* filler = nullptr;

  void openClipParams(KLClip* clip);
  void removeClipBlock(KLClip* clip);
  // Every block re-reads its values.
  void refreshBlocks() { refresh(); }
  KVParamCtrl_ClipDataBlock* blockOf(KLClip* clip) const;
  void lookUpdate() override;

public slots:
  void removeCtrl(KVParamCtrl* block);
  void replaceClip(KLClip* oldClip, KLClip* newClip);
  void dataWasChanged(int flags, DForm* form, void* block, int field, int sub) override;
  void onClipMediaChanged(KLClip* clip);

signals:
  void EndOperationSignal();
  void clipMediaChanged(KLClip* clip);

private:
  void newFiller();
};

class KVParamDlg : public QMainWindow {
  Q_OBJECT
public:
  static KVParamDlg* create(QWidget* parent);
  static KVParamDlg* instance();
  ~KVParamDlg() override;

  KVParams* params = nullptr;
  bool result = false;

public slots:
  void setTime(double t);
  void lookUpdate();
  void currentTimeWasChanged(double t);
  void onClipMediaChanged(KLClip* clip);
  void replaceClip(KLClip* oldClip, KLClip* newClip);
  void okPressed();
  void cancelPressed();
  void operationEnded();

signals:
  void EndOperationSignal();
  void currentTimeChanged(double t);
  void clipMediaChanged(KLClip* clip);
  void keyPressed(QKeyEvent* e);

protected:
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

private:
  explicit KVParamDlg(QWidget* parent);
};

class KLParamDlg3_DB : public QDialog {
  Q_OBJECT
public:
  KLParamDlg3_DB(QWidget* parent, KLOutputPreset* settings, KLDataForm* form, void* block,
                 KLOutputFormatEntry* format);

  QScrollArea* view = nullptr;
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  KVParamCtrl_OFDataBlock* dataBlock = nullptr;

public slots:
  void okPressed();
  void cancelPressed();

protected:
  void showEvent(QShowEvent* e) override;

private:
  void fitToBlock();
};
