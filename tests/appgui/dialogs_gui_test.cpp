// Every dialog of the program, opened the way the program opens it (modal runs
// on the stack or on the heap, kept dialogs, the format settings of every
// registered export format, the advanced MPEG settings inside them), and
// closed once with OK, once with Cancel and once with its window's close
// button. Run under AddressSanitizer, a dialog freed twice or used after it
// went shows as a report; every dialog must also be gone from the screen.
#include "tests/timeline/gui/bodyfixture.h"

#include "shell/klasker.h"
#include "shell/klprefs.h"
#include "shell/klprefsdlg.h"
#include "browser/kltwidget_gui.h"
#include "player/kltrimctrl_gui.h"
#include "core/klcfg.h"
#include "core/kldataform.h"
#include "core/klformats.h"
#include "core/kloutputpreset.h"
#include "timeline/kloutputpresets.h"
#include "timeline/klprojectsettings_gui.h"
#include "timeline/klrenderdlg_gui.h"
#include "timeline/kvstory_gui.h"
#include "timeline/kvstorydlg_gui.h"
#include "widgets/klchoosefloatdlg_gui.h"
#include "widgets/klchoosemediadlg_gui.h"
#include "widgets/klchoosers_gui.h"
#include "widgets/klchoosetimedlg_gui.h"
#include "widgets/klparamctrl_gui.h"
#include "widgets/klparams_gui.h"
#include "host/klwidgetfacade.h"
#include "widgets/klvaluectrls_gui.h"

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>
#include <vector>

namespace {

enum class How { Ok, Cancel, CloseButton };
const char* const kHow[] = {"OK", "Cancel", "the close button"};

// A button's text as the user reads it: "O&K" reads "OK".
QString shown(QString text) { return text.remove(QLatin1Char('&')).trimmed(); }

QAbstractButton* buttonReading(QWidget* dialog, const char* text)
{
  for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
    if (b->isVisible() && shown(b->text()).compare(QLatin1String(text), Qt::CaseInsensitive) == 0) return b;
  return nullptr;
}

bool is(const QWidget* w, const char* name) { return w->objectName() == QLatin1String(name) || w->inherits(name); }

// What the window manager does for the frame's close button: a spontaneous
// close event to the window.
void pressCloseButton(QWidget* w)
{
  QCloseEvent e;
  if (QWindow* window = w->windowHandle()) QCoreApplication::sendEvent(window, &e);
  else w->close();
}

// How one dialog is closed: the texts of its two buttons (null: it has no
// such button), and what is done inside it before.
struct Closing {
  const char* ok = "OK";
  const char* cancel = "Cancel";
  std::function<void(QWidget*)> inside;
};

// Waits for a shown top-level widget named `name` (object or class name) and
// closes it; the program's own call that opens the dialog runs meanwhile.
class Closer {
public:
  Closer(const char* name, How how, Closing closing) : m_name(name), m_how(how), m_closing(std::move(closing))
  {
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
    m_clock.start();
    m_timer.start();
  }
  bool done() const { return m_done; }
  QString failure;
  QPointer<QWidget> dialog;

private:
  void poll()
  {
    QWidget* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && is(w, m_name)) found = w;
    if (!found) {
      if (m_clock.elapsed() > 20000) finish(QStringLiteral("never shown"));
      return;
    }
    m_timer.stop();
    dialog = found;
    if (m_closing.inside) m_closing.inside(found);
    if (!dialog) return finish(QStringLiteral("gone before it was closed"));
    const char* text = m_how == How::Ok ? m_closing.ok : m_closing.cancel;
    if (m_how == How::CloseButton) {
      pressCloseButton(dialog);
    } else if (QAbstractButton* b = text ? buttonReading(dialog, text) : nullptr) {
      b->click();
    } else {
      return finish(QStringLiteral("no button ") + QLatin1String(text ? text : "(none)"), true);
    }
    if (dialog && dialog->isVisible()) return finish(QStringLiteral("still shown"), true);
    finish({});
  }
  // A dialog left open would hold the test in its modal run: it goes.
  void finish(const QString& why, bool close = false)
  {
    m_timer.stop();
    failure = why;
    if (close && dialog)
      if (auto* d = qobject_cast<QDialog*>(dialog.data())) d->reject();
    m_done = true;
  }

  const char* m_name;
  How m_how;
  Closing m_closing;
  QTimer m_timer;
  QElapsedTimer m_clock;
  bool m_done = false;
};

// Runs `open` (a modal run returns when the dialog closes; a shown dialog
// returns at once) while a closer waits for the dialog.
QString openAndClose(const char* name, How how, const Closing& closing, const std::function<void()>& open)
{
  Closer closer(name, how, closing);
  open();
  QElapsedTimer clock;
  clock.start();
  while (!closer.done() && clock.elapsed() < 30000) QApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  if (!closer.done()) return QStringLiteral("not closed");
  return closer.failure;
}

// The rows of a format dialog that do not get what their layouts ask for,
// and a scroll bar the view shows: what a person sees as a squashed dialog.
QStringList squashed(KLParamDlg3_DB* d)
{
  QStringList found;
  for (KVParamCtrl* c = d->dataBlock->firstChild; c; c = c->nextSibling) {
    if (c->isHidden()) continue;
    const QSize need = c->QFrame::sizeHint();
    if (c->height() < need.height() || c->width() < need.width())
      found << QStringLiteral("%1: %2x%3 of %4x%5")
                   .arg(c->name())
                   .arg(c->width())
                   .arg(c->height())
                   .arg(need.width())
                   .arg(need.height());
  }
  if (d->view->verticalScrollBar()->isVisible()) found << QStringLiteral("vertical scroll bar");
  if (d->view->horizontalScrollBar()->isVisible()) found << QStringLiteral("horizontal scroll bar");
  return found;
}

} // namespace

class EveryDialog : public body::BodyTest {
protected:
  void SetUp() override
  {
    BodyTest::SetUp();
    KLAskerSet(&asker);
    KLCfgClear(tree());
    KLPrefsSetSettings(tree());
    KLSetSettings(tree());
    KLOutputPresetsClear();
    // The formats show, hide and fill their rows through the controls.
    KVParamCtrlInstallFacade();
    window = KVStoryDlg::create(nullptr);
    KLProject* p = KLProjectNew();
    std::snprintf(p->name, sizeof p->name, "%s", "Cut");
    window->addTimeline(p, true);
    tl = window->current;
  }
  void TearDown() override
  {
    delete KLChooseMediaDlg::instance();
    KLOutputPresetsClear();
    delete window;
    KLSetSettings(nullptr);
    KLPrefsSetSettings(nullptr);
    KLAskerSet(nullptr);
    KLWidgetFacadeInstall(nullptr);
    BodyTest::TearDown();
  }
  static KLCfgNode** tree()
  {
    static KLCfgNode** t = KLCfgNew();
    return t;
  }
  // Every closing of one dialog.
  void everyClosing(const char* label, const char* name, const Closing& closing, const std::function<void()>& open)
  {
    for (How how : {How::Ok, How::Cancel, How::CloseButton}) {
      if ((how == How::Ok && !closing.ok) || (how == How::Cancel && !closing.cancel)) continue;
      EXPECT_EQ(openAndClose(name, how, closing, open).toStdString(), "") << label << ", closed with " << kHow[int(how)];
    }
  }

  body::Answers asker{1};
  KVStoryDlg* window = nullptr;
  KVStoryboard* tl = nullptr;
};

TEST_F(EveryDialog, EveryDialogClosesWithOkCancelAndItsCloseButton)
{
  // Values the dialogs edit live beside the test.
  double number = 5, low = 0, high = 10, degrees = 45, time = 2;
  QString text = QStringLiteral("keywords");
  KLMedia media{};
  KLTrack* chosenTrack = nullptr;
  KLGeo* chosenGeo = nullptr;
  KLProject* project = tl->project();
  ASSERT_NE(project, nullptr);

  struct Row {
    const char* label;
    const char* name;
    Closing closing;
    std::function<void()> open;
  };
  const std::vector<Row> rows = {
      {"export dialog", "KLRenderDlg", {"Close", "Cancel", {}}, [&] { KLRunExport(tl); }},
      {"timeline settings", "KLProjectSettings", {}, [&] { KLRunProjectSettings(tl); }},
      {"preferences", "KLPrefs", {},
       [&] {
         KLPrefsDialogCreate();
         KLPrefsDialog()->exec();
       }},
      {"number value", "KLChooseFloatDlg", {},
       [&] {
         KLChooseFloatDlg dlg(window, QStringLiteral("Level"), &number, &low, &high, 2);
         dlg.exec();
       }},
      {"angle value", "KLChooseAngleDlg", {},
       [&] {
         KLChooseAngleDlg dlg(window, QStringLiteral("Angle"), &degrees, 1);
         dlg.exec();
       }},
      {"time", "KLChooseTimeDlg", {},
       [&] { KLChooseTimeDlg::run(window, QStringLiteral("Set In-point"), &time, 25, KLTimeTimecode); }},
      {"list chooser", "KLChooseListDlg", {},
       [&] {
         KLChooseListDlg dlg(window, "Effect to create", "Effects", "Choose");
         dlg.addItem(QStringLiteral("First"), nullptr, nullptr, -1);
         dlg.addItem(QStringLiteral("Second"), nullptr, nullptr, -1);
         dlg.exec();
       }},
      {"track chooser", "KLChooseTrackDlg", {"None", nullptr, {}},
       [&] {
         KLChooseTrackDlg* dlg = KLChooseTrackDlg::create(window, QStringLiteral("Assign"), nullptr, &chosenTrack);
         dlg->exec();
         delete dlg;
       }},
      {"geometry chooser", "KLChooseGeoDlg", {"None", "Cancel", {}},
       [&] {
         KLChooseGeoDlg* dlg = KLChooseGeoDlg::create(window, QStringLiteral("Assign"), project, &chosenGeo, 1);
         dlg->exec();
         delete dlg;
       }},
      {"string chooser", "KLChooseStringDlg", {},
       [&] {
         QPointer<KLChooseStringDlg> dlg = KLChooseStringDlg::createForString(window, QStringLiteral("Name"), &text);
         dlg->exec();
         delete dlg;
       }},
      {"media chooser", "KLChooseMediaDlg", {},
       [&] { KLChooseMediaDlg::runForField(window, project, &media, 3); }},
      {"title text", "KLCreateTextDlg", {}, [&] { KLCreateTextDlg::open(window, QString(), project); }},
      // Tool windows have only the close button, which hides them.
      {"effects window", "KVParamDlg", {nullptr, nullptr, {}}, [&] { KVParamDlg::create(nullptr)->show(); }},
      {"media player", "KLTrimDlg", {nullptr, nullptr, {}},
       [&] {
         KLTrimDlg::create(nullptr);
         KLTrimDlg::instance()->show();
       }},
  };
  for (const Row& r : rows) everyClosing(r.label, r.name, r.closing, r.open);
  EXPECT_FALSE(KVParamDlg::instance()->isVisible());
  EXPECT_FALSE(KLTrimDlg::instance()->isVisible());
  delete KVParamDlg::instance();
  delete KLTrimDlg::instance();
}

// The Format Options of every export format the program has, from the export
// dialog's button, and the advanced MPEG settings from the MPEG formats'
// own button inside them.
TEST_F(EveryDialog, FormatOptionsOfEveryExportFormat)
{
  QStringList withOptions;
  KLRenderDlg dlg(tl, true);
  ASSERT_TRUE(dlg.usable());
  dlg.show();
  for (int type = 0; type < 4; ++type) {
    dlg.fmtypeselected(type);
    for (int item = 0; item < dlg.formatCombos[type]->count(); ++item) {
      dlg.formatCombos[type]->setCurrentIndex(item);
      dlg.fmt_selected(type, item);
      if (!dlg.optionsButton->isEnabled()) continue;
      const QString format = dlg.formatCombos[type]->itemText(item);
      const std::string label = QStringLiteral("%1 (type %2)").arg(format).arg(type).toStdString();
      withOptions << format;
      Closing closing;
      closing.inside = [&](QWidget* w) {
        ASSERT_TRUE(w->grab().save(body::shotPath(("format_" + format).toUtf8().constData())));
        if (auto* d = qobject_cast<KLParamDlg3_DB*>(w)) {
          EXPECT_EQ(squashed(d).join("; ").toStdString(), "") << label;
        }
      };
      everyClosing(label.c_str(), "KLParamDlg3_DB", closing, [&] { dlg.optionsButton->click(); });
      EXPECT_NE(dlg.currentFormat, nullptr) << label;

      // The MPEG formats' own dialog, opened and closed every way inside
      // the format dialog, which then closes with OK.
      if (!format.startsWith(QLatin1String("MPEG"))) continue;
      // Every MPEG type shows rows of its own: each of them whole.
      Closing types;
      types.inside = [&](QWidget* w) {
        auto* d = qobject_cast<KLParamDlg3_DB*>(w);
        ASSERT_NE(d, nullptr);
        KVParamCtrl_Selector* typeRow = nullptr;
        for (KVParamCtrl* c = d->dataBlock->firstChild; c; c = c->nextSibling)
          if (c->name() == QLatin1String("MPEG Type")) typeRow = static_cast<KVParamCtrl_Selector*>(c);
        ASSERT_NE(typeRow, nullptr);
        for (QAction* a : typeRow->menu->actions()) {
          if (a->isSeparator()) continue;
          const QString type = a->text();
          a->trigger();
          for (int i = 0; i < 3; ++i) QApplication::processEvents();
          EXPECT_EQ(squashed(d).join("; ").toStdString(), "") << label << ", " << type.toStdString();
          ASSERT_TRUE(d->grab().save(body::shotPath(("format_" + format + "_" + type).toUtf8().constData())));
        }
      };
      EXPECT_EQ(openAndClose("KLParamDlg3_DB", How::Cancel, types, [&] { dlg.optionsButton->click(); }).toStdString(), "")
          << label;
      for (How inner : {How::Ok, How::Cancel, How::CloseButton}) {
        Closing outer;
        QString innerResult = QStringLiteral("not run");
        outer.inside = [&](QWidget* w) {
          KVParamCtrl* advanced = nullptr;
          for (KVParamCtrl* c : w->findChildren<KVParamCtrl*>())
            if (c->fieldType == KLDF_BUTTON && c->valueLabel &&
                c->valueLabel->text() == QLatin1String("Advanced settings..."))
              advanced = c;
          ASSERT_NE(advanced, nullptr);
          Closing shot;
          shot.inside = [&](QWidget* a) {
            ASSERT_TRUE(a->grab().save(body::shotPath(("advanced_" + format).toUtf8().constData())));
          };
          Closer closer("MpegAdvancedSettings", inner, shot);
          QTest::mouseClick(advanced->valueLabel, Qt::LeftButton);
          innerResult = closer.done() ? closer.failure : QStringLiteral("not closed");
        };
        EXPECT_EQ(openAndClose("KLParamDlg3_DB", How::Ok, outer, [&] { dlg.optionsButton->click(); }).toStdString(), "")
            << label;
        EXPECT_EQ(innerResult.toStdString(), "") << label << ": advanced settings closed with " << kHow[int(inner)];
      }
    }
  }
  for (const char* f : {"DV DIF", "MPEG", "MPEG Video"}) EXPECT_TRUE(withOptions.contains(f)) << f << " in " << withOptions.join(", ").toStdString();
}
