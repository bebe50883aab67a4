// The geometry, list, track and string choosers run modally through exec(),
// driven by a timer once shown.
#include "widgets/klchoosers_gui.h"

#include "core/klproject.h"
#include "shots.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstring>
#include <functional>

namespace {

// Runs the dialog and, once it shows, does the step; a dialog the step
// leaves open is closed through its frame.
int run(QDialog* dlg, std::function<void()> step)
{
  // The zero delay holds the step back until exec() has shown the dialog and entered its event
  // loop. With dlg as context, the call is dropped if the dialog is destroyed first. A failed
  // ASSERT inside the step only leaves the step, so the close below still runs and exec() cannot
  // hang.
  QTimer::singleShot(0, dlg, [dlg, step] {
    step();
    if (dlg->isVisible()) dlg->close();
  });
  return dlg->exec();
}

// A stand-in for the project's geometry tree: it reports the object it is
// told was clicked.
class FakeGeoTree : public QWidget {
  Q_OBJECT
public:
  using QWidget::QWidget;
  KLProject* project = nullptr;
  KLGeo* shown = nullptr;
  void click(KLGeo* g) { emit clicked(g); }
signals:
  void clicked(KLGeo* object);
  void returnPressed(KLGeo* object);
};

// Installs the hooks for one scope. It has to be built before KLChooseGeoDlg::create, because the
// tests cast dlg->tree to FakeGeoTree as soon as that returns. The destructor puts empty hooks
// back, so later tests do not inherit the fake.
struct GeoTreeInstalled {
  GeoTreeInstalled()
  {
    KLGeoTreeHooks hooks;
    hooks.create = [](QWidget* parent, bool, int) -> QWidget* { return new FakeGeoTree(parent); };
    // The static_cast holds because the widgets handed to these hooks come from the create hook
    // above.
    hooks.setGeometryGroup = [](QWidget* tree, KLProject* p) { static_cast<FakeGeoTree*>(tree)->project = p; };
    hooks.showGeometry = [](QWidget* tree, KLGeo* g) { static_cast<FakeGeoTree*>(tree)->shown = g; };
    KLChooseGeoSetTree(hooks);
  }
  ~GeoTreeInstalled() { KLChooseGeoSetTree({}); }
};

// Gives distinct made-up addresses, for example 0x1010 for 1 and 0x1020 for 2. They serve for
// comparison only; dereferencing one would crash.
KLGeo* fakeGeo(int i) { return reinterpret_cast<KLGeo*>(std::uintptr_t(0x1000 + 16 * i)); }

} // namespace

TEST(Choosers, GeometryOkWaitsForAnObjectAndNoneWritesNull)
{
  GeoTreeInstalled installed;
  KLProject* project = reinterpret_cast<KLProject*>(std::uintptr_t(0x2000));
  KLGeo* value = nullptr;
  QWidget parent;
  KLChooseGeoDlg* dlg = KLChooseGeoDlg::create(&parent, "Assign \"Path\"", project, &value, 1);
  auto* tree = static_cast<FakeGeoTree*>(dlg->tree);
  EXPECT_EQ(tree->project, project);
  EXPECT_EQ(dlg->windowTitle(), "Assign \"Path\"");
  // exec() gives 0 even after OK, so the outcome has to be read from value, not from the return
  // code.
  EXPECT_EQ(run(dlg, [&] {
              EXPECT_FALSE(dlg->buttonOk->isEnabled());
              dlg->buttonOk->click(); // nothing without an object
              EXPECT_TRUE(dlg->isVisible());
              tree->click(fakeGeo(1));
              EXPECT_TRUE(dlg->buttonOk->isEnabled());
              saveShot(dlg, "choose_geo.png");
              dlg->buttonOk->click();
            }),
            0);
  EXPECT_EQ(value, fakeGeo(1));
  delete dlg;

  // Opened on an object: it is shown, OK is ready; Cancel keeps it.
  dlg = KLChooseGeoDlg::create(&parent, "g", project, &value, 1);
  EXPECT_EQ(static_cast<FakeGeoTree*>(dlg->tree)->shown, fakeGeo(1));
  run(dlg, [&] {
    EXPECT_TRUE(dlg->buttonOk->isEnabled());
    // Clicking another object before Cancel shows that a click alone does not write: value must
    // still be fakeGeo(1) afterwards.
    static_cast<FakeGeoTree*>(dlg->tree)->click(fakeGeo(2));
    dlg->buttonCancel->click();
  });
  EXPECT_EQ(value, fakeGeo(1));
  delete dlg;

  // None has to work both with an object already chosen and with nothing chosen, where OK starts
  // out disabled.
  for (KLGeo* start : {fakeGeo(1), static_cast<KLGeo*>(nullptr)}) {
    value = start;
    dlg = KLChooseGeoDlg::create(&parent, "g", project, &value, 1);
    run(dlg, [&] { dlg->buttonNone->click(); });
    EXPECT_EQ(value, nullptr);
    delete dlg;
  }
}

TEST(Choosers, ListNumbersItemsAndCancelsToMinusOne)
{
  QWidget parent;
  int a = 0, b = 0, c = 0;
  // A number of -1 asks for an automatic one, counted from 0 in the order of adding, not of
  // sorting: "c" gets 0 although it is shown last. An explicit number does not move that counter,
  // so 7, -1, -1 gives 7, 0, 1.
  struct Case {
    int numbers[3];
    int expected[3]; // by text "c", "a", "b"
  } cases[] = {{{-1, -1, -1}, {0, 1, 2}}, {{0, 1, 2}, {0, 1, 2}}, {{7, -1, -1}, {7, 0, 1}}};
  for (const Case& k : cases) {
    for (int pick = 0; pick < 3; ++pick) {
      KLChooseListDlg dlg(&parent, "Effect to create", "Effect", "Pick one");
      dlg.addItem("c", nullptr, &a, k.numbers[0]);
      dlg.addItem("a", nullptr, &b, k.numbers[1]);
      dlg.addItem("b", nullptr, &c, k.numbers[2]);
      QSignalSpy spy(&dlg, &KLChooseListDlg::selected);
      // Same order as the addItem calls, so pick indexes users, texts and expected alike.
      void* users[] = {&a, &b, &c};
      const char* texts[] = {"c", "a", "b"};
      int result = run(&dlg, [&] {
        // Sorted by text whatever the order of adding.
        EXPECT_EQ(dlg.list->topLevelItem(0)->text(0), "a");
        // value(0) yields null when nothing matches, which the next check catches before the item
        // is used.
        QTreeWidgetItem* item = dlg.list->findItems(texts[pick], Qt::MatchExactly).value(0);
        ASSERT_NE(item, nullptr);
        // The last pick goes through the double click handler, the others through OK; both routes
        // must give the same result and a single signal.
        if (pick == 2) {
          dlg.doubleClicked(item);
        } else {
          dlg.list->setCurrentItem(item);
          dlg.buttonOk->click();
        }
      });
      EXPECT_EQ(result, k.expected[pick]);
      // Guards the spy[0] access below and also catches a dialog that reports its choice twice.
      ASSERT_EQ(spy.count(), 1);
      EXPECT_EQ(spy[0][0].value<void*>(), users[pick]);
    }
  }

  // The first item added is selected; Cancel and a frame close give -1 and
  // null.
  for (bool frame : {false, true}) {
    KLChooseListDlg dlg(&parent, nullptr, nullptr, nullptr);
    EXPECT_EQ(dlg.windowTitle(), "Select");
    dlg.addItem("z", nullptr, &a, -1);
    dlg.addItem("y", nullptr, &b, -1);
    // "z" stays current even though "y" sorts above it.
    EXPECT_EQ(dlg.current->text(0), "z");
    QSignalSpy spy(&dlg, &KLChooseListDlg::selected);
    int result = run(&dlg, [&] {
      if (frame) saveShot(&dlg, "choose_list.png");
      // close() returns bool and click() returns void, so the cast is needed to give both branches
      // the same type.
      frame ? (void)dlg.close() : dlg.buttonCancel->click();
    });
    EXPECT_EQ(result, -1);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].value<void*>(), nullptr);
  }
}

TEST(Choosers, TrackOffersTheLaterTracksLastFirst)
{
  ASSERT_TRUE(KLPrevTrackMarkerCreate());
  KLProject* p = KLProjectNew();
  KLTrack* t[4];
  const char* names[] = {"Top", "Second", nullptr, "Bottom"};
  for (int i = 0; i < 4; ++i) KLProjectAddTrack(p);
  t[0] = p->tracks;
  for (int i = 1; i < 4; ++i) t[i] = KLTrackNext(t[i - 1]);
  // The third track keeps its default name, so the list is later compared with KLTrackName(t[2])
  // instead of a fixed text.
  for (int i = 0; i < 4; ++i)
    if (names[i]) KLTrackRename(t[i], names[i]);
  QWidget parent;
  auto texts = [](KLChooseTrackDlg* d) {
    QStringList out;
    for (int i = 0; i < d->list->count(); ++i) out << d->list->item(i)->text();
    return out;
  };

  KLTrack* value = t[3];
  // Nothing follows the last track, so the list is empty, yet Previous still works and stores the
  // marker.
  KLChooseTrackDlg* dlg = KLChooseTrackDlg::create(&parent, "Assign \"In\"", t[3], &value);
  EXPECT_EQ(dlg->list->count(), 0);
  run(dlg, [&] { dlg->buttonPrevious->click(); });
  EXPECT_EQ(value, KLPrevTrackMarker());
  delete dlg;

  value = t[2];
  // Starting from t[0], the list holds t[3], t[2], t[1]. The current value t[2] is therefore
  // preselected at row 1.
  dlg = KLChooseTrackDlg::create(&parent, "Assign \"In\"", t[0], &value);
  EXPECT_EQ(texts(dlg), QStringList({"Bottom", KLTrackName(t[2]), "Second"}));
  EXPECT_EQ(dlg->list->currentRow(), 1);
  EXPECT_EQ(run(dlg, [&] {
              saveShot(dlg, "choose_track.png");
              QListWidgetItem* item = dlg->list->item(0);
              ASSERT_TRUE(dlg->list->visualItemRect(item).isValid());
              // Item rectangles are in viewport coordinates, so the click goes to the viewport.
              // One click both stores the track and ends the dialog.
              QTest::mouseClick(dlg->list->viewport(), Qt::LeftButton, {},
                                dlg->list->visualItemRect(item).center());
            }),
            0);
  EXPECT_EQ(value, t[3]);
  delete dlg;

  // A frame close keeps the value; None clears it.
  dlg = KLChooseTrackDlg::create(&parent, "x", t[1], &value);
  run(dlg, [] {});
  EXPECT_EQ(value, t[3]);
  // A row is selected first to show that None overrides the selection.
  dlg->list->setCurrentRow(0);
  run(dlg, [&] { dlg->buttonNone->click(); });
  EXPECT_EQ(value, nullptr);
  delete dlg;
  KLProjectFree(p);
}

TEST(Choosers, StringDialogPlacesItselfAndWritesOnlyOnOk)
{
  QWidget parent;
  parent.resize(1024, 768);
  char buffer[16] = "Profile";
  KLChooseStringDlg* dlg = KLChooseStringDlg::createForText(&parent, "Entitle current output Profile", buffer,
                                                            sizeof buffer);
  // Checked before the dialog is shown, so create must already have placed it: 150 left of and 42
  // above the parent's centre at (512, 384).
  EXPECT_EQ(dlg->pos(), QPoint(362, 342));
  EXPECT_EQ(dlg->edit->text(), "Profile");
  EXPECT_EQ(run(dlg, [&] {
              dlg->edit->setText("Other");
              saveShot(dlg, "choose_string.png");
              dlg->buttonCancel->click();
            }),
            0);
  EXPECT_STREQ(buffer, "Profile");

  // Typing past the buffer stops at its size.
  EXPECT_EQ(run(dlg, [&] {
              dlg->edit->clear();
              QTest::keyClicks(dlg->edit, "A much longer profile name");
              dlg->buttonOk->click();
            }),
            1);
  // The 16 bytes leave room for 15 characters and the terminating zero.
  EXPECT_STREQ(buffer, "A much longer p");
  delete dlg;

  // Text that becomes longer in 8-bit form is cut on a character boundary.
  char small[6] = "";
  dlg = KLChooseStringDlg::createForText(&parent, "c", small, sizeof small);
  run(dlg, [&] {
    // Four characters but six bytes in UTF-8, while the buffer holds five plus the zero. Cutting
    // at five would split the second two-byte character, so only four bytes are kept.
    dlg->edit->setText(QString::fromUtf8("ab\xc3\xa9\xc3\xa9"));
    dlg->accept();
  });
  EXPECT_STREQ(small, "ab\xc3\xa9");
  delete dlg;

  QString name = "Timeline 1";
  // The dialog writes through this pointer, so name must stay alive while the dialog can run.
  dlg = KLChooseStringDlg::createForString(&parent, "Rename Timeline", &name);
  run(dlg, [&] { dlg->buttonCancel->click(); });
  EXPECT_EQ(name, "Timeline 1");
  run(dlg, [&] {
    dlg->edit->setText("Main");
    // Return in the edit must confirm just as OK does; otherwise run() would close the dialog and
    // name would stay unchanged.
    QTest::keyClick(dlg->edit, Qt::Key_Return);
  });
  EXPECT_EQ(name, "Main");
  delete dlg;
}

#include "choosers_gui_test.moc"
