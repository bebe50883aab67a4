// The tool modules' default asker: the toolkit's message boxes and file
// dialogs, each opened and closed with its OK, Cancel and close buttons.
#include "toolhost.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QWindow>

using namespace dvtest;

namespace {

// Sends the close event to the native window handle, where a title bar's close button would
// deliver it, instead of calling close() on the widget. windowHandle() is null until the window
// has been created, so this is for a dialog already on screen. sendEvent() returns after delivery,
// which lets the event live on the stack.
void closeByTitleBar(QWidget* w)
{
  QCloseEvent e;
  QCoreApplication::sendEvent(w->windowHandle(), &e);
}

// Each test starts from the default asker, because SetUp clears whatever asker was installed
// before it. The tests hand whenModal a callback first and only then make the asking call, since
// that call does not return until the callback has closed the dialog.
class Asker : public ::testing::Test {
protected:
  void SetUp() override { KVToolAskerSet(nullptr); }
  QString home = QString::fromStdString(tavTestHome());
};

TEST_F(Asker, MessageBoxesAnswerTheButtonChosen)
{
  QMessageBox* seen = nullptr;
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  // Copies the box's properties out while it is open, because the checks on them run after the
  // call has returned and the box may be gone.
  auto look = [&](QWidget* w) {
    seen = qobject_cast<QMessageBox*>(w);
    ASSERT_TRUE(seen);
    title = seen->windowTitle();
    text = seen->text();
    icon = seen->icon();
    buttons = seen->standardButtons();
    saveShot(seen, "dv_tool_box");
  };

  // OK.
  whenModal([&](QWidget* w) {
    look(w);
    seen->button(QMessageBox::Ok)->click();
  });
  EXPECT_EQ(KVToolAsk().information(nullptr, "Tool using DirectShow",
                                    "Sorry. This tool can not open, DirectShow is already in use."),
            QMessageBox::Ok);
  EXPECT_EQ(title, "Tool using DirectShow");
  EXPECT_EQ(text, "Sorry. This tool can not open, DirectShow is already in use.");
  EXPECT_EQ(icon, QMessageBox::Information);
  // The call names no buttons, so a lone OK is the default set.
  EXPECT_EQ(buttons, QMessageBox::Ok);

  // The close button of a box with one button answers that button.
  whenModal([&](QWidget* w) { closeByTitleBar(w); });
  EXPECT_EQ(KVToolAsk().information(nullptr, "Capture Stopped", "The capture has been stopped"), QMessageBox::Ok);

  // Yes, No and Abort: the answer clicked; the close button answers Abort.
  QWidget parent;
  // Abort is the only one of the three to which Qt gives the reject role, the role it looks for
  // when picking the button that closing the box stands for.
  const QMessageBox::StandardButtons yesNoAbort = QMessageBox::Yes | QMessageBox::No | QMessageBox::Abort;
  struct Case {
    QMessageBox::StandardButton click; // NoButton: the close button
    QMessageBox::StandardButton answer;
  } cases[] = {{QMessageBox::Yes, QMessageBox::Yes},
               {QMessageBox::No, QMessageBox::No},
               {QMessageBox::NoButton, QMessageBox::Abort}};
  // The third row has click NoButton, so the box is closed by its title bar and the call must
  // return Abort. The first two rows click their own button and expect it back.
  for (const Case& c : cases) {
    whenModal([&](QWidget* w) {
      look(w);
      EXPECT_EQ(w->parentWidget(), &parent);
      if (c.click == QMessageBox::NoButton) closeByTitleBar(w);
      else seen->button(c.click)->click();
    });
    EXPECT_EQ(KVToolAsk().information(&parent, "Overwriting Media Files", "Do you want to overwrite '/a/b.avi'?",
                                      yesNoAbort),
              c.answer);
    EXPECT_EQ(buttons, yesNoAbort);
  }

  // Other kinds show their own icon.
  whenModal([&](QWidget* w) {
    look(w);
    seen->button(QMessageBox::Ok)->click();
  });
  // NoButton in all three places must still give a box with an OK button, which the callback
  // clicks and look() records.
  KVToolAsk().ask(KVToolAsker::Critical, nullptr, "c", "t", QMessageBox::NoButton, QMessageBox::NoButton,
                  QMessageBox::NoButton);
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, QMessageBox::Ok);
}

// The accept or reject button of a file dialog.
QAbstractButton* dialogButton(QWidget* dialog, QDialogButtonBox::ButtonRole role)
{
  // The button is found by role and not by its text, which varies with the dialog's mode. The
  // result is null if the dialog has no button box or no button of that role.
  auto* box = dialog->findChild<QDialogButtonBox*>();
  if (!box) return nullptr;
  for (QAbstractButton* b : box->buttons())
    if (box->buttonRole(b) == role) return b;
  return nullptr;
}

TEST_F(Asker, FolderDialogShowsFoldersOnlyAndAnswersTheChoice)
{
  // mkpath creates the missing parents too, so clips, where the dialog starts, and day1, which is
  // chosen later, both exist.
  QDir().mkpath(home + "/clips/day1");
  QFileDialog* seen = nullptr;
  auto look = [&](QWidget* w) {
    seen = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->windowTitle(), "Choose Media Files Directory");
    EXPECT_EQ(seen->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(seen->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_FALSE(seen->testOption(QFileDialog::DontResolveSymlinks));
    EXPECT_EQ(seen->directory().absolutePath(), home + "/clips");
  };
  // Cancel and the close button answer nothing.
  whenModal([&](QWidget* w) {
    look(w);
    saveShot(w, "dv_tool_folder_dialog");
    QAbstractButton* cancel = dialogButton(w, QDialogButtonBox::RejectRole);
    ASSERT_TRUE(cancel);
    cancel->click();
  });
  EXPECT_TRUE(KVToolAsk().existingDirectory(nullptr, "Choose Media Files Directory", home + "/clips").isEmpty());
  whenModal([&](QWidget* w) {
    look(w);
    closeByTitleBar(w);
  });
  EXPECT_TRUE(KVToolAsk().existingDirectory(nullptr, "Choose Media Files Directory", home + "/clips").isEmpty());
  // OK answers the folder chosen.
  whenModal([&](QWidget* w) {
    look(w);
    // day1 lies below the starting folder, so the answer checked afterwards can't be just the
    // starting folder handed back.
    seen->selectFile(home + "/clips/day1");
    QAbstractButton* ok = dialogButton(w, QDialogButtonBox::AcceptRole);
    ASSERT_TRUE(ok);
    ok->click();
  });
  EXPECT_EQ(KVToolAsk().existingDirectory(nullptr, "Choose Media Files Directory", home + "/clips"),
            home + "/clips/day1");
}

TEST_F(Asker, FileDialogsCarryTheirNameAndFilter)
{
  QDir().mkpath(home + "/clips");
  // The open dialog runs in ExistingFile mode and accepts only a file that is really there, so an
  // empty one is created.
  QFile existing(home + "/clips/old.avi");
  ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
  existing.close();
  QWidget parent;
  QFileDialog* seen = nullptr;
  // The mode is a parameter because the save and open rounds share all the other checks.
  auto look = [&](QWidget* w, QFileDialog::AcceptMode mode) {
    seen = qobject_cast<QFileDialog*>(w);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->objectName(), "Capture File Dialog");
    EXPECT_EQ(seen->windowTitle(), "Choose a file");
    EXPECT_EQ(seen->nameFilters(), QStringList{"DV AVI files (*.avi)"});
    EXPECT_EQ(seen->acceptMode(), mode);
    EXPECT_EQ(seen->parentWidget(), &parent);
  };
  // Each of the three save rounds sets its whenModal callback before calling this.
  auto save = [&] {
    return KVToolAsk().saveFileName(&parent, "Choose a file", home + "/clips/capture0001.avi",
                                    "DV AVI files (*.avi)", "Capture File Dialog");
  };
  whenModal([&](QWidget* w) {
    look(w, QFileDialog::AcceptSave);
    saveShot(w, "dv_tool_file_dialog");
    dialogButton(w, QDialogButtonBox::RejectRole)->click();
  });
  EXPECT_TRUE(save().isEmpty());
  whenModal([&](QWidget* w) {
    look(w, QFileDialog::AcceptSave);
    closeByTitleBar(w);
  });
  EXPECT_TRUE(save().isEmpty());
  whenModal([&](QWidget* w) {
    look(w, QFileDialog::AcceptSave);
    // The name the dialog starts with, as the user leaves it.
    EXPECT_EQ(w->findChild<QLineEdit*>("fileNameEdit")->text(), "capture0001.avi");
    dialogButton(w, QDialogButtonBox::AcceptRole)->click();
  });
  // The test itself never creates capture0001.avi, so accepting it should not bring up Qt's
  // overwrite question as a second modal box.
  EXPECT_EQ(save(), home + "/clips/capture0001.avi");

  whenModal([&](QWidget* w) {
    look(w, QFileDialog::AcceptOpen);
    EXPECT_EQ(seen->fileMode(), QFileDialog::ExistingFile);
    seen->selectFile(home + "/clips/old.avi");
    dialogButton(w, QDialogButtonBox::AcceptRole)->click();
  });
  // Only the folder is passed here, so the file name in the answer has to come from selectFile().
  EXPECT_EQ(KVToolAsk().openFileName(&parent, "Choose a file", home + "/clips", "DV AVI files (*.avi)",
                                     "Capture File Dialog"),
            home + "/clips/old.avi");
}

TEST_F(Asker, AnInstalledAskerAnswersInsteadOfTheToolkit)
{
  ScriptedAsker scripted;
  scripted.answer = QMessageBox::No;
  KVToolAskerSet(&scripted);
  // No whenModal callback is set, as the scripted asker answers at once without a dialog.
  EXPECT_EQ(KVToolAsk().information(nullptr, "c", "t", QMessageBox::Yes | QMessageBox::No), QMessageBox::No);
  ASSERT_EQ(scripted.boxes.size(), 1u);
  EXPECT_EQ(scripted.boxes[0].text, "t");
  // The scripted asker is a local object, so it is uninstalled before it goes out of scope.
  // Comparing addresses then shows that KVToolAsk() refers to another asker.
  KVToolAskerSet(nullptr);
  EXPECT_NE(&KVToolAsk(), &scripted);
}

} // namespace
