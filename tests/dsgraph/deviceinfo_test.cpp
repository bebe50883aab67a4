// The capture-device list over simulated devices: classes, masks, vendors,
// chip ids, port and type names, and the devices that lack parts.
#include "kvdeviceinfo.h"
#include "layertest.h"

#include <gtest/gtest.h>

#include <memory>

using namespace lt;

namespace {

// The tests compare exact list sizes and positions, so each one relies on starting without
// simulated devices.
class DeviceList : public SimulatedDevicesTest {
};

// An empty display name counts as not given and is built from the friendly name. A device without
// one needs displayName cleared afterwards.
SimulatedDevice named(const std::string& friendly, const std::string& display = {})
{
  SimulatedDevice d;
  d.friendlyName = friendly;
  d.displayName = display.empty() ? "@device:sim:" + friendly : display;
  return d;
}

using ListPtr = std::unique_ptr<KVWDMCaptureDeviceInfoList>;

// -1 sets every bit in both masks, so no class or subclass is left out. The caller owns the
// returned list.
ListPtr all() { return ListPtr(gGetWDMCaptureDeviceInfoList(-1, -1)); }

} // namespace

TEST_F(DeviceList, FriendlyNamesClassifyByTheFirstMatchingRow)
{
  // Classes and subclasses are single bits, so that a mask can combine them. A name that matches
  // no row, the empty one included, gets 1 and 1.
  struct Case {
    const char* name;
    int32_t cls, sub;
  } cases[] = {
      {"Sony DCR-TRV900", 2, 8},
      {"SONY heron combo", 2, 8}, // first row wins over Heron's
      {"Microsoft DV Camera and VCR", 2, 2},
      {"microsoft dv", 2, 2},
      {"Microsoft Video Capture", 1, 1}, // needs both words
      {"DV Camera of Microsoft's", 2, 2},
      {"JVC DVcam Deck", 2, 4},
      {"Heron MPEG Encoder", 4, 16},
      {"Pavo Kinetic Recorder 200", 4, 32},
      {"Quill Media Xpress 150", 4, 32},
      {"Quill Media Xpress 100", 4, 32},
      {"QMX 80 Capture", 16, 128},
      {"qmx 90", 16, 128},
      {"Tarsus TV", 16, 128},
      {"EDmjpg Capture Board", 8, 64},
      {"Generic USB Camera", 1, 1},
      {"", 1, 1},
  };
  // The row's index makes each display name unique, and the list is expected in the order of
  // adding, so row i is compared with entry i.
  for (const Case& c : cases) AddSimulatedDevice(named(c.name, "@device:sim:" + std::to_string(&c - cases)));
  ListPtr list = all();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), qsizetype(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(list->at(qsizetype(i))->friendlyName, cases[i].name);
    EXPECT_EQ(list->at(qsizetype(i))->deviceClass, cases[i].cls);
    EXPECT_EQ(list->at(qsizetype(i))->deviceSubclass, cases[i].sub);
  }
}

TEST_F(DeviceList, DvMasksKeepOnlyDvSubclasses)
{
  for (const char* n : {"Heron MPEG", "Sony DV", "Pavo Kinetic Recorder 200", "Microsoft DV Camera", "QMX 80",
                        "Panasonic DVcam", "EDmjpg Capture", "Webcam"})
    AddSimulatedDevice(named(n));
  // A device must pass both masks. 6 is 2|4 and lets the class 4 devices through, but their
  // subclasses 16 and 32 share no bit with 14 (2|4|8). 22 adds class 16, whose subclass 128 fails
  // in the same way.
  for (auto [cls, sub] : {std::pair{6, 14}, std::pair{22, 14}}) {
    SCOPED_TRACE(cls);
    ListPtr list(gGetWDMCaptureDeviceInfoList(cls, sub));
    ASSERT_NE(list, nullptr);
    QStringList names;
    for (const KVWDMCaptureDeviceInfo* i : *list) names << i->friendlyName;
    // QStringList compares in order, so the devices must also keep the order in which they were
    // added.
    EXPECT_EQ(names, (QStringList{"Sony DV", "Microsoft DV Camera", "Panasonic DVcam"}));
  }
  ListPtr analog(gGetWDMCaptureDeviceInfoList(16, 128));
  ASSERT_NE(analog, nullptr);
  ASSERT_EQ(analog->size(), 1);
  EXPECT_EQ(analog->at(0)->friendlyName, "QMX 80");
}

TEST_F(DeviceList, IdentityComesFromTheExternalDevice)
{
  struct Case {
    // The 64-bit id splits into 24 bits of vendor, 8 bits of high chip id and 32 bits of low chip
    // id. 0x12345678ABCDEF01 gives 0x123456, 0x78 and 0xABCDEF01.
    uint64_t node;
    uint32_t vendorId, chipHigh, chipLow;
    // An id without a known name shows as "Vendor #" and six hex digits, zeros in front kept:
    // 0x00ABCD gives "Vendor #00ABCD". Two different ids may share one name.
    const char* vendor;
    // Two hex digits of the high part and eight of the low part, padded with zeros, so the text
    // has ten digits even for a chip id of 0.
    const char* chip;
  } cases[] = {
      {0x080046010000A0B1ull, 0x080046, 0x01, 0x0000A0B1, "Sony", "#010000A0B1"},
      {0x0003F3FFFFFFFFFFull, 0x0003F3, 0xFF, 0xFFFFFFFF, "Ferrand", "#FFFFFFFFFF"},
      {0x08006F0000000001ull, 0x08006F, 0x00, 0x00000001, "Philips", "#0000000001"},
      {0x00D0DE0000000000ull, 0x00D0DE, 0x00, 0x00000000, "Philips", "#0000000000"},
      {0x0080883412345678ull, 0x008088, 0x34, 0x12345678, "JVC", "#3412345678"},
      {0x12345678ABCDEF01ull, 0x123456, 0x78, 0xABCDEF01, "Vendor #123456", "#78ABCDEF01"},
      {0x00ABCD0000000000ull, 0x00ABCD, 0x00, 0x00000000, "Vendor #00ABCD", "#0000000000"},
  };
  for (const Case& c : cases) {
    // All rows share one friendly name; only the index in the display name tells the devices
    // apart.
    SimulatedDevice d = named("Sony DV", "@device:sim:" + std::to_string(&c - cases));
    d.nodeUniqueId = c.node;
    AddSimulatedDevice(d);
  }
  ListPtr list = all();
  ASSERT_EQ(list->size(), qsizetype(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const KVWDMCaptureDeviceInfo* info = list->at(qsizetype(i));
    SCOPED_TRACE(cases[i].vendor);
    EXPECT_EQ(info->nodeUniqueId, cases[i].node);
    EXPECT_EQ(info->vendorId, cases[i].vendorId);
    EXPECT_EQ(info->chipIdHigh, cases[i].chipHigh);
    EXPECT_EQ(info->chipIdLow, cases[i].chipLow);
    EXPECT_EQ(info->vendorName, cases[i].vendor);
    EXPECT_EQ(info->chipIdText, cases[i].chip);
  }
}

TEST_F(DeviceList, PortAndTypeNamesFallBackToDecimal)
{
  struct Case {
    // Serial ports count from 2, so port 2 is COM1 and port 5 is COM4. A value without a name is
    // shown as its number, as 6 and 0 are.
    long port;
    const char* portName;
    // The same fallback applies to types, and it is signed: -5 gives "-5".
    long type;
    const char* typeName;
  } cases[] = {
      {1, "Simulation Port", 4104, "Video Cassette Recorder"},
      {2, "COM1 Serial Port", 4105, "Laser Disc"},
      {5, "COM4 Serial Port", 4111, "Digital Video Effects Unit"},
      {6, "6", 4116, "Timecode Generator/Reader"},
      {7, "ARTI Driver", 4119, "Keyboard"},
      {8, "IEEE 1394 Bus", 4120, "4120"},
      {9, "Universal Serial Bus", 4103, "4103"},
      {0, "0", -5, "-5"},
  };
  for (const Case& c : cases) {
    SimulatedDevice d = named("Camera", "@device:sim:" + std::to_string(&c - cases));
    d.port = c.port;
    d.deviceType = c.type;
    d.version = "v" + std::to_string(c.port);
    d.hasAudio = OATRUE;
    d.hasVideo = OAFALSE;
    AddSimulatedDevice(d);
  }
  ListPtr list = all();
  ASSERT_EQ(list->size(), qsizetype(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const KVWDMCaptureDeviceInfo* info = list->at(qsizetype(i));
    SCOPED_TRACE(cases[i].portName);
    EXPECT_EQ(info->port, cases[i].port);
    EXPECT_EQ(info->portName, cases[i].portName);
    EXPECT_EQ(info->deviceType, cases[i].type);
    EXPECT_EQ(info->deviceTypeName, cases[i].typeName);
    EXPECT_EQ(info->externalVersion, QString("v%1").arg(cases[i].port));
    // OATRUE is -1, so the unsigned field holds 0xFFFFFFFF and not 1. Code that reads it should
    // test for nonzero.
    EXPECT_EQ(info->hasAudio, uint32_t(OATRUE));
    EXPECT_EQ(info->hasVideo, 0u);
  }
}

TEST_F(DeviceList, DevicesMissingPartsAreStillListed)
{
  SimulatedDevice noBag = named("Sony hidden");
  noBag.hasPropertyBag = false;
  SimulatedDevice filtered = named("Heron MPEG");
  SimulatedDevice unnamed = named("Sony DV", "");
  // Cleared here because named() would turn the empty argument into a generated name.
  unnamed.displayName.clear();
  unnamed.devicePath = "\\\\?\\1394#sony";
  unnamed.description.reset();
  SimulatedDevice noExt = named("Microsoft DV Camera");
  noExt.hasExtDevice = false;
  // A nonzero id, so that the 0 expected below can only come from the missing external device.
  noExt.nodeUniqueId = 0x0800460000000001ull;
  for (const SimulatedDevice& d : {noBag, filtered, unnamed, noExt}) AddSimulatedDevice(d);

  // Has to exist before the walk, since it can only keep lines traced from here on.
  TraceCatcher trace;
  ListPtr list(gGetWDMCaptureDeviceInfoList(2, 14));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2);
  // Without a bag there is no friendly name: class 1 falls outside the mask.
  const KVWDMCaptureDeviceInfo* u = list->at(0);
  // Counted from zero: the device without a bag is 0 and the one the mask drops is 1, so this one
  // gets "2" although it is first in the list.
  EXPECT_EQ(u->displayName, "2"); // its position, counting every device
  EXPECT_EQ(u->devicePath, "\\\\?\\1394#sony");
  EXPECT_TRUE(u->description.isNull());
  const KVWDMCaptureDeviceInfo* n = list->at(1);
  EXPECT_EQ(n->displayName, "@device:sim:Microsoft DV Camera");
  EXPECT_EQ(n->deviceSubclass, 2);
  EXPECT_EQ(n->nodeUniqueId, 0u);
  EXPECT_EQ(n->port, -1);
  EXPECT_EQ(n->deviceType, -1);
  EXPECT_TRUE(n->vendorName.isNull());
  EXPECT_TRUE(n->portName.isNull());
  EXPECT_TRUE(n->externalVersion.isNull());

  ListPtr every = all();
  ASSERT_EQ(every->size(), 4);
  EXPECT_TRUE(every->at(0)->friendlyName.isNull());
  EXPECT_EQ(every->at(0)->deviceClass, 1);
  // Its node id was left unset and reads as vendor 0, which still gets a text. The device without
  // the external interface has a null vendor name instead.
  EXPECT_EQ(every->at(0)->vendorName, "Vendor #000000"); // its interface still answers

  // Every object the walk made was released with a trace line.
  bool killed = false;
  // rfind with position 0 tests only the start of the line. One matching line sets killed, and it
  // stays set.
  for (const std::string& l : trace.lines) killed |= l.rfind("_kill() ptr=@", 0) == 0;
  EXPECT_TRUE(killed);
}

TEST_F(DeviceList, NoDevicesGiveNull)
{
  EXPECT_EQ(gGetWDMCaptureDeviceInfoList(-1, -1), nullptr);
  AddSimulatedDevice(named("Sony DV"));
  // The device stays added but is no longer offered, which must look the same as having none.
  OfferSimulatedDevices(false);
  EXPECT_EQ(gGetWDMCaptureDeviceInfoList(-1, -1), nullptr);
  OfferSimulatedDevices(true);
  // Devices that the masks leave out give an empty list, not null.
  ListPtr none(gGetWDMCaptureDeviceInfoList(4, 16));
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->isEmpty());
}

TEST_F(DeviceList, IndexDictionaryHasAnEmptyRowZero)
{
  EXPECT_EQ(gGetIndex2WDMDisplayNameDict(nullptr), nullptr);
  KVWDMCaptureDeviceInfoList empty;
  // A null list and an empty one both give null, so a caller has to check before using the result.
  EXPECT_EQ(gGetIndex2WDMDisplayNameDict(&empty), nullptr);

  AddSimulatedDevice(named("Sony A", "@device:sim:a"));
  AddSimulatedDevice(named("Sony B", "@device:sim:b"));
  ListPtr list = all();
  std::unique_ptr<QMap<int, QString>> dict(gGetIndex2WDMDisplayNameDict(list.get()));
  ASSERT_NE(dict, nullptr);
  // Device i of the list gets key i + 1, which leaves 0 free for the empty row.
  EXPECT_EQ(dict->keys(), (QList<int>{0, 1, 2}));
  EXPECT_TRUE(dict->value(0).isEmpty());
  EXPECT_EQ(dict->value(1), "@device:sim:a");
  EXPECT_EQ(dict->value(2), "@device:sim:b");
}
