// The audio encoder's property page widgets.
#include "audiopage_gui.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>

namespace klmpenc {

using M = AudioPageModel;

// Builds the property page's widgets and ties them to the model. Activate creates the window, has
// the model read the filter, lets fill copy the values into the controls and only then connects
// the signals. From there a user's edit goes to a model setter, whose onDirty callback tells the
// site that the page has changed. The widgets live from Activate to Deactivate, while the model
// and its connection to the filter last independently of them.
CMpegAudioEncoderPage::CMpegAudioEncoderPage()
{
  m_model.onDirty = [this] {
    if (m_site) m_site->OnStatusChange(fg::PROPPAGESTATUS_DIRTY);
  };
}

CMpegAudioEncoderPage::~CMpegAudioEncoderPage() { delete m_window.data(); }

void* CMpegAudioEncoderPage::GetInterface(const fg::Guid& iid)
{
  if (iid == fg::IID_IPropertyPage) return static_cast<fg::IPropertyPage*>(this);
  return fg::IPropertyPage::GetInterface(iid);
}

HRESULT CMpegAudioEncoderPage::SetPageSite(fg::IPropertyPageSite* site)
{
  m_site = site;
  return fg::S_OK;
}

HRESULT CMpegAudioEncoderPage::Connect(fg::Unknown* object) { return m_model.connect(object); }

HRESULT CMpegAudioEncoderPage::Disconnect() { return m_model.disconnect(); }

HRESULT CMpegAudioEncoderPage::Apply() { return m_model.apply(); }

// The answer is in the code itself, S_OK or S_FALSE. Both are success codes in COM, so a caller
// has to compare with S_OK.
HRESULT CMpegAudioEncoderPage::IsPageDirty() { return m_model.dirty() ? fg::S_OK : fg::S_FALSE; }

HRESULT CMpegAudioEncoderPage::GetPageInfo(fg::PropertyPageInfo* info)
{
  if (!info) return fg::E_POINTER;
  info->title = "Audio Properties";
  // 216 x 129 dialog units.
  info->width = 324;
  // Both sizes fit a dialog base unit of 6 x 13 pixels: 216 * 6 / 4 = 324, and 129 * 13 / 8 =
  // 209.6, rounded up to 210.
  info->height = 210;
  return fg::S_OK;
}

// Gives null for an unknown number and for every number while no window exists. fill uses the
// result unchecked, so each control it asks for must have been added in Activate.
QWidget* CMpegAudioEncoderPage::control(int id) const
{
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

HRESULT CMpegAudioEncoderPage::Deactivate()
{
  delete m_window.data();
  // The window took its child widgets with it, so the pointers left in the map are dead and must
  // go too.
  m_controls.clear();
  return fg::S_OK;
}

HRESULT CMpegAudioEncoderPage::Activate(void* parent)
{
  // A repeated Activate starts from nothing; otherwise the earlier window would stay behind with
  // its controls no longer in the map.
  Deactivate();
  auto* page = new QWidget(static_cast<QWidget*>(parent));
  m_window = page;
  page->setObjectName("mpAudioPage");
  // Registers a widget under its control number. enable walks this map, so a control that is not
  // added here never follows the model's rules.
  auto add = [this](int id, QWidget* w, const char* name) {
    w->setObjectName(name);
    m_controls[id] = w;
    return w;
  };
  auto* grid = new QGridLayout(page);
  grid->setObjectName("pAudioPage");

  auto* icon = static_cast<QLabel*>(add(M::kIcon, new QLabel(page), "mpIcon"));
  icon->setPixmap(page->style()->standardIcon(QStyle::SP_MediaVolume).pixmap(32, 32));
  auto* about = new QVBoxLayout;
  about->setObjectName("pAbout");
  about->addWidget(add(M::kVersion, new QLabel(page), "mpVersion"));
  about->addWidget(add(M::kMaker, new QLabel("Korvessa AG", page), "mpMaker"));
  about->addWidget(add(M::kInfo, new QLabel(page), "mpInfo"));
  about->addStretch();
  auto* head = new QHBoxLayout;
  head->setObjectName("pHead");
  head->addWidget(icon, 0, Qt::AlignTop);
  head->addLayout(about);
  grid->addLayout(head, 0, 0, 2, 1);

  auto group = [&](int id, const char* title, const char* name) {
    auto* g = static_cast<QGroupBox*>(add(id, new QGroupBox(title, page), name));
    // A layout constructed with a widget installs itself there, which is what the later layout()
    // calls rely on.
    new QVBoxLayout(g);
    return g;
  };
  QGroupBox* mode = group(M::kModeGroup, "Mode", "mpModeGroup");
  auto* modes = new QButtonGroup(page);
  const std::pair<int, const char*> modeButtons[] = {
      {M::kStereo, "Stereo"}, {M::kJointStereo, "Joint Stereo"}, {M::kDualChannel, "Dual Channel"}, {M::kMono, "Mono"}};
  const char* modeNames[] = {"mpStereo", "mpJointStereo", "mpDualChannel", "mpMono"};
  for (int i = 0; i < 4; ++i) {
    auto* r = new QRadioButton(modeButtons[i].second, mode);
    add(modeButtons[i].first, r, modeNames[i]);
    // The button id is the mode value that setMode stores, so this order has to match modeIds in
    // fill: Dual Channel is 2 in both.
    modes->addButton(r, i);
    mode->layout()->addWidget(r);
  }
  grid->addWidget(mode, 0, 1);

  QGroupBox* type = group(M::kTypeGroup, "Type", "mpTypeGroup");
  auto* layers = new QButtonGroup(page);
  auto* l1 = new QRadioButton("Layer 1", type);
  auto* l2 = new QRadioButton("Layer 2", type);
  auto* pcm = new QRadioButton("PCM", type);
  add(M::kLayer1, l1, "mpLayer1");
  add(M::kLayer2, l2, "mpLayer2");
  add(M::kPcm, pcm, "mpPcm");
  // Hidden and in neither the layout nor the button group, so it cannot be chosen; it is
  // registered only as a control.
  pcm->hide();
  // Here the ids are the layer numbers themselves, 1 and 2, and go to setLayer unchanged.
  layers->addButton(l1, 1);
  layers->addButton(l2, 2);
  type->layout()->addWidget(l1);
  type->layout()->addWidget(l2);
  grid->addWidget(type, 0, 2);

  QGroupBox* protection = group(M::kProtectionGroup, "Error Protection", "mpProtectionGroup");
  auto* crc = new QCheckBox("CRC check", protection);
  add(M::kCrc, crc, "mpCrc");
  protection->layout()->addWidget(crc);
  grid->addWidget(protection, 1, 2);

  QGroupBox* rate = group(M::kRateGroup, "Bit rate", "mpRateGroup");
  auto* rateRow = new QHBoxLayout;
  rateRow->setObjectName("pRate");
  auto* rates = new QComboBox(rate);
  add(M::kRate, rates, "mpRate");
  rateRow->addWidget(rates);
  rateRow->addWidget(add(M::kKbps, new QLabel("kbps", rate), "mpKbps"));
  static_cast<QVBoxLayout*>(rate->layout())->addLayout(rateRow);
  grid->addWidget(rate, 1, 1);

  QGroupBox* freq = group(M::kFrequencyGroup, "Frequency support", "mpFrequencyGroup");
  const std::pair<int, const char*> freqBoxes[] = {{M::k32000, "32000 Hz"}, {M::k44100, "44100 Hz"}, {M::k48000, "48000 Hz"}};
  const char* freqNames[] = {"mp32000", "mp44100", "mp48000"};
  QCheckBox* freqChecks[3];
  for (int i = 0; i < 3; ++i) {
    freqChecks[i] = new QCheckBox(freqBoxes[i].second, freq);
    add(freqBoxes[i].first, freqChecks[i], freqNames[i]);
    freq->layout()->addWidget(freqChecks[i]);
  }
  grid->addWidget(freq, 2, 0, 1, 3);

  // The model has to be refreshed first, because fill and enable show what it read here.
  m_model.activate();
  fill();

  // Signals last, once the controls show the values.
  QObject::connect(modes, &QButtonGroup::idClicked, page, [this](int id) {
    if (!m_filling) m_model.setMode(id);
  });
  QObject::connect(layers, &QButtonGroup::idClicked, page, [this](int id) {
    if (m_filling) return;
    m_model.setLayer(id);
    // The rates depend on the layer, so the list is rebuilt. The same item stays selected but now
    // shows the other layer's rate.
    fill();
  });
  QObject::connect(rates, &QComboBox::activated, page, [this](int item) {
    if (!m_filling) m_model.setRateItem(item);
  });
  // Unlike idClicked and activated, toggled also fires when code calls setChecked, so m_filling is
  // what keeps a refill from being taken for an edit.
  QObject::connect(crc, &QCheckBox::toggled, page, [this](bool on) {
    if (!m_filling) m_model.setCrc(on);
  });
  for (int i = 0; i < 3; ++i)
    QObject::connect(freqChecks[i], &QCheckBox::toggled, page, [this, i](bool on) {
      // i is captured by value, so each box keeps its own bit: 0 for 32000, 1 for 44100, 2 for
      // 48000.
      if (!m_filling) m_model.setFrequency(i, on);
    });
  return fg::S_OK;
}

void CMpegAudioEncoderPage::fill()
{
  m_filling = true;
  static_cast<QLabel*>(control(M::kVersion))->setText(QString::fromStdString(m_model.versionText()));
  static_cast<QLabel*>(control(M::kInfo))->setText(QString::fromStdString(m_model.infoText()));
  const int mode = m_model.mode();
  const int modeIds[] = {M::kStereo, M::kJointStereo, M::kDualChannel, M::kMono};
  for (int i = 0; i < 4; ++i) static_cast<QRadioButton*>(control(modeIds[i]))->setChecked(i == mode);
  static_cast<QRadioButton*>(control(M::kLayer1))->setChecked(m_model.layer() == 1);
  // Any layer but 1 shows as Layer 2, the same choice rates() makes for the list.
  static_cast<QRadioButton*>(control(M::kLayer2))->setChecked(m_model.layer() != 1);
  auto* rates = static_cast<QComboBox*>(control(M::kRate));
  // Without this, each change of layer would append another 14 items.
  rates->clear();
  for (const std::string& r : m_model.rates()) rates->addItem(QString::fromStdString(r));
  rates->setCurrentIndex(m_model.rateItem());
  static_cast<QCheckBox*>(control(M::kCrc))->setChecked(m_model.crc());
  const int freqIds[] = {M::k32000, M::k44100, M::k48000};
  for (int i = 0; i < 3; ++i) static_cast<QCheckBox*>(control(freqIds[i]))->setChecked(m_model.frequency(i));
  enable();
  m_filling = false;
}

// Qt keeps a child disabled while its group box is disabled, so a control is usable only if the
// model opens both it and its group.
void CMpegAudioEncoderPage::enable()
{
  for (const auto& [id, w] : m_controls) w->setEnabled(m_model.enabled(id));
}

} // namespace klmpenc
