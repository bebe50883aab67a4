#pragma once
// What the video encoder's two property pages show and edit, without a
// window: each holds a copy of the filter's settings record, shares its
// unapplied edits through the filter's edit record (IMpegVideoEncoderSettings2)
// and writes the copy back when applied.
#include "klpictpress.h"

#include <functional>
#include <string>
#include <vector>

namespace klmpenc {

// What both pages share: the filter's interfaces, the copy, the input and
// state of the filter, and the dirty flag.
class VideoPageBase {
public:
  virtual ~VideoPageBase() { disconnect(); }

  // Takes the three settings interfaces (E_NOINTERFACE without one) and the
  // filter itself (optional), copies the settings and stores the copy as the
  // filter's edit record.
  virtual HRESULT connect(fg::Unknown* filter);
  // E_UNEXPECTED when nothing was connected.
  HRESULT disconnect();
  // Reads the edit record into the copy and the filter's input and state.
  virtual void activate();

  // "Input info\nSize: %dx%d\nFrame rate: %0.2f".
  std::string infoText() const;
  std::string versionText() const;
  bool dirty() const { return m_dirty; }
  const uint8_t* copy() const { return m_copy; }
  int32_t intAt(int offset) const;
  double doubleAt(int offset) const;
  // Called whenever an edit makes the page dirty.
  std::function<void()> onDirty;

protected:
  void setInt(int offset, int32_t v);
  void setDouble(int offset, double v);
  // Marks the page dirty and stores the copy as the filter's edit record.
  void changed();

  IMpegVideoEncoderSettings* m_settings = nullptr;  // counted
  IMpegVideoEncoderParams* m_params = nullptr;      // counted
  IMpegVideoEncoderSettings2* m_settings2 = nullptr; // counted
  fg::Filter* m_filter = nullptr;                   // counted
  uint8_t m_copy[kVideoSettingsSize] = {};
  bool m_inputConnected = false, m_outputConnected = false, m_notStopped = false;
  bool m_dirty = false;
};

// The general page: MPEG type, motion search, video mode and bit rate.
class GeneralPageModel : public VideoPageBase {
public:
  enum Control : int {
    kVersion = 1000, kMpeg1 = 1001, kVcd = 1002, kMpeg2 = 1003, kSvcd = 1004, kDvd = 1005, kLevelBar = 1007,
    kRangeBar = 1008, kPal = 1020, kNtsc = 1021, kMaker = 1023, kIcon = 1024, kLevelEdit = 1025, kVariable = 1026,
    kConstant = 1027, kRateEdit = 1028, kMaxEdit = 1029, kRangeEdit = 1030, kInfo = 1031, kHalfpel = 1032,
    kVectors = 1037, kRateLabel = 1038, kMaxLabel = 1039, kMaxKbps = 1040, kKbps = 1041, kFast = 1042, kNice = 1043,
    kSmall = 1044, kLarge = 1045, kTypeGroup = 1046, kRateGroup = 1047, kMotionGroup = 1048, kModeGroup = 1049,
    kLevelLabel = 1050, kRangeLabel = 1051,
  };

  HRESULT connect(fg::Unknown* filter) override;
  void activate() override;
  // SetSettings with the copy; the page is clean after.
  HRESULT apply();

  // The enabling rule of each control.
  bool enabled(int control) const;
  // Whether an MPEG type (0..4) suits the frame size and the PAL flag.
  static bool typeFits(int32_t type, int width, int height, bool pal);

  int32_t type() const { return intAt(0); }
  bool pal() const { return intAt(392) != 2; }
  bool constantRate() const { return intAt(88) == 1; }
  int level() const { return m_level; }
  bool halfpel() const { return m_halfpel; }
  int range() const { return m_range; }
  // "P: %d,%d" and the B ranges, or empty.
  const std::string& vectorsText() const { return m_vectors; }
  // "Bitrate (min: %d kbps, max: %d kbps)".
  std::string rateTitle() const;
  // "Bitrate:" or "Average:".
  std::string rateLabel() const { return constantRate() ? "Bitrate:" : "Average:"; }
  // The rate edit and the maximum edit in kbps; the maximum is shown for a
  // variable rate only.
  std::string rateText() const;
  std::string maxText() const;
  bool maxShown() const { return !constantRate(); }

  void setType(int32_t type);
  void setPal(bool pal);
  void setConstant(bool constant);
  // The edits' texts when they lose focus, read as signed integers.
  void rateTyped(const std::string& kbps);
  void maxTyped(const std::string& kbps);
  void levelTyped(const std::string& text);
  void rangeTyped(const std::string& text);
  void setLevel(int level);
  void setHalfpel(bool on);
  void setRange(int range);

private:
  void motionControls();
  void rangeStep();
  void rateStep();
  bool basic() const { return m_inputConnected && !m_notStopped; }
  bool editable(bool c) const { return m_pageControl == 1 ? true : m_pageControl == 2 ? false : c; }

  int32_t m_pageControl = 0;
  int m_rateOffset = 64;
  double m_min = 0, m_max = 0;
  int m_level = 0, m_range = 15;
  bool m_halfpel = false;
  std::string m_vectors;
};

// The advanced page: GOP structure, field encoding, deinterlacing, aspect,
// noise sensitivity, line filtering and cropping.
class AdvancedPageModel : public VideoPageBase {
public:
  enum Control : int {
    kVersion = 1000, kMaker = 1023, kIcon = 1024, kInfo = 1031, kFieldList = 1034, kAspectList = 1035,
    kNoiseSpin = 1036, kDeinterlaceList = 1037, kLineFilter = 1038, kCropX = 1047, kCropY = 1048, kGopGroup = 1052,
    kAnchorList = 1045, kGopList = 1046, kStructure = 1120, kClosedEdit = 1126, kClosedSpin = 1127,
  };

  void activate() override;
  // SetSettings with the copy, parameters 48 and 49, bit 9 of parameter 32.
  HRESULT apply();
  // Every control: the filter stopped, and its input connected or the page
  // control at 1 (a client that sets the encoder up before it connects it).
  bool enabled(int) const { return !m_notStopped && (m_inputConnected || m_pageControl == 1); }

  const std::vector<std::string>& anchorItems() const { return m_anchorItems; }
  int anchorItem() const { return m_anchorItem; }
  const std::vector<std::string>& gopItems() const { return m_gopItems; }
  int gopItem() const { return m_gopItem; }
  const std::string& structure() const { return m_structure; }
  const std::vector<std::string>& aspectItems() const { return m_aspectItems; }
  int aspectItem() const { return intAt(48) - 1; }
  const std::vector<std::string>& fieldItems() const { return m_fieldItems; }
  int fieldItem() const;
  static std::vector<std::string> deinterlaceItems() { return {"None", "Use Top Field", "Use Bottom Field"}; }
  int deinterlaceItem() const { return intAt(32); }
  int closedGop() const { return intAt(28); }
  int noise() const { return intAt(849); }
  bool lineFilter() const { return m_lineFilter; }
  int cropX() const { return m_cropX; }
  int cropY() const { return m_cropY; }

  // The structure example of a GOP length n and anchor distance m (held to
  // what the lists offer).
  static std::string structureOf(int n, int m);

  void chooseAnchor(int index);
  void chooseGop(int index);
  void chooseAspect(int index);
  void chooseField(int index);
  void chooseDeinterlace(int index);
  void setLineFilter(bool on);
  void setClosedGop(int n);
  void setNoise(int n);
  void setCropX(int x);
  void setCropY(int y);

private:
  bool mpeg2() const { return intAt(0) >= 2; }
  void anchorList();
  void gopList();
  void aspectList();
  void fieldList();

  std::vector<std::string> m_anchorItems, m_gopItems, m_aspectItems, m_fieldItems;
  int m_anchorItem = 0, m_gopItem = 0;
  std::string m_structure;
  int32_t m_pageControl = 0;
  int32_t m_cropX = 0, m_cropY = 0;
  bool m_lineFilter = false;
};

} // namespace klmpenc
