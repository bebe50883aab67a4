// The module's declaration installs its translator: the module's own
// translation of the language from the program's libraries folder, or none.
#include "kvdvgrab.h"
#include "toolhost.h"

#include <QLabel>
#include <QTranslator>

using namespace dvtest;

namespace {

class Declare : public Fixture {
protected:
  void TearDown() override
  {
    delete translator();
    Fixture::TearDown();
  }
  static QTranslator* translator()
  {
    return qApp->findChild<QTranslator*>(QStringLiteral("pKVDSDvGrabXlate"), Qt::FindDirectChildrenOnly);
  }
};

TEST_F(Declare, TranslatorOfTheLanguageFromTheProgramsLibrariesFolder)
{
  host.program = DVCAPTURE_PROGRAM;
  std::strcpy(host.inst.Language, "DE");
  kvdvgrab::Declare(&host.inst);
  QTranslator* t = translator();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->filePath(), QStringLiteral(DVCAPTURE_PROGRAM "/libraries/kpx.dvgrab_de.qm"));

  // The window's texts pass through it in the window's context.
  auto* w = new KVDSDvGrabDlg(-1, &host.inst, nullptr);
  EXPECT_EQ(w->windowTitle(), "Aufnahmewerkzeug");
  EXPECT_EQ(child<QLabel>(w, "mpCaptureTitleLbl")->text(), "Aufnahmeeinstellungen");
  EXPECT_EQ(child<QLabel>(w, "mpHDDRecTimeAvailDispLbl")->text(), "0 sec");
  delete w;

  // Declaring again keeps the one translator.
  kvdvgrab::Declare(&host.inst);
  EXPECT_EQ(qApp->findChildren<QTranslator*>(QStringLiteral("pKVDSDvGrabXlate")).size(), 1);
  EXPECT_EQ(translator(), t);
}

TEST_F(Declare, NoTranslationLeavesTheTextsAndNoTranslator)
{
  struct Case {
    std::string program;
    const char* language;
  } cases[] = {{DVCAPTURE_PROGRAM, "FR"}, {tavTestHome(), "DE"}, {"", "DE"}};
  for (const Case& c : cases) {
    host.program = c.program;
    std::strcpy(host.inst.Language, c.language);
    EXPECT_EQ(kvdvgrab::Declare(&host.inst), 1);
    EXPECT_FALSE(translator()) << c.program << " " << c.language;
  }
  auto* w = new KVDSDvGrabDlg(-1, &host.inst, nullptr);
  EXPECT_EQ(w->windowTitle(), "Capture Tool");
  delete w;
}

} // namespace
