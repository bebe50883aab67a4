// Listing the capture devices: one walk over the video input category,
// reading names, identity and capabilities and classifying each device by its
// friendly name.
#include "kvdeviceinfo.h"

#include "kl1394bus.h"
#include "kvcomtrace.h"

#include <QStringList>

using namespace fg;

namespace {

// What the library builds for a device depends on these codes: the first row
// whose words the friendly name all holds (case-insensitive) wins.
struct ClassRow {
  // A null second word is skipped when matching, so such a row needs only its first word in the
  // name.
  const char* words[2];
  int32_t deviceClass, deviceSubclass;
};
// Row order decides between overlapping names: "Sony DVcam" holds the words of the first and third
// rows and takes the first. classify() also picks out the second row by its index, so that row
// must keep its place.
const ClassRow kClassRows[] = {
    {{"Sony", nullptr}, KVClassDV, KVSubclassSonyDV},
    {{"Microsoft", "DV"}, KVClassDV, KVSubclassSystemDV},
    {{"DVcam", nullptr}, KVClassDV, KVSubclassDVcam},
    {{"Heron", nullptr}, KVClassMpeg, KVSubclassHeron},
    {{"Pavo Kinetic Recorder 200", nullptr}, KVClassMpeg, KVSubclassMpegRecorder},
    {{"Quill Media Xpress 150", nullptr}, KVClassMpeg, KVSubclassMpegRecorder},
    {{"Quill Media Xpress 100", nullptr}, KVClassMpeg, KVSubclassMpegRecorder},
    {{"QMX 80", nullptr}, KVClassAnalog, KVSubclassAnalogBoard},
    {{"QMX 90", nullptr}, KVClassAnalog, KVSubclassAnalogBoard},
    {{"Tarsus", nullptr}, KVClassAnalog, KVSubclassAnalogBoard},
    {{"EDmjpg Capture", nullptr}, KVClassDecoder, KVSubclassDecoderBoard},
};

// Needs displayName and friendlyName filled in first. A device that matches no row keeps the two
// "other" codes set at the start.
void classify(KVWDMCaptureDeviceInfo* info)
{
  info->deviceClass = KVClassOther;
  info->deviceSubclass = KVSubclassOther;
  // The second row stands for the platform's DV driver, whose names carry
  // its words; a camcorder of the IEEE 1394 back end is named from its
  // configuration ROM instead and takes that row unless the first matched.
  const bool onBus = info->displayName.startsWith(QLatin1String(fg::ieee1394::kDisplayNamePrefix));
  for (const ClassRow& row : kClassRows) {
    bool all = true;
    // Reached only when the first row did not match, so a bus camcorder with "Sony" in its name
    // keeps the Sony subclass. Any other bus device stops here without its friendly name being
    // compared, and later rows are not tried for it.
    if (onBus && &row == &kClassRows[1]) {
      info->deviceClass = row.deviceClass;
      info->deviceSubclass = row.deviceSubclass;
      return;
    }
    // Words match as substrings, in any order and position: "DV" is also found inside "DVD".
    for (const char* word : row.words)
      if (word && !info->friendlyName.contains(QLatin1String(word), Qt::CaseInsensitive)) all = false;
    if (all) {
      info->deviceClass = row.deviceClass;
      info->deviceSubclass = row.deviceSubclass;
      return;
    }
  }
}

struct VendorRow {
  uint32_t id;
  const char* name;
};
const VendorRow kVendors[] = {
    {0x00004B, "Nokia"},     {0x004043, "Nokia"},      {0x000085, "Canon"},      {0x000087, "Hitachi"},
    {0x00102D, "Hitachi"},   {0x004066, "Hitachi"},    {0x0060CB, "Hitachi"},    {0x0060E8, "Hitachi"},
    {0x0080BC, "Hitachi"},   {0x0003F3, "Ferrand"},    {0x001095, "Thomson"},    {0x0080EE, "Thomson"},
    {0x009064, "Thomson"},   {0x002011, "Canopus"},    {0x0020D9, "Panasonic"},  {0x00D060, "Panasonic"},
    {0x005009, "Philips"},   {0x006037, "Philips"},    {0x009020, "Philips"},    {0x00D037, "Philips"},
    {0x00D0DE, "Philips"},   {0x08006F, "Philips"},    {0x008045, "Matsushita"}, {0x008088, "JVC"},
    {0x00C02D, "Fuji"},      {0x00D0D5, "Grundig"},    {0x00E04E, "Sanyo"},      {0x08007B, "Sanyo"},
    {0x08001F, "Sharp"},     {0x080046, "Sony"},
};

// The width is a minimum: shorter numbers get leading zeros, longer ones are not cut. 0x85 with
// width 6 gives "000085".
QString hexDigits(uint64_t value, int width)
{
  return QString::number(value, 16).toUpper().rightJustified(width, QLatin1Char('0'));
}

// An id outside the table still gets a readable name: 0x123456 becomes "Vendor #123456".
QString vendorName(uint32_t id)
{
  for (const VendorRow& v : kVendors)
    if (v.id == id) return QLatin1String(v.name);
  return QStringLiteral("Vendor #") + hexDigits(id, 6);
}

// The port code is the index into the table. Codes 0 and 6 have no name and, like those out of
// range, come back as plain numbers: 8 gives "IEEE 1394 Bus", 6 gives "6", -1 gives "-1".
QString portName(int32_t port)
{
  static const char* const names[] = {nullptr,          "Simulation Port", "COM1 Serial Port", "COM2 Serial Port",
                                      "COM3 Serial Port", "COM4 Serial Port", nullptr,          "ARTI Driver",
                                      "IEEE 1394 Bus",  "Universal Serial Bus"};
  if (port >= 0 && port < int32_t(std::size(names)) && names[port]) return QLatin1String(names[port]);
  return QString::number(port);
}

QString deviceTypeName(int32_t type)
{
  static const char* const names[] = {"Video Cassette Recorder",
                                      "Laser Disc",
                                      "Audio Tape Recorder",
                                      "Digital Disc Recorder",
                                      "Video Router",
                                      "Video Keyer",
                                      "Video Mixer",
                                      "Digital Video Effects Unit",
                                      "Video Wipe Generator",
                                      "Audio Mixer",
                                      "Character Generator",
                                      "Timebase Corrector",
                                      "Timecode Generator/Reader",
                                      "General Purpose Interface Trigger",
                                      "Joystick",
                                      "Keyboard"};
  // Code of the table's first name; the rest follow without gaps, so 4104 is the video recorder,
  // 4119 the keyboard, and 4120 comes back as "4120". A new name can only go at the end.
  const int32_t first = 4104;
  if (type >= first && type < first + int32_t(std::size(names))) return QLatin1String(names[type - first]);
  return QString::number(type);
}

// The enumeration's own last result: its steps are checked here and
// nowhere else.
HRESULT g_lastResult = S_OK;

// Takes the pointer's address so that it can null it after the release. A second call on the same
// variable then does nothing, which lets the clean-up paths call this on every pointer whatever
// was reached. After a release g_lastResult holds the remaining reference count, so a call's own
// result must be read before this.
template <class T> void kill(T** holder)
{
  if (!kvIsValidPointer(holder)) {
    g_lastResult = E_INVALIDARG;
    return;
  }
  if (!*holder) return;
  if (kvIsFillWord(*holder)) {
    g_lastResult = E_POINTER;
    return;
  }
  try {
    g_lastResult = HRESULT(kvReleaseTraced(static_cast<Unknown*>(*holder), *holder, "_kill() "));
  } catch (...) {
    g_lastResult = E_POINTER;
  }
  *holder = nullptr;
}

// A failed read leaves the field as it was, so a device lacking one property still gets the
// others.
void readProperty(IPropertyBag* bag, const char* name, QString* field)
{
  std::string value;
  g_lastResult = bag->Read(name, &value);
  if (succeeded(g_lastResult)) *field = QString::fromStdString(value);
}

void readExtDevice(IAMExtDevice* ext, KVWDMCaptureDeviceInfo* info)
{
  uint8_t id[8] = {};
  g_lastResult = ext->get_ExternalDeviceID(id);
  uint64_t node = 0;
  // The first byte ends up highest. Bytes 08 00 46 01 02 03 04 05 give vendor 0x080046 (Sony),
  // chip high byte 0x01, chip low word 0x02030405 and the text "#0102030405".
  for (uint8_t b : id) node = node << 8 | b;
  info->nodeUniqueId = node;
  const uint32_t high = uint32_t(node >> 32);
  info->vendorId = high >> 8;
  info->chipIdHigh = high & 0xFF;
  info->chipIdLow = uint32_t(node);
  info->vendorName = vendorName(info->vendorId);
  // The high byte is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  info->chipIdText = QLatin1Char('#') + hexDigits(uint64_t(info->chipIdHigh) << 32 | info->chipIdLow, 10);
  std::string version;
  g_lastResult = ext->get_ExternalDeviceVersion(&version);
  if (succeeded(g_lastResult)) info->externalVersion = QString::fromStdString(version);
  long port = -1;
  g_lastResult = ext->get_DevicePort(&port);
  if (succeeded(g_lastResult)) info->port = int32_t(port);
  // Named from the field rather than from the call's answer, so number and name agree even when
  // the call failed and the field kept its earlier value.
  info->portName = portName(info->port);
  long value = 0;
  g_lastResult = ext->GetCapability(ED_DEVCAP_DEVICE_TYPE, &value, nullptr);
  if (succeeded(g_lastResult)) info->deviceType = int32_t(value);
  info->deviceTypeName = deviceTypeName(info->deviceType);
  // Cleared before each query so that the previous capability's answer cannot be taken for this
  // one.
  value = 0;
  g_lastResult = ext->GetCapability(ED_DEVCAP_HAS_AUDIO, &value, nullptr);
  if (succeeded(g_lastResult)) info->hasAudio = uint32_t(value);
  value = 0;
  g_lastResult = ext->GetCapability(ED_DEVCAP_HAS_VIDEO, &value, nullptr);
  if (succeeded(g_lastResult)) info->hasVideo = uint32_t(value);
}

// The caller owns the returned object. A device without a property bag or external device
// interface is still returned, with the fields those would fill left at their initial values.
KVWDMCaptureDeviceInfo* readDevice(IMoniker* moniker, int position)
{
  auto* info = new KVWDMCaptureDeviceInfo;
  std::string display;
  g_lastResult = moniker->GetDisplayName(&display);
  info->displayName = QString::fromStdString(display);
  // The position counts from zero over every device walked, including ones the masks later drop:
  // the third unnamed device is "2".
  if (info->displayName.isEmpty()) info->displayName = QString::number(position);

  void* p = nullptr;
  g_lastResult = moniker->BindToStorage(IID_IPropertyBag, &p);
  auto* bag = static_cast<IPropertyBag*>(p);
  if (bag) {
    readProperty(bag, "FriendlyName", &info->friendlyName);
    readProperty(bag, "DevicePath", &info->devicePath);
    readProperty(bag, "Description", &info->description);
    kill(&bag);
  }
  // Still holds the address of the property bag released above; without the reset, a bind that
  // failed without writing to it would have that address used as an IAMExtDevice.
  p = nullptr;
  g_lastResult = moniker->BindToObject(IID_IAMExtDevice, &p);
  auto* ext = static_cast<IAMExtDevice*>(p);
  if (ext) {
    readExtDevice(ext, info);
    kill(&ext);
  }
  classify(info);
  return info;
}

} // namespace

// The caller owns the list. Null means that no enumerator could be had or that something threw; an
// empty list means that the walk ran and no device passed the masks.
KVWDMCaptureDeviceInfoList* gGetWDMCaptureDeviceInfoList(int32_t classMask, int32_t subclassMask)
{
  auto* list = new KVWDMCaptureDeviceInfoList;
  ICreateDevEnum* devEnum = nullptr;
  IEnumMoniker* monikers = nullptr;
  IMoniker* moniker = nullptr;
  try {
    void* p = nullptr;
    g_lastResult = CreateInstance(CLSID_SystemDeviceEnum, IID_ICreateDevEnum, &p);
    devEnum = static_cast<ICreateDevEnum*>(p);
    if (devEnum) g_lastResult = devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0);
    // The pointers are tested, not the result codes, so a call that reports success but hands out
    // no enumerator ends here too.
    if (!devEnum || !monikers) {
      kill(&devEnum);
      delete list;
      return nullptr;
    }
    for (int position = 0; monikers->Next(1, &moniker, nullptr) == S_OK && moniker; ++position) {
      KVWDMCaptureDeviceInfo* info = readDevice(moniker, position);
      // Released and nulled on each pass, so the next step starts from an empty pointer and the
      // handler below cannot release it again.
      kill(&moniker);
      // Both masks must share a bit with the device's codes, so a zero in either mask lets nothing
      // through.
      if ((info->deviceClass & classMask) != 0 && (info->deviceSubclass & subclassMask) != 0)
        list->append(info);
      else
        delete info;
    }
    kill(&monikers);
    kill(&devEnum);
    return list;
  } catch (...) {
    kill(&moniker);
    kill(&monikers);
    kill(&devEnum);
    delete list;
    return nullptr;
  }
}

// Key 0 is an empty entry and the device at list index i has key i + 1. A null device still takes
// a key, with a null string, so that later keys stay in step with the list. The caller owns the
// map.
QMap<int, QString>* gGetIndex2WDMDisplayNameDict(const KVWDMCaptureDeviceInfoList* list)
{
  if (!list || list->isEmpty()) return nullptr;
  auto* dict = new QMap<int, QString>;
  dict->insert(0, QString(""));
  int key = 1;
  for (const KVWDMCaptureDeviceInfo* info : *list) dict->insert(key++, info ? info->displayName : QString());
  return dict;
}
