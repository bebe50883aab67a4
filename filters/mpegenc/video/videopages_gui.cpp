// The video encoder's property page widgets.
#include "videopages_gui.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

namespace klmpenc {

namespace {

// fromStdString() reads the bytes as UTF-8, so the models' texts have to be in that encoding to
// show correctly.
QString q(const std::string& s) { return QString::fromStdString(s); }

// Replaces the whole list, since the model can offer different items after a choice. An index of
// -1 leaves nothing selected.
void setItems(QComboBox* box, const std::vector<std::string>& items, int current)
{
  // addItem() appends and fill() runs again after every choice, so without the clear the list
  // would grow by a full set each time.
  box->clear();
  for (const std::string& s : items) box->addItem(q(s));
  // This has to follow the loop: adding the first item to an empty box makes it current, which
  // would override an index set earlier.
  box->setCurrentIndex(current);
}

} // namespace

// --- both pages -------------------------------------------------------------------------

VideoPropertyPage::~VideoPropertyPage() { delete m_window.data(); }

void* VideoPropertyPage::GetInterface(const fg::Guid& iid)
{
  // The cast comes before the conversion to void*, so the caller, who casts straight back to
  // IPropertyPage*, gets the address of exactly that base.
  if (iid == fg::IID_IPropertyPage) return static_cast<fg::IPropertyPage*>(this);
  return fg::IPropertyPage::GetInterface(iid);
}

// Only the bare pointer is kept and no reference is taken, so the site must stay alive until
// another one, or null, is set. Null is allowed and silences the change notices, because onDirty
// tests m_site first.
HRESULT VideoPropertyPage::SetPageSite(fg::IPropertyPageSite* site)
{
  m_site = site;
  return fg::S_OK;
}

// Uses find() and not operator[], which would insert a null entry for an unknown id; fill() walks
// the whole map and would then call setEnabled() through null.
QWidget* VideoPropertyPage::control(int id) const
{
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

// Enters a widget under the id by which fill() and control() find it, and returns the same pointer
// so that calls can be nested and cast back to the concrete type. The map doesn't own the widget,
// its Qt parent does. Adding an id twice replaces the earlier entry.
QWidget* VideoPropertyPage::add(int id, QWidget* w, const char* name)
{
  w->setObjectName(name);
  m_controls[id] = w;
  return w;
}

// The labels belong to the page at once, but the returned layout has no parent until the caller
// puts it into the page's grid, which then owns it. The info label stays blank here; fill() writes
// its text.
QLayout* VideoPropertyPage::about(QWidget* page, int icon, int version, int maker, int info)
{
  auto* column = new QVBoxLayout;
  column->setObjectName("pAbout");
  auto* i = static_cast<QLabel*>(add(icon, new QLabel(page), "mpIcon"));
  i->setPixmap(page->style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
  column->addWidget(i);
  column->addWidget(add(version, new QLabel(q(model().versionText()), page), "mpVersion"));
  column->addWidget(add(maker, new QLabel("Korvessa AG", page), "mpMaker"));
  column->addWidget(add(info, new QLabel(page), "mpInfo"));
  column->addStretch();
  return column;
}

// Deleting the window deletes its child widgets as well, so the map's pointers are stale and must
// go with it. m_window is a QPointer and turns null by itself, which makes a second call, or one
// before Activate(), harmless. The model's values are not touched.
HRESULT VideoPropertyPage::Deactivate()
{
  delete m_window.data();
  m_controls.clear();
  return fg::S_OK;
}

// The order matters: the old window goes first so that a repeated call doesn't leave two, the
// model is activated before anything reads it, build() registers the controls, and fill() then
// looks them up. The parent must have been passed as a QWidget*, because the cast from void* can't
// adjust any other pointer type; null gives a page without a parent.
HRESULT VideoPropertyPage::Activate(void* parent)
{
  Deactivate();
  auto* page = new QWidget(static_cast<QWidget*>(parent));
  m_window = page;
  model().activate();
  build(page);
  fill();
  return fg::S_OK;
}

// --- general page -------------------------------------------------------------------------

using G = GeneralPageModel;

CMpegVideoEncoderBasePage::CMpegVideoEncoderBasePage()
{
  // m_site is read when the callback runs, not when it is set up, so a site given later is still
  // told. With no site nothing is sent, but IsPageDirty() can still be asked.
  m_model.onDirty = [this] {
    if (m_site) m_site->OnStatusChange(fg::PROPPAGESTATUS_DIRTY);
  };
}

HRESULT CMpegVideoEncoderBasePage::GetPageInfo(fg::PropertyPageInfo* info)
{
  if (!info) return fg::E_POINTER;
  info->title = "General Properties";
  // 216 x 175 dialog units.
  info->width = 324;
  // Dialog units are quarters of the font's base width and eighths of its height. With a 6 by 13
  // base, 216 * 6 / 4 = 324 and 175 * 13 / 8 = 284.4, rounded to 284.
  info->height = 284;
  return fg::S_OK;
}

// Creates the controls with fixed captions and ranges only; the current values come from fill().
// Each handler passes the user's input to the model, and those whose change can show elsewhere on
// the page then call fill() to read everything back.
void CMpegVideoEncoderBasePage::build(QWidget* page)
{
  page->setObjectName("mpVideoGeneralPage");
  auto* grid = new QGridLayout(page);
  grid->setObjectName("pGeneralPage");
  grid->addLayout(about(page, G::kIcon, G::kVersion, G::kMaker, G::kInfo), 0, 0, 2, 1);

  auto group = [&](int id, const char* title, const char* name) {
    return static_cast<QGroupBox*>(add(id, new QGroupBox(title, page), name));
  };

  QGroupBox* type = group(G::kTypeGroup, "MPEG Type", "mpTypeGroup");
  auto* typeLayout = new QVBoxLayout(type);
  auto* types = new QButtonGroup(page);
  const std::pair<int, const char*> typeButtons[] = {
      {G::kMpeg1, "MPEG 1"}, {G::kVcd, "VCD"}, {G::kMpeg2, "MPEG 2"}, {G::kSvcd, "S-VCD"}, {G::kDvd, "DVD"}};
  const char* typeNames[] = {"mpMpeg1", "mpVcd", "mpMpeg2", "mpSvcd", "mpDvd"};
  for (int i = 0; i < 5; ++i) {
    auto* r = new QRadioButton(typeButtons[i].second, type);
    add(typeButtons[i].first, r, typeNames[i]);
    // The button's id is the type number handed to setType(), so S-VCD is 3. typeButtons,
    // typeNames and typeIds in fill() must all keep this one order, or a click would select one
    // type and display another.
    types->addButton(r, i);
    typeLayout->addWidget(r);
  }
  grid->addWidget(type, 0, 1);

  QGroupBox* mode = group(G::kModeGroup, "Video Mode", "mpModeGroup");
  auto* modeLayout = new QVBoxLayout(mode);
  // PAL and NTSC need no button group: radio buttons with the same parent widget exclude each
  // other by default. Variable and Constant below rely on this too.
  auto* pal = static_cast<QRadioButton*>(add(G::kPal, new QRadioButton("PAL", mode), "mpPal"));
  auto* ntsc = static_cast<QRadioButton*>(add(G::kNtsc, new QRadioButton("NTSC", mode), "mpNtsc"));
  modeLayout->addWidget(pal);
  modeLayout->addWidget(ntsc);
  modeLayout->addStretch();
  grid->addWidget(mode, 1, 1);

  QGroupBox* motion = group(G::kMotionGroup, "Motion Search", "mpMotionGroup");
  auto* ml = new QGridLayout(motion);
  // The limits are fixed here. setValue() clamps to them, so a model value above max would put the
  // slider at its end while the edit beside it still shows the real number.
  auto bar = [&](int id, int max, const char* name) {
    auto* s = static_cast<QSlider*>(add(id, new QSlider(Qt::Horizontal, motion), name));
    s->setRange(0, max);
    return s;
  };
  // The validator has no bounds and admits any int, negative ones included; limiting the value is
  // left to the model's typed functions. Blank text or a lone minus sign is not acceptable input,
  // so pressing Enter on it doesn't emit editingFinished.
  auto edit = [&](QWidget* parent, int id, const char* name) {
    auto* e = static_cast<QLineEdit*>(add(id, new QLineEdit(parent), name));
    e->setValidator(new QIntValidator(e));
    e->setMaximumWidth(56);
    return e;
  };
  ml->addWidget(add(G::kLevelLabel, new QLabel("Level:", motion), "mpLevelLabel"), 0, 0);
  ml->addWidget(add(G::kFast, new QLabel("fast", motion), "mpFast"), 0, 1);
  QSlider* level = bar(G::kLevelBar, 15, "mpLevelBar");
  ml->addWidget(level, 0, 2);
  ml->addWidget(add(G::kNice, new QLabel("nice", motion), "mpNice"), 0, 3);
  QLineEdit* levelEdit = edit(motion, G::kLevelEdit, "mpLevelEdit");
  ml->addWidget(levelEdit, 0, 4);
  auto* halfpel = static_cast<QCheckBox*>(add(G::kHalfpel, new QCheckBox("Halfpel search", motion), "mpHalfpel"));
  ml->addWidget(halfpel, 1, 2, 1, 3);
  ml->addWidget(add(G::kRangeLabel, new QLabel("Range:", motion), "mpRangeLabel"), 2, 0);
  ml->addWidget(add(G::kSmall, new QLabel("small", motion), "mpSmall"), 2, 1);
  QSlider* range = bar(G::kRangeBar, 31, "mpRangeBar");
  ml->addWidget(range, 2, 2);
  ml->addWidget(add(G::kLarge, new QLabel("large", motion), "mpLarge"), 2, 3);
  QLineEdit* rangeEdit = edit(motion, G::kRangeEdit, "mpRangeEdit");
  ml->addWidget(rangeEdit, 2, 4);
  ml->addWidget(add(G::kVectors, new QLabel(motion), "mpVectors"), 3, 0, 1, 5);
  grid->addWidget(motion, 2, 0, 1, 2);

  QGroupBox* rate = group(G::kRateGroup, "Bitrate", "mpRateGroup");
  auto* rl = new QGridLayout(rate);
  auto* variable = static_cast<QRadioButton*>(add(G::kVariable, new QRadioButton("Variable", rate), "mpVariable"));
  auto* constant = static_cast<QRadioButton*>(add(G::kConstant, new QRadioButton("Constant", rate), "mpConstant"));
  rl->addWidget(variable, 0, 0);
  rl->addWidget(constant, 1, 0);
  rl->addWidget(add(G::kRateLabel, new QLabel(rate), "mpRateLabel"), 0, 1);
  QLineEdit* rateEdit = edit(rate, G::kRateEdit, "mpRateEdit");
  rl->addWidget(rateEdit, 0, 2);
  rl->addWidget(add(G::kKbps, new QLabel("kbps", rate), "mpKbps"), 0, 3);
  rl->addWidget(add(G::kMaxLabel, new QLabel("Maximum:", rate), "mpMaxLabel"), 1, 1);
  QLineEdit* maxEdit = edit(rate, G::kMaxEdit, "mpMaxEdit");
  rl->addWidget(maxEdit, 1, 2);
  rl->addWidget(add(G::kMaxKbps, new QLabel("kbps", rate), "mpMaxKbps"), 1, 3);
  grid->addWidget(rate, 3, 0, 1, 2);

  // Signals last, once the controls exist; fill() shows the values.
  QObject::connect(types, &QButtonGroup::idClicked, page, [this](int id) {
    if (m_filling) return;
    m_model.setType(id);
    // Reads the whole page back, so that whatever the model changed along with the type, such as
    // texts or enabled states, is shown.
    fill();
  });
  QObject::connect(pal, &QRadioButton::clicked, page, [this] {
    // There is no fill() here because the button already shows the choice. If setPal() ever alters
    // something else on display, a refresh has to be added.
    if (!m_filling) m_model.setPal(true);
  });
  QObject::connect(ntsc, &QRadioButton::clicked, page, [this] {
    if (!m_filling) m_model.setPal(false);
  });
  QObject::connect(variable, &QRadioButton::clicked, page, [this] {
    if (m_filling) return;
    m_model.setConstant(false);
    // The rate title, the rate label and the visibility of the maximum row are asked from the
    // model again, so they follow the new mode.
    fill();
  });
  QObject::connect(constant, &QRadioButton::clicked, page, [this] {
    if (m_filling) return;
    m_model.setConstant(true);
    fill();
  });
  QObject::connect(rateEdit, &QLineEdit::editingFinished, page, [this, rateEdit] {
    if (m_filling) return;
    m_model.rateTyped(rateEdit->text().toStdString());
    // Writes back what the model kept, which replaces the typed text if the model took a different
    // value.
    fill();
  });
  QObject::connect(maxEdit, &QLineEdit::editingFinished, page, [this, maxEdit] {
    if (m_filling) return;
    m_model.maxTyped(maxEdit->text().toStdString());
    fill();
  });
  QObject::connect(level, &QSlider::valueChanged, page, [this](int v) {
    // valueChanged is also emitted when fill() calls setValue(), so this test is essential. Typing
    // 9 in the level edit runs levelTyped() and fill(); fill() moves the slider to 9, that signal
    // arrives here, and without the test it would set the level again and start a nested fill().
    if (m_filling) return;
    m_model.setLevel(v);
    fill();
  });
  QObject::connect(levelEdit, &QLineEdit::editingFinished, page, [this, levelEdit] {
    if (m_filling) return;
    m_model.levelTyped(levelEdit->text().toStdString());
    fill();
  });
  QObject::connect(halfpel, &QCheckBox::clicked, page, [this](bool on) {
    if (!m_filling) m_model.setHalfpel(on);
  });
  QObject::connect(range, &QSlider::valueChanged, page, [this](int v) {
    if (m_filling) return;
    m_model.setRange(v);
    fill();
  });
  QObject::connect(rangeEdit, &QLineEdit::editingFinished, page, [this, rangeEdit] {
    if (m_filling) return;
    m_model.rangeTyped(rangeEdit->text().toStdString());
    fill();
  });
}

// Copies the model's state into the widgets. The results of control() are used without a null
// test, so build() must have registered every id named here.
void CMpegVideoEncoderBasePage::fill()
{
  // A plain flag, not a counter: a nested fill() would clear it too early. The handlers prevent
  // that by returning while it is set.
  m_filling = true;
  static_cast<QLabel*>(control(G::kInfo))->setText(q(m_model.infoText()));
  const int typeIds[] = {G::kMpeg1, G::kVcd, G::kMpeg2, G::kSvcd, G::kDvd};
  // Works whichever way the type moves. From 0 to 4, unchecking button 0 is ignored because an
  // exclusive group keeps one button checked; checking button 4 then releases it.
  for (int i = 0; i < 5; ++i) static_cast<QRadioButton*>(control(typeIds[i]))->setChecked(i == m_model.type());
  static_cast<QRadioButton*>(control(G::kPal))->setChecked(m_model.pal());
  static_cast<QRadioButton*>(control(G::kNtsc))->setChecked(!m_model.pal());
  static_cast<QSlider*>(control(G::kLevelBar))->setValue(m_model.level());
  static_cast<QLineEdit*>(control(G::kLevelEdit))->setText(QString::number(m_model.level()));
  static_cast<QCheckBox*>(control(G::kHalfpel))->setChecked(m_model.halfpel());
  static_cast<QSlider*>(control(G::kRangeBar))->setValue(m_model.range());
  static_cast<QLineEdit*>(control(G::kRangeEdit))->setText(QString::number(m_model.range()));
  static_cast<QLabel*>(control(G::kVectors))->setText(q(m_model.vectorsText()));
  static_cast<QRadioButton*>(control(G::kConstant))->setChecked(m_model.constantRate());
  static_cast<QRadioButton*>(control(G::kVariable))->setChecked(!m_model.constantRate());
  static_cast<QGroupBox*>(control(G::kRateGroup))->setTitle(q(m_model.rateTitle()));
  static_cast<QLabel*>(control(G::kRateLabel))->setText(q(m_model.rateLabel()));
  static_cast<QLineEdit*>(control(G::kRateEdit))->setText(q(m_model.rateText()));
  static_cast<QLineEdit*>(control(G::kMaxEdit))->setText(q(m_model.maxText()));
  // Label, edit and unit are switched together, so no part of the maximum row is left standing
  // alone.
  for (int id : {G::kMaxLabel, G::kMaxEdit, G::kMaxKbps}) control(id)->setVisible(m_model.maxShown());
  // Asks for every registered id, labels and group boxes included, so enabled() needs an answer
  // for each. A control inside a disabled group stays disabled whatever its own answer is.
  for (const auto& [id, w] : m_controls) w->setEnabled(m_model.enabled(id));
  // Must be reached on every path: an early return above would leave the flag set and the handlers
  // would ignore the user from then on.
  m_filling = false;
}

// --- advanced page ------------------------------------------------------------------------

using A = AdvancedPageModel;

CMpegVideoEncoderAdvancedPage::CMpegVideoEncoderAdvancedPage()
{
  m_model.onDirty = [this] {
    if (m_site) m_site->OnStatusChange(fg::PROPPAGESTATUS_DIRTY);
  };
}

HRESULT CMpegVideoEncoderAdvancedPage::GetPageInfo(fg::PropertyPageInfo* info)
{
  if (!info) return fg::E_POINTER;
  info->title = "Advanced Properties";
  // 216 x 201 dialog units.
  info->width = 324;
  // By the same conversion as on the general page, 201 * 13 / 8 = 326.6, rounded to 327.
  info->height = 327;
  return fg::S_OK;
}

// The combo boxes stay empty here and get their items from fill(). Choices in them refresh the
// whole page, while the spin boxes and the check box only store their value.
void CMpegVideoEncoderAdvancedPage::build(QWidget* page)
{
  page->setObjectName("mpVideoAdvancedPage");
  auto* grid = new QGridLayout(page);
  grid->setObjectName("pAdvancedPage");
  grid->addLayout(about(page, A::kIcon, A::kVersion, A::kMaker, A::kInfo), 0, 0, 2, 1);

  auto combo = [&](QWidget* parent, int id, const char* name) {
    return static_cast<QComboBox*>(add(id, new QComboBox(parent), name));
  };
  auto spin = [&](QWidget* parent, int id, int editId, int max, const char* name) {
    auto* s = static_cast<QSpinBox*>(add(id, new QSpinBox(parent), name));
    s->setRange(0, max);
    // One widget is entered under two ids, so the enabling loop in fill() visits it twice. The map
    // is walked in ascending order and the higher id has the last word, so enabled() should answer
    // alike for both.
    m_controls[editId] = s; // the number shown beside the arrows
    return s;
  };

  auto* gop = static_cast<QGroupBox*>(
      add(A::kGopGroup, new QGroupBox("GOP structure (distance between farme types)", page), "mpGopGroup"));
  auto* gl = new QGridLayout(gop);
  auto* iLabel = new QLabel("&I frames:", gop);
  gl->addWidget(iLabel, 0, 0);
  QComboBox* gopList = combo(gop, A::kGopList, "mpGopList");
  iLabel->setBuddy(gopList);
  gl->addWidget(gopList, 0, 1);
  auto* pLabel = new QLabel("&P frames:", gop);
  gl->addWidget(pLabel, 0, 2);
  QComboBox* anchorList = combo(gop, A::kAnchorList, "mpAnchorList");
  pLabel->setBuddy(anchorList);
  gl->addWidget(anchorList, 0, 3);
  gl->addWidget(new QLabel("Closed GOP every:", gop), 1, 0);
  QSpinBox* closed = spin(gop, A::kClosedSpin, A::kClosedEdit, 32767, "mpClosedGop");
  gl->addWidget(closed, 1, 1);
  gl->addWidget(new QLabel("GOPs", gop), 1, 2);
  gl->addWidget(new QLabel("Structure example:", gop), 2, 0);
  gl->addWidget(add(A::kStructure, new QLabel(gop), "mpStructure"), 2, 1, 1, 3);
  // The empty row 3 takes up spare height, which keeps the rows above it together at the top of
  // the group.
  gl->setRowStretch(3, 1);
  grid->addWidget(gop, 0, 1, 2, 1);

  auto* rows = new QGridLayout;
  rows->setObjectName("pAdvancedRows");
  rows->addWidget(new QLabel("Field encodingr:", page), 0, 0);
  QComboBox* field = combo(page, A::kFieldList, "mpFieldList");
  rows->addWidget(field, 0, 1);
  rows->addWidget(new QLabel("Deinterlacing:", page), 1, 0);
  QComboBox* deinterlace = combo(page, A::kDeinterlaceList, "mpDeinterlaceList");
  rows->addWidget(deinterlace, 1, 1);
  rows->addWidget(new QLabel("Aspect ratio:", page), 2, 0);
  QComboBox* aspect = combo(page, A::kAspectList, "mpAspectList");
  rows->addWidget(aspect, 2, 1);
  rows->addWidget(new QLabel("Noise sensivity:", page), 3, 0);
  QSpinBox* noise = spin(page, A::kNoiseSpin, 1128, 31, "mpNoise");
  rows->addWidget(noise, 3, 1);
  auto* line = static_cast<QCheckBox*>(add(A::kLineFilter, new QCheckBox("Enable line filtering", page), "mpLineFilter"));
  rows->addWidget(line, 4, 0, 1, 2);
  auto* crop = new QHBoxLayout;
  crop->setObjectName("pCrop");
  crop->addWidget(new QLabel("Cropping:", page));
  crop->addWidget(new QLabel("X:", page));
  QSpinBox* cropX = spin(page, A::kCropX, 1179, 720, "mpCropX");
  crop->addWidget(cropX);
  crop->addWidget(new QLabel("Y:", page));
  QSpinBox* cropY = spin(page, A::kCropY, 1180, 576, "mpCropY");
  crop->addWidget(cropY);
  crop->addStretch();
  rows->addLayout(crop, 5, 0, 1, 2);
  grid->addLayout(rows, 2, 0, 1, 2);

  // Ties a list to the model function that takes the chosen index. activated is emitted only for a
  // choice by the user, not for clear(), addItem() or setCurrentIndex(), so rebuilding the lists
  // in fill() doesn't come back here.
  auto chosen = [this](QComboBox* box, void (A::*choose)(int)) {
    QObject::connect(box, &QComboBox::activated, box, [this, choose](int i) {
      if (m_filling) return;
      (m_model.*choose)(i);
      // A choice in one list can change the items of another or the structure example, so all of
      // them are loaded again.
      fill();
    });
  };
  chosen(anchorList, &A::chooseAnchor);
  chosen(gopList, &A::chooseGop);
  chosen(aspect, &A::chooseAspect);
  chosen(field, &A::chooseField);
  chosen(deinterlace, &A::chooseDeinterlace);
  // valueChanged also follows each keystroke by default: typing 120 over the old number delivers
  // 1, 12 and 120. Each is stored at once and no fill() follows, so the page isn't rewritten while
  // the user is still typing.
  auto moved = [this](QSpinBox* box, void (A::*set)(int)) {
    QObject::connect(box, &QSpinBox::valueChanged, box, [this, set](int v) {
      if (!m_filling) (m_model.*set)(v);
    });
  };
  moved(closed, &A::setClosedGop);
  moved(noise, &A::setNoise);
  moved(cropX, &A::setCropX);
  moved(cropY, &A::setCropY);
  QObject::connect(line, &QCheckBox::clicked, page, [this](bool on) {
    if (!m_filling) m_model.setLineFilter(on);
  });
}

void CMpegVideoEncoderAdvancedPage::fill()
{
  // Needed mainly for the spin boxes below, whose setValue() emits valueChanged and would
  // otherwise hand the values being shown back to the model's setters.
  m_filling = true;
  static_cast<QLabel*>(control(A::kInfo))->setText(q(m_model.infoText()));
  setItems(static_cast<QComboBox*>(control(A::kAnchorList)), m_model.anchorItems(), m_model.anchorItem());
  setItems(static_cast<QComboBox*>(control(A::kGopList)), m_model.gopItems(), m_model.gopItem());
  static_cast<QLabel*>(control(A::kStructure))->setText(q(m_model.structure()));
  setItems(static_cast<QComboBox*>(control(A::kAspectList)), m_model.aspectItems(), m_model.aspectItem());
  setItems(static_cast<QComboBox*>(control(A::kFieldList)), m_model.fieldItems(), m_model.fieldItem());
  // deinterlaceItems() is called on the class, not on the model object, so these choices don't
  // depend on this page's settings; only the selected index does.
  setItems(static_cast<QComboBox*>(control(A::kDeinterlaceList)), A::deinterlaceItems(), m_model.deinterlaceItem());
  static_cast<QSpinBox*>(control(A::kClosedSpin))->setValue(m_model.closedGop());
  static_cast<QSpinBox*>(control(A::kNoiseSpin))->setValue(m_model.noise());
  static_cast<QSpinBox*>(control(A::kCropX))->setValue(m_model.cropX());
  static_cast<QSpinBox*>(control(A::kCropY))->setValue(m_model.cropY());
  static_cast<QCheckBox*>(control(A::kLineFilter))->setChecked(m_model.lineFilter());
  // Captions created without add(), such as "Aspect ratio:", are not in the map and so are not
  // greyed along with the control beside them.
  for (const auto& [id, w] : m_controls) w->setEnabled(m_model.enabled(id));
  m_filling = false;
}

} // namespace klmpenc
