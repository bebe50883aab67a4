/*
 * Fills one combo with the audio compressor's output formats and hands the user's pick back to the
 * engine. The constructor reads the format list and the current choice, and the list is kept until
 * destruction because the slot needs it to turn a text back into a format index. Combo positions
 * and list indices differ where formats share a text, so the code crosses between them by text.
 */
#include "kvaudiocomprsetupdlg.h"

#include "kvsetupformats.h"

#include <QComboBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

using namespace kv;

KVAudioComprSetupDlg::KVAudioComprSetupDlg(QWidget* parent, KVCaptureEngine* engine)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      m_engine(engine)
{
  setObjectName(QStringLiteral("KVAudioComprSetupDlg"));
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(true);
  setWindowTitle(tr("Audio compression setup"));

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  m_combo = new QComboBox(this);
  box->addWidget(m_combo);
  // QComboBox emits activated on user picks alone, so setCurrentIndex in fillCombo does not write
  // a format to the engine.
  connect(m_combo, &QComboBox::activated, this, &KVAudioComprSetupDlg::slotSelectAudioFormat);

  fillCombo();
  setFixedSize(sizeHint());
}

KVAudioComprSetupDlg::~KVAudioComprSetupDlg()
{
  KVFreeAudioFormatList(m_formats);
}

void KVAudioComprSetupDlg::fillCombo()
{
  if (!m_engine) return;
  KVAudioFormatList* list = nullptr;
  if (fg::failed(m_engine->get_Setting(2601, &list)) || !list) {
    KVFreeAudioFormatList(list);
    return;
  }
  m_formats = list;
  if (list->count <= 0) return;

  int32_t* chosen = nullptr;
  const bool answered = fg::succeeded(m_engine->get_Setting(2603, &chosen)) && chosen;
  const int chosenIndex = answered ? *chosen : -1;
  // Freed on each path, since the value is already copied; free accepts null.
  std::free(chosen);

  for (const QString& text : KVAudioFormatTexts(list)) m_combo->addItem(text);

  int position = 0;
  const int count = std::min(list->count, kFormatListRoom);
  if (chosenIndex >= 0 && chosenIndex < count) {
    // The first format of the chosen one's channels, rate and bits.
    const KVAudioShape want = KVAudioShapeOf(list->entries[chosenIndex].mediaType);
    for (int i = 0; i < count; ++i) {
      if (KVAudioShapeOf(list->entries[i].mediaType) == want) {
        // findText gives -1 for a missing text; max turns that into the first row.
        position = std::max(0, m_combo->findText(KVAudioFormatText(list->entries[i].mediaType)));
        break;
      }
    }
  }
  m_combo->setCurrentIndex(position);
}

void KVAudioComprSetupDlg::slotSelectAudioFormat(int position)
{
  if (!m_formats || !m_engine || position < 0 || position >= m_combo->count()) return;
  int index = KVFirstAudioFormatWithText(m_formats, m_combo->itemText(position));
  if (index < 0) return;
  m_engine->put_Setting(1412, &index);
}
