// Opening the manual in a PDF viewer.
#include "klmanual.h"

#include "klasker.h"
#include "kllang.h"
#include "klprefs.h"

#include "core/klcfg.h"
#include "core/klcore.h"
#include "platform/manual/klpdfviewer.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kCaption = QStringLiteral("Tavrin");
const QString kViewerPage = QStringLiteral("https://get.adobe.com/reader/");
const QString kMakerAddress = QStringLiteral("https://www.tavrin.org/");

// Empty without a settings tree or a stored text. KLOpenManual hands an empty command on to the
// viewer functions and does not treat it as an error itself.
QString viewerCommand()
{
  KLCfgNode** tree = KLPrefsSettings();
  if (!tree) return QString();
  char text[1024] = {};
  if (KLCfgGet(tree, KL_MANUAL_SECTION, KL_MANUAL_VIEWER_KEY, KL_CFG_TEXT, text, sizeof text) <= 0) return QString();
  return QString::fromLocal8Bit(text);
}

// The manual's file as it lies on the disk: its name is matched without
// regard to case, as the language codes are upper case and the files may
// not be.
QString existingManual(const QString& path)
{
  // The exact name wins, so the folder is listed only when the spelling on the disk differs or the
  // file is missing.
  const QFileInfo info(path);
  if (info.isFile()) return path;
  const QDir dir = info.dir();
  if (!dir.exists()) return QString();
  const QStringList names = dir.entryList(QDir::Files);
  for (const QString& name : names)
    if (name.compare(info.fileName(), Qt::CaseInsensitive) == 0) return dir.filePath(name);
  return QString();
}

QString programFolder()
{
  QString folder = QString::fromLocal8Bit(KLHostDir());
  if (!folder.endsWith(u'/')) folder += u'/';
  return folder;
}

} // namespace

// Checks for the viewer first, then settles the document, then starts the viewer. Each way to 0
// has shown the user a message or question first, so callers need not report the failure again.
int KLOpenManual(QWidget* parent, const char* file, const char* destination)
{
  const QString command = viewerCommand();
  if (!KLPdfViewerFound(command)) {
    KLAsk().critical(parent, kCaption,
                     QStringLiteral("No PDF viewer installed.\nPlease install Adobe Acrobat Reader (") + kViewerPage +
                         QStringLiteral(")"));
    return 0;
  }

  const bool given = file && *file;
  QString document;
  if (given) {
    document = QString::fromLocal8Bit(file);
  } else {
    // A language index outside the list has no code and falls back to "EN". With "DE" the path
    // ends in doc/tavmn_DE.pdf, which existingManual also matches to a file named tavmn_de.pdf.
    const char* code = KLLanguageCode(KLPreferences().language);
    document = programFolder() + QStringLiteral("doc/tavmn_") + QString::fromLatin1(code ? code : "EN") +
               QStringLiteral(".pdf");
  }

  // A path given by the caller must exist exactly as spelled; only the name built from the
  // language code is matched without regard to case.
  QString found = given ? (QFileInfo(document).isFile() ? document : QString()) : existingManual(document);
  if (found.isEmpty()) {
    const QString fallback = existingManual(programFolder() + QStringLiteral("doc/tavmn_en.pdf"));
    // A missing file that the caller named is never replaced by the English manual; the offer
    // below is made only for the interface language's manual.
    if (given || fallback.isEmpty()) {
      KLAsk().warning(parent, kCaption,
                      QStringLiteral("Sorry, there is no PDF document found:\n\n'") + document +
                          QStringLiteral("'\n\nPlease refer '") + kMakerAddress +
                          QStringLiteral("' to get the manual."));
      return 0;
    }
    const int answer = KLAsk().warning(
        parent, kCaption,
        QStringLiteral("Sorry, there is no PDF document found:\n\n'") + document +
            QStringLiteral("'\n\nDo you want to see the manual on english ?\nPlease refer '") + kMakerAddress +
            QStringLiteral("' to get the manual you want otherwise."),
        {QStringLiteral("  Yes, see &english Help  "), QStringLiteral("&No")}, 0);
    // Answer 0 is the first button, "Yes"; every other answer opens nothing.
    if (answer != 0) return 0;
    found = fallback;
  }

  QString why;
  const QString target = destination ? QString::fromLocal8Bit(destination) : QString();
  if (!KLPdfViewerStart(command, found, target, &why)) {
    KLAsk().critical(parent, kCaption, QStringLiteral("Could not start the PDF viewer.\n\n") + why);
    return 0;
  }
  return 1;
}
