#pragma once
// The media player: the player control (picture area, time bar, transport
// buttons; also embedded in the media chooser) and the one media player
// window that holds a control and reports changed marks to the browser.

#include "core/klmedia.h"
#include "klpreviewctrl_gui.h"
#include "widgets/klchoosemediadlg_gui.h"
#include "widgets/kltimetext.h"

#include <QFrame>
#include <QMainWindow>
#include <QRect>

#include <cstdint>
#include <memory>

class QVBoxLayout;
class QToolButton;
class KLTrimBar;
class KLTrimCtrl;
class KLFieldStyleButton;
struct KLProject;

// The picture area of a control: drag source and drop target.
class KLDNDPlace : public QFrame {
  Q_OBJECT
public:
  KLDNDPlace(KLTrimCtrl* control, KLMedia* media);

  KLTrimCtrl* control;
  KLMedia* media;
  int pressX = 0, pressY = 0;
  bool armed = false;

  void setBackground(const QColor& color);

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

class KLTrimCtrl : public KLMediaPreview {
  Q_OBJECT
public:
  KLTrimCtrl(QWidget* parent, KLProject* project);
  ~KLTrimCtrl() override;

  void setMedia(const KLMedia* media) override;
  // As setMedia, but what reads the file (finding its format, opening its
  // streams, decoding the first picture) runs on a thread of the control;
  // the control takes the result in a later pass of the event loop, unless
  // another media was set meanwhile.
  void setMediaLater(const KLMedia* media) override;
  // Whether a media set with setMediaLater is still being described.
  bool describing() const override;
  void getMedia(KLMedia* out) override;
  void setProject(KLProject* project) override;
  // The key table; true when the key was taken.
  bool handleKey(QKeyEvent* event);
  void updateImageRect();

  static void previewNotify(quintptr control, int state, double time, int reserved);

  KLMedia media;
  QRect imageRect;
  KLPreviewCtrlFunc previewCtrl = nullptr;
  quintptr previewHandle = 0;
  int playState = KL_PLAY_STOPPED;
  double defaultFrameRate = 25.0;
  double frameRate = 25.0;
  KLInstance instance;
  QVBoxLayout* layout;
  KLDNDPlace* dragPlace;
  KLTrimBar* trimBar;
  QToolButton *markAllButton, *inButton, *outButton, *playInOutButton, *playButton, *nextButton, *backButton,
      *loopButton;
  KLFieldStyleButton* fieldStyleButton;
  int keyState = 0;
  int videoStream = -1, audioStream = -1, metaStream = -1, geometryStream = -1;
  int relativePaths = 0;
  QFrame* buttonRow;
  KLProject* project;

public slots:
  void setTimestyle(KLTimeStyle style);
  void mediaStop();
  void mediaPlay();
  void mediaPlayIO();
  void mediaSetin();
  void mediaSetout();
  void mediaMarkall();
  void mediaNext();
  void mediaBack();
  void mediaLoop(bool on);
  void mediaSetTime(double t);
  void mediaSetIO(double in, double out);
  void setFieldstyle(KLFieldStyle style);

signals:
  void mediaChanged();

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void customEvent(QEvent* event) override;

private:
  struct Described;
  struct DescribedEvent;
  struct Loader;
  // Shared with the describing threads, which may outlive the control.
  std::shared_ptr<Loader> loader;
  uint64_t pendingSerial = 0; // of the media setMediaLater waits for, 0 for none
  // The part of a load that reads nothing: false when nothing is to be read.
  bool beginMedia(const KLMedia* media);
  void finishMedia(KLInputFormatEntry* format, Described* described);
  // A describing thread's work; it never touches the control.
  static void describe(const std::shared_ptr<Loader>& loader, std::shared_ptr<Described> job);
  void mediaDescribed(Described& described);
  int command(int cmd, void* a = nullptr, void* b = nullptr, void* c = nullptr);
  void showFrame();
  void sequenceFrame();
  void playButtonsOff();
  double frameDuration() const;
};

class KLTrimDlg : public QMainWindow {
  Q_OBJECT
public:
  // Makes the sound replay and the window once (later calls do nothing).
  static void create(QWidget* workspace);
  static KLTrimDlg* instance();
  ~KLTrimDlg() override;

  KLTrimCtrl* control;
  quintptr item = 0;

  // "Media Player: 'name.ext'" for a loaded file.
  static QString captionFor(const KLMedia* media);

public slots:
  void lookUpdate();
  void setMarks();
  void setTimestyle(KLTimeStyle style);

signals:
  void marksSet(quintptr item, KLMedia* media, bool reserved);

protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  explicit KLTrimDlg(QWidget* workspace);
  void passOn(QKeyEvent* event);
};
