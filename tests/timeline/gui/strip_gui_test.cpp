// The clip parameter strip with the real curve editor: which curves get a
// row, which editors survive a rebuild, when the strip hides and shows, the
// times it passes on, and what an edit in a row reaches.
#include "guitest.h"

#include "shell/klprefs.h"
#include "render/klbackground.h"
#include "timeline/kvmetrics.h"
#include "widgets/klparams_gui.h"
#include "widgets/klpolydia_gui.h"
#include "core/klpicture.h"
#include "widgets/klnumber_gui.h"
#include "widgets/klvaluectrls_gui.h"

#include <QPointer>
#include <QSignalSpy>

#include <memory>

namespace {

enum { F_OPACITY, F_LEVEL, F_ROWS, F_GAIN };

KLPicture* noPicture(KLInstance*) { return nullptr; }

// Two FloatA fields, a Dataset and a plain number; it renders nothing, so a
// background render never stores a frame of its own over it.
KLEffectClass* stripClass()
{
  static KLEffectClass* cls = [] {
    KLEffectClass* c = KLEffectClassNew("tl-strip");
    c->Name = strdup("Test/Strip");
    c->RenderVideoFunction = noPicture;
    KLDataFormAddField(&c->df, KLDF_FLOATA, "Opacity", 1);
    KLDataFormAddField(&c->df, KLDF_FLOATA, "Level", 1);
    KLDataFormAddField(&c->df, KLDF_DATASET, "Rows", 1);
    KLDataFormAddField(&c->df, KLDF_FLOAT, "Gain", 1);
    KLEffectRegister(c);
    return c;
  }();
  return cls;
}

class Strip : public TimelineGui {
protected:
  void SetUp() override
  {
    TimelineGui::SetUp();
    KLPrefsDefaults();
    p = newTimeline(2);
    top = e2e::track(p, 1);
    clip = e2e::place(stripClass(), top, 10, 14);
    ASSERT_NE(clip, nullptr);
    timelines.show(p);
    curve(F_LEVEL, 0)->flags |= KL_CURVE_HIDDEN;
    host = std::make_unique<QWidget>();
    host->resize(400, 300);
    host->show();
  }
  void TearDown() override
  {
    host.reset();
    TimelineGui::TearDown();
  }
  KLCurve* curve(int field, int element) { return KLDataCurve(&clip->cls->df, clip->values, field, element); }
  KLsbClipParams* open()
  {
    auto* s = new KLsbClipParams(host.get(), clip);
    s->resize(300, 10);
    KLLocker lock;
    rec(clip)->strip = s;
    rec(clip)->stripShown = 1;
    return s;
  }
  void addRow(const char* name)
  {
    KLLocker lock;
    const double lo = 0, hi = 1;
    ASSERT_GE(KLDataSetAddRow(&clip->cls->df, clip->values, F_ROWS, KLDF_FLOATA, name, 0, &lo, &hi), 0);
  }
  static std::vector<KLCurve*> curves(const KLsbClipParams* s)
  {
    std::vector<KLCurve*> out;
    for (const auto& r : s->rows) out.push_back(r.curve);
    return out;
  }

  KLProject* p = nullptr;
  KLTrack* top = nullptr;
  KLClip* clip = nullptr;
  std::unique_ptr<QWidget> host;
};

TEST_F(Strip, RowsFollowTheClipsCurves)
{
  KLsbClipParams* s = open();
  EXPECT_EQ(s->objectName(), "KLsbClipParams");
  // The flagged FloatA has no row.
  ASSERT_EQ(s->count, 1);
  EXPECT_EQ(curves(s), std::vector<KLCurve*>{curve(F_OPACITY, 0)});
  EXPECT_EQ(s->rows[0].field, F_OPACITY);
  QPointer<Polydia> opacity = s->rows[0].editor;
  EXPECT_EQ(opacity->parent(), s);
  EXPECT_EQ(opacity->size(), QSize(300, 48));
  EXPECT_EQ(s->stripHeight(), 48);
  EXPECT_TRUE(s->isUpToDate());
  EXPECT_EQ(s->rebuild(), 0);

  // A Dataset row: the editor of the same curve stays, one more is made.
  addRow("Gain 1");
  EXPECT_FALSE(s->isUpToDate());
  EXPECT_EQ(s->rebuild(), 1);
  ASSERT_EQ(s->count, 2);
  EXPECT_EQ(s->rows[0].editor, opacity.data());
  EXPECT_EQ(s->rows[1].field, F_ROWS);
  EXPECT_EQ(s->rows[1].element, 0);
  EXPECT_EQ(s->rows[1].curve, curve(F_ROWS, 0));
  QPointer<Polydia> gain = s->rows[1].editor;
  EXPECT_EQ(gain->geometry(), QRect(0, 48, 300, 48));
  EXPECT_EQ(s->stripHeight(), 96);
  // Two rows with their names and value labels, for a person to look at.
  s->resize(300, s->stripHeight());
  s->SetTime(0.4);
  s->grab().save(QString::fromStdString(tavTestHome()) + "/clip_strip.png");
  {
    KLLocker lock;
    EXPECT_EQ(KVTrackStripHeight(top), 97);
  }

  // Removing the field's curve deletes exactly its editor.
  curve(F_OPACITY, 0)->flags |= KL_CURVE_HIDDEN;
  EXPECT_EQ(s->rebuild(), 1);
  EXPECT_TRUE(opacity.isNull());
  ASSERT_EQ(s->count, 1);
  EXPECT_EQ(s->rows[0].editor, gain.data());
  EXPECT_EQ(gain->geometry(), QRect(0, 0, 300, 48));
}

TEST_F(Strip, HidesWithoutRowsAndShowsWhenOneComes)
{
  KLsbClipParams* s = open();
  s->show();
  curve(F_OPACITY, 0)->flags |= KL_CURVE_HIDDEN;
  s->rebuild();
  EXPECT_EQ(s->count, 0);
  EXPECT_TRUE(s->isHidden());
  {
    KLLocker lock;
    EXPECT_EQ(KVTrackStripHeight(top), 0);
  }
  // The Effects window's way in: a curve shown in a block re-lays the strip.
  curve(F_LEVEL, 0)->flags &= ~KL_CURVE_HIDDEN;
  KLParamsHooksInForce().paramShowHide(clip);
  EXPECT_EQ(s->count, 1);
  EXPECT_FALSE(s->isHidden());
  ASSERT_FALSE(timelines.refreshed.empty()); // the timeline is refreshed too
  EXPECT_EQ(timelines.refreshed.back().first, p);
}

TEST_F(Strip, TimesRelativeToTheClip)
{
  KLsbClipParams* s = open();
  QSignalSpy picked(s, &KLsbClipParams::TimeSignal);
  s->TimeSlotInternal(0.5);
  ASSERT_EQ(picked.size(), 1);
  EXPECT_DOUBLE_EQ(picked[0][0].toDouble(), 12.0);
  // A time picked in a row's editor arrives in timeline seconds.
  emit s->rows[0].editor->TimeSignal(0.25);
  ASSERT_EQ(picked.size(), 2);
  EXPECT_DOUBLE_EQ(picked[1][0].toDouble(), 11.0);

  // The cursor at 13 s is three quarters into the clip.
  KVProjectSetStripTimes(p, 13.0);
  EXPECT_DOUBLE_EQ(s->rows[0].editor->curves->area.currentTime, 0.75);
}

TEST_F(Strip, EditInARowMakesCachedFramesStaleAndRefreshesTheEffectsWindow)
{
  // Filters over a clip: the cache keeps files only of composed frames.
  top->kind = KL_TRACK_FILTER;
  ASSERT_NE(e2e::place(stripClass(), e2e::track(p, 0), 10, 16), nullptr);
  ASSERT_NE(e2e::place(stripClass(), top, 14, 16), nullptr);
  KLsbClipParams* s = open();

  auto bg = std::make_unique<KLBackgroundRender>();
  bg->setFrameRate(25);
  bg->setFrameSize(32, 24, 1.0);
  bg->setTrack(top);
  bg->setRange(10, 16);
  KLPicture* pic = KLPicCreate(32, 24, 32);
  for (int i = 250; i < 400; ++i) ASSERT_EQ(bg->store(pic, i / 25.0, false), 1) << i;
  KLPicDestroy(pic);
  ASSERT_EQ(bg->state().storedFrames, 150);

  KVParamDlg* dlg = KVParamDlg::create(nullptr);
  dlg->params->openClipParams(clip);
  auto* gain = static_cast<KVParamCtrl_Number*>(dlg->params->blockOf(clip)->findControl(clip->values, F_GAIN, 0));
  ASSERT_NE(gain, nullptr);
  const double v[3] = {2.5, 0, 0};
  {
    KLLocker lock;
    ASSERT_TRUE(KLDataSetValue(&clip->cls->df, clip->values, F_GAIN, 0, 0, v));
  }

  emit s->rows[0].editor->ItemsChanged();
  EXPECT_EQ(gain->entry->value, 2.5);
  const auto st = bg->state();
  for (int i = 250; i < 400; ++i) EXPECT_EQ(st.states.at(size_t(i)) == 1, i >= 350) << i;
  bg.reset();
  delete dlg;
}

TEST_F(Strip, GoesWithItsClipAndTheClipForgetsAStripThatWent)
{
  delete open();
  EXPECT_EQ(rec(clip)->strip, nullptr);

  // A rebuild queued by a change on another thread finds the clip gone.
  QPointer<KLsbClipParams> s = open();
  {
    KLLocker lock;
    KVQueueStripRebuild(clip);
    KLClipFree(clip);
    clip = nullptr;
  }
  EXPECT_TRUE(s.isNull());
  QApplication::processEvents();
}

} // namespace
