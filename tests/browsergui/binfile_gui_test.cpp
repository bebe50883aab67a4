// Browser items and bin files: round trips of every kind of item, the
// default bin, merging folders, long and empty texts, damaged files, and the
// tie between expanding or collapsing a bin and its file.
#include "filesizelimit.h"
#include "bintest.h"

#include "browser/klcbviews_gui.h"
#include "core/kleffect.h"
#include "widgets/kltimetext.h"

#include <QDir>
#include <QImage>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <fstream>

namespace {

// Widens plain ASCII to little-endian 16-bit units, without a terminator: "ab" gives 61 00 62 00.
// Tests that search a file or build a faulty text need it bare; textOf adds the two closing zeros.
std::vector<uint8_t> utf16(const char* text)
{
  std::vector<uint8_t> out;
  for (const char* p = text; *p; ++p) {
    out.push_back(uint8_t(*p));
    out.push_back(0);
  }
  return out;
}

// A plain byte search that knows nothing of chunks, so a text is found wherever it stands in the
// file.
bool contains(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle)
{
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

void le16(std::vector<uint8_t>& v, uint16_t x)
{
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void le32(std::vector<uint8_t>& v, uint32_t x)
{
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
// A text chunk with the given payload bytes as they stand.
std::vector<uint8_t> rawText(const std::vector<uint8_t>& payload)
{
  std::vector<uint8_t> v;
  le16(v, 0xEF09);
  // A chunk's size counts its own header, two bytes of id and four of size. An empty text with its
  // terminator is thus 8, not 2.
  le32(v, uint32_t(payload.size() + 6));
  v.insert(v.end(), payload.begin(), payload.end());
  return v;
}
// An item chunk of a kind with three text chunks and further bytes.
std::vector<uint8_t> rawItem(uint8_t kind, uint16_t flags, const std::vector<uint8_t>& texts,
                             uint32_t sizeDelta = 0)
{
  std::vector<uint8_t> v;
  le16(v, 0xCF22);
  // Six bytes of header, one of kind and two of flags come before the texts. sizeDelta makes the
  // stated size differ from the real one without adding bytes, for the damaged-file cases.
  le32(v, uint32_t(6 + 3 + texts.size()) + sizeDelta);
  v.push_back(kind);
  le16(v, flags);
  v.insert(v.end(), texts.begin(), texts.end());
  return v;
}
std::vector<uint8_t> rawBin(const std::vector<uint8_t>& items)
{
  std::vector<uint8_t> v;
  le16(v, 0xCF20);
  // The second 6 is the inner 0xCF01 chunk, a bare header that stands before the items.
  le32(v, uint32_t(6 + 6 + items.size()));
  le16(v, 0xCF01);
  le32(v, 6);
  v.insert(v.end(), items.begin(), items.end());
  return v;
}
std::vector<uint8_t> textOf(const char* s)
{
  std::vector<uint8_t> p = utf16(s);
  p.push_back(0);
  p.push_back(0);
  return rawText(p);
}

KLCBItem* top(KLClipBoard* t, int i) { return KLCBItemOf(t->tree()->topLevelItem(i)); }

} // namespace

class BinFiles : public BinTest {
protected:
  // A tree with every kind of item; returns the keywords' long text.
  QString buildEveryKind()
  {
    KLCBItem* favorites = new KLCBItem(tab->tree(), CBK_Bin);
    favorites->setText(0, "Favorites");
    // The path of the tab's own default bin is what keeps this item out of the written bytes; the
    // caption plays no part in it.
    favorites->path = tab->defaultBinFile();
    favorites->flags = CBI_External;

    KLCBItem* shots = new KLCBItem(tab->tree(), CBK_Folder);
    shots->setText(0, "Shots");
    shots->keywords = QString(60, QLatin1Char('k'));
    shots->flags = CBI_Open;

    QImage still(64, 48, QImage::Format_RGB32);
    still.fill(Qt::red);
    EXPECT_TRUE(still.save(path("red.png")));
    auto* png = new KLCBItem(shots, CBK_Media);
    png->media = probed(path("red.png"));
    png->setText(0, "red.png");
    png->addDefaultKeywords();

    auto* sound = new KLCBItem(shots, CBK_Media);
    // Media without a file: only the times matter, 1.5 to 4.0 seconds, chosen so that the start
    // falls between two frames at 25 a second.
    sound->media = KLMediaCreate(KL_STREAM_AUDIO);
    sound->media->t0 = 1.5;
    sound->media->t2 = 4.0;
    sound->setText(0, "sound");

    auto* blur = new KLCBItem(shots, CBK_Effect);
    blur->effectClass = KLEffectFindByName("Blur");
    EXPECT_TRUE(blur->effectClass);
    blur->setText(0, "Blur");
    blur->addDefaultKeywords();

    auto* gone = new KLCBItem(shots, CBK_Effect);
    // An effect whose class is not known: the name is kept in path, and must survive a round trip
    // so that it is not lost on saving.
    gone->path = "Gone Effect 9.9 (nowhere)";
    gone->setText(0, "Gone");

    for (const char* name : {"Band Push", "Blur"}) {
      KLClip* clip = KLClipNew(KLEffectFindByName(name), nullptr, 0.0, 2.0);
      tab->adoptClip(clip);
      auto* c = new KLCBItem(shots, CBK_Clip);
      c->clip = clip;
      c->setText(0, name);
    }

    // Loaded, yet written without its children: they live in its file.
    auto* bin = new KLCBItem(tab->tree(), CBK_Bin);
    bin->setText(0, "Extra");
    bin->path = path("missing-extra.kvcb");
    bin->flags = CBI_External | CBI_Open;
    new KLCBItem(bin, CBK_Folder);

    auto* effects = new KLCBItem(tab->tree(), CBK_Folder);
    effects->setText(0, "Effects");
    // An external folder is written as an entry without its children, which is why the child's
    // caption must not appear in the bytes.
    effects->flags = CBI_External;
    (new KLCBItem(effects, CBK_Folder))->setText(0, "never written");

    auto* timeline = new KLCBItem(tab->tree(), CBK_Timeline);
    timeline->setText(0, "Timeline 1");
    auto* proj = new KLCBItem(tab->tree(), CBK_Project);
    // An empty caption together with very long keywords: 1500 Cyrillic letters make 3000 bytes of
    // text, and since each has a nonzero high byte, a reader that dropped it would be noticed.
    proj->setText(0, "");
    QString longText;
    for (int i = 0; i < 1500; ++i) longText.append(QChar(0x410 + i % 32));
    proj->keywords = longText;
    return longText;
  }
};

TEST_F(BinFiles, EveryKindRoundTripsByteForByte)
{
  const QString longText = buildEveryKind();
  const std::vector<uint8_t> first = binBytes(tab.get());
  EXPECT_FALSE(contains(first, utf16("Favorites"))) << "the default bin lives only in its own file";
  EXPECT_FALSE(contains(first, utf16("never written")));

  KLClipBoard* other = another();
  // The external folder merges into a sibling of the same caption.
  auto* existing = new KLCBItem(other->tree(), CBK_Folder);
  existing->setText(0, "Effects");
  ASSERT_EQ(readBytes(other, first), 1);
  // Six items were built at the top level. The default bin is not written, and "Effects" merges
  // into the folder already there, so that one plus four new ones remain.
  EXPECT_EQ(other->tree()->topLevelItemCount(), 5); // Effects, Shots, Extra, timeline, project
  EXPECT_EQ(top(other, 0), existing);

  KLCBItem* shots = other->childByCaption(nullptr, "Shots");
  ASSERT_TRUE(shots);
  ASSERT_EQ(shots->childCount(), 6) << "a folder with long keywords keeps its children";
  EXPECT_EQ(shots->keywords, QString(60, QLatin1Char('k')));
  EXPECT_TRUE(shots->isExpanded());
  // Two children bear the caption "Blur", the effect and a clip. The lookup gives the first, the
  // effect; the clips are therefore reached by index below.
  KLCBItem* blur = other->childByCaption(shots, "Blur");
  EXPECT_EQ(blur->effectClass, KLEffectFindByName("Blur"));
  KLCBItem* gone = other->childByCaption(shots, "Gone");
  EXPECT_EQ(gone->effectClass, nullptr);
  EXPECT_EQ(gone->path, "Gone Effect 9.9 (nowhere)");
  KLCBItem* push = KLCBItemOf(shots->child(4));
  ASSERT_EQ(push->kind, CBK_Clip);
  ASSERT_TRUE(push->clip);
  EXPECT_EQ(push->clip->cls, KLEffectFindByName("Band Push"));
  EXPECT_DOUBLE_EQ(push->clip->end, 2.0);
  EXPECT_EQ(other->childByCaption(nullptr, "Extra")->childCount(), 0);
  EXPECT_EQ(top(other, 4)->keywords, longText);
  EXPECT_EQ(top(other, 4)->text(0), QString());

  // The media columns: the sound at 25 frames a second, the still at its own.
  KLCBItem* sound = other->childByCaption(shots, "sound");
  ASSERT_TRUE(sound->listEntry);
  // 1.5 seconds at 25 frames are 37.5 frames; the half is dropped, which leaves 1 second and 12
  // frames. The duration of 2.5 seconds gives 2 seconds and 12 frames in the same way.
  EXPECT_EQ(sound->listEntry->text(KLCB_COL_MARKIN).trimmed(), "00:00:01:12");
  EXPECT_EQ(sound->listEntry->text(KLCB_COL_MARKOUT).trimmed(), "00:00:04:00");
  EXPECT_EQ(sound->listEntry->text(KLCB_COL_DURATION).trimmed(), "00:00:02:12");
  EXPECT_EQ(sound->listEntry->text(KLCB_COL_TYPE), "Media Clip");

  // Written again, with the merged folder back in its place, the same bytes.
  delete existing;
  // The cast picks the constructor that takes a tree; the item has no parent until it is inserted.
  auto* effects = new KLCBItem(static_cast<QTreeWidget*>(nullptr), CBK_Folder);
  effects->setText(0, "Effects");
  effects->flags = CBI_External;
  other->tree()->insertTopLevelItem(2, effects);
  const std::vector<uint8_t> second = binBytes(other);
  // The sizes must agree before the comparison, because mismatch runs over the length of the first
  // range and would read past a shorter second one.
  ASSERT_EQ(second.size(), first.size());
  const auto diff = std::mismatch(first.begin(), first.end(), second.begin());
  EXPECT_TRUE(diff.first == first.end()) << "first difference at " << (diff.first - first.begin()) << ": "
      << ::testing::PrintToString(std::vector<uint8_t>(diff.first - 8, diff.first + 24)) << " / "
      << ::testing::PrintToString(std::vector<uint8_t>(diff.second - 8, diff.second + 24));
}

TEST_F(BinFiles, MediaColumnsFollowTheLastVideoStream)
{
  auto* item = new KLCBItem(tab->tree(), CBK_Media);
  item->media = KLMediaCreate(KL_STREAM_VIDEO | KL_STREAM_AUDIO);
  item->media->t0 = 0.5;
  item->media->t2 = 1.0;
  // Gives each video stream a rate of 30, so 0.5 seconds shows as 15 frames. At 25 a second it
  // would be 12.
  for (int i = 0; i < KL_MEDIA_STREAMS; ++i)
    if (item->media->stream[i].type == KL_STREAM_VIDEO) item->media->stream[i].base.timeBase = 30.0;
  // The rate was set on the media directly, which the item does not see, so the columns are filled
  // by an explicit call.
  item->updateMediaColumns();
  EXPECT_EQ(item->listEntry->text(KLCB_COL_MARKIN).trimmed(), "00:00:00:15");
  EXPECT_EQ(item->listEntry->text(KLCB_COL_DURATION).trimmed(), "00:00:00:15");
}

TEST_F(BinFiles, TextChunks)
{
  // An empty text is a chunk of 8 bytes; a bin of one such item.
  auto* item = new KLCBItem(tab->tree(), CBK_Folder);
  const std::vector<uint8_t> bytes = binBytes(tab.get());
  const std::vector<uint8_t> emptyText = {0x09, 0xEF, 8, 0, 0, 0, 0, 0};
  // The bin's header, the inner chunk, the item's header with kind and flags, then three empty
  // texts: 45 bytes. The first text, the caption, starts at 6 + 6 + 9 = 21.
  ASSERT_EQ(bytes.size(), 6u + 6u + 9u + 3 * 8u);
  EXPECT_TRUE(std::equal(emptyText.begin(), emptyText.end(), bytes.begin() + 21));
  delete item;

  struct Case {
    const char* why;
    std::vector<uint8_t> caption;
    QString want;
  };
  const std::vector<uint8_t> ab = utf16("ab");
  std::vector<uint8_t> odd = ab;
  // Seven bytes: "ab", its terminator and a single byte that makes no whole unit and must be
  // ignored.
  odd.insert(odd.end(), {0, 0, 0x7F});
  std::vector<uint8_t> embedded = utf16("ab");
  // The "c" after the first zero is inside the chunk but must not show in the caption.
  embedded.insert(embedded.end(), {0, 0, 'c', 0, 0, 0});
  const Case cases[] = {
      {"odd payload", odd, "ab"},
      {"no terminator: the last unit is taken for it", ab, "a"},
      {"one unit", {0, 0}, ""},
      {"a zero inside ends the text", embedded, "ab"},
  };
  for (const Case& c : cases) {
    KLClipBoard* t = another();
    std::vector<uint8_t> texts = rawText(c.caption);
    // An item holds three texts. Only the caption is under test, so the other two are empty and
    // well formed.
    for (int i = 0; i < 2; ++i) {
      const std::vector<uint8_t> e = textOf("");
      texts.insert(texts.end(), e.begin(), e.end());
    }
    EXPECT_EQ(readBytes(t, rawBin(rawItem(CBK_Folder, 0, texts))), 1) << c.why;
    ASSERT_EQ(t->tree()->topLevelItemCount(), 1) << c.why;
    EXPECT_EQ(top(t, 0)->text(0), c.want) << c.why;
  }
}

TEST_F(BinFiles, DefaultBinIsNeverReadFromABinChunk)
{
  // Written by a tab whose default bin is another file, it carries the bin.
  KLClipBoard* writer = another(path("elsewhere.kvcb"));
  auto* bin = new KLCBItem(writer->tree(), CBK_Bin);
  bin->setText(0, "Favorites");
  bin->path = tab->defaultBinFile();
  bin->flags = CBI_External;
  (new KLCBItem(writer->tree(), CBK_Folder))->setText(0, "kept");
  const std::vector<uint8_t> bytes = binBytes(writer);
  ASSERT_TRUE(contains(bytes, utf16("Favorites")));
  ASSERT_EQ(readBytes(tab.get(), bytes), 1);
  ASSERT_EQ(tab->tree()->topLevelItemCount(), 1);
  EXPECT_EQ(top(tab.get(), 0)->text(0), "kept");
}

TEST_F(BinFiles, EmptyForeignAndDamagedChunks)
{
  // The results to tell apart: 1 for a bin read whole, even one without items, -1 for a chunk of
  // another kind, and 0 for data that ends early or is damaged.
  EXPECT_EQ(readBytes(tab.get(), {0x20, 0xCF, 6, 0, 0, 0}), 1);
  EXPECT_EQ(tab->tree()->topLevelItemCount(), 0);
  EXPECT_EQ(readBytes(tab.get(), {0x21, 0xCF, 6, 0, 0, 0}), -1);
  EXPECT_EQ(readBytes(tab.get(), {}), 0);

  std::vector<uint8_t> texts;
  for (const char* s : {"one", "", ""}) {
    const std::vector<uint8_t> t = textOf(s);
    texts.insert(texts.end(), t.begin(), t.end());
  }
  std::vector<uint8_t> good = rawItem(CBK_Folder, 0, texts);
  std::vector<uint8_t> bigText = textOf("two");
  // Byte 2 is the low byte of the size, which turns 14 into 255.
  bigText[2] = 0xFF; // far beyond the file
  std::vector<uint8_t> texts2 = bigText;
  texts2.insert(texts2.end(), texts.begin() + 12, texts.end());
  struct Case {
    const char* why;
    std::vector<uint8_t> bytes;
    int result;
    int items; // top-level items afterwards
  };
  std::vector<uint8_t> twoItems = good;
  twoItems.insert(twoItems.end(), good.begin(), good.end());
  std::vector<uint8_t> lastCut = rawBin(twoItems);
  // Four bytes less cut the last empty text of the second item in half. The first item is whole
  // and stays, though the result is 0.
  lastCut.resize(lastCut.size() - 4);
  std::vector<uint8_t> beyondBin = rawBin(good);
  // Only the stated size of the bin grows, from 51 to 91, while the file keeps its 51 bytes. The
  // item inside is still read.
  beyondBin[2] += 40;
  const Case cases[] = {
      {"an item larger than the bin chunk", rawBin(rawItem(CBK_Folder, 0, texts, 50)), 0, 0},
      {"a text larger than the file", rawBin(rawItem(CBK_Folder, 0, texts2)), 0, 0},
      {"the second item cut short", lastCut, 0, 1},
      {"a bin chunk larger than the file", beyondBin, 0, 1},
      {"a child header below 6", [&] {
         std::vector<uint8_t> v = good;
         v.insert(v.end(), {0x22, 0xCF, 2, 0, 0, 0});
         // The item's size grows by the six bytes appended, so the faulty header lies inside the
         // item as a child. A size of 2 is less than the header itself; a reader that stepped on
         // by it would land inside the same header.
         v[2] += 6;
         return rawBin(v);
       }(), 0, 1},
  };
  for (const Case& c : cases) {
    KLClipBoard* t = another();
    EXPECT_EQ(readBytes(t, c.bytes), c.result) << c.why;
    EXPECT_EQ(t->tree()->topLevelItemCount(), c.items) << c.why;
  }

  // Every cut of a sound file reads what it can and never more.
  buildEveryKind();
  const std::vector<uint8_t> whole = binBytes(tab.get());
  // Steps of 7 move the cut through headers, sizes and texts alike. Each part is shorter than the
  // whole, so 1 must not be returned; a cut at 0 is the empty file.
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    KLClipBoard* t = another();
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + long(cut));
    EXPECT_LE(readBytes(t, part), 0) << cut;
    // Drops the tab made in this round, so the many rounds do not pile up tabs.
    others.pop_back();
  }
}

TEST_F(BinFiles, ABinThatNamesItsOwnFileReadsItOnce)
{
  // A loaded bin stored inside its own file would read itself without end.
  const QString self = path("self.kvcb");
  KLClipBoard* writer = another();
  auto* bin = new KLCBItem(writer->tree(), CBK_Bin);
  bin->setText(0, "Self");
  bin->path = self;
  // The open flag marks the bin as loaded in the stored entry, which is what could make a reader
  // go on into its file, the same one again.
  bin->flags = CBI_External | CBI_Open;
  writeFile(self, binBytes(writer));
  auto* outer = new KLCBItem(tab->tree(), CBK_Bin);
  outer->path = self;
  outer->flags = CBI_External;
  tab->tree()->expandItem(outer);
  ASSERT_EQ(outer->childCount(), 1);
  // The inner entry is there but was not read in turn, so the nesting stops after one level.
  EXPECT_EQ(KLCBItemOf(outer->child(0))->childCount(), 0);
}

TEST_F(BinFiles, ExpandReadsAndCollapseWritesAndUnloads)
{
  KLClipBoard* writer = another();
  (new KLCBItem(writer->tree(), CBK_Folder))->setText(0, "inside");
  const std::vector<uint8_t> content = binBytes(writer);
  const QString file = path("box.kvcb");
  writeFile(file, content);

  auto* bin = new KLCBItem(tab->tree(), CBK_Bin);
  bin->setText(0, "Box");
  bin->path = file;
  bin->flags = CBI_External;
  // Expanding is what reads the file: the tree's signal leads to the load, which sets the open
  // flag and adds the children.
  tab->tree()->expandItem(bin);
  EXPECT_TRUE(bin->flags & CBI_Open);
  ASSERT_EQ(bin->childCount(), 1);
  EXPECT_EQ(bin->child(0)->text(0), "inside");

  (new KLCBItem(bin, CBK_Folder))->setText(0, "added");
  tab->tree()->collapseItem(bin);
  EXPECT_FALSE(bin->flags & CBI_Open);
  // The children are dropped once written, so the file is now the only place that holds "added".
  // The check therefore reads it through another tab.
  EXPECT_EQ(bin->childCount(), 0);
  EXPECT_FALSE(QFile::exists(file + ".tmp~"));
  KLClipBoard* check = another();
  ASSERT_EQ(readBytes(check, fileBytes(file)), 1);
  ASSERT_EQ(check->tree()->topLevelItemCount(), 2);
  EXPECT_EQ(top(check, 1)->text(0), "added");

  // A new bin whose file does not exist yet is written on collapse.
  auto* fresh = new KLCBItem(tab->tree(), CBK_Bin);
  // A missing file has to be told apart from one that failed to read: after a failed read,
  // collapsing does not write, and this bin could not be saved at all.
  fresh->path = path("fresh.kvcb");
  fresh->flags = CBI_External;
  tab->tree()->expandItem(fresh);
  (new KLCBItem(fresh, CBK_Folder))->setText(0, "new");
  tab->tree()->collapseItem(fresh);
  KLClipBoard* check2 = another();
  ASSERT_EQ(readBytes(check2, fileBytes(fresh->path)), 1);
  EXPECT_EQ(top(check2, 0)->text(0), "new");
}

TEST_F(BinFiles, ABinWhoseFileFailedToReadNeverOverwritesIt)
{
  KLClipBoard* writer = another();
  for (const char* c : {"first", "second"}) (new KLCBItem(writer->tree(), CBK_Folder))->setText(0, c);
  std::vector<uint8_t> damaged = binBytes(writer);
  // Five bytes less damage the last text of the second item only, so one child is read. The
  // foreign bytes are no bin at all and give none.
  damaged.resize(damaged.size() - 5);
  const std::vector<uint8_t> foreign = {'n', 'o', 't', ' ', 'a', ' ', 'b', 'i', 'n'};
  for (const auto& bytes : {damaged, foreign}) {
    const QString file = path("broken.kvcb");
    writeFile(file, bytes);
    auto* bin = new KLCBItem(tab->tree(), CBK_Bin);
    bin->path = file;
    bin->flags = CBI_External;
    tab->tree()->expandItem(bin);
    EXPECT_TRUE(bin->loadFailed);
    EXPECT_EQ(bin->childCount(), bytes == damaged ? 1 : 0) << "what was sound stays";
    // The expansion started the icon builder: the tree changes under its
    // mutex, as the tab's own commands change it.
    std::unique_lock<std::recursive_mutex> building(*tab->tree()->mutex());
    (new KLCBItem(bin, CBK_Folder))->setText(0, "added");
    building.unlock();
    tab->tree()->collapseItem(bin);
    // The collapse could not save, so the bin stays open and keeps its children; unloading would
    // lose "added", which is in no file.
    EXPECT_TRUE(bin->flags & CBI_Open);
    EXPECT_GE(bin->childCount(), 1);
    // The bin still counts as open, so the save at closing reaches it too and must leave the file
    // alone as well.
    tab->saveOpenBins();
    EXPECT_EQ(fileBytes(file), bytes);
    // Deleting the item changes the tree, so the mutex is taken again first. The lock is released
    // at the end of the round, after the item is gone.
    building.lock();
    delete bin;
  }
  const std::vector<std::string> log = e2e::logLines();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
    return l.find("Could not save Bin '" + path("broken.kvcb").toStdString() + "'") != std::string::npos;
  }));
}

TEST_F(BinFiles, SavesGoThroughTheSafeWriter)
{
  KLClipBoard* writer = another();
  (new KLCBItem(writer->tree(), CBK_Folder))->setText(0, "inside");
  const std::vector<uint8_t> old = binBytes(writer);
  const QString file = path("safe.kvcb");
  writeFile(file, old);
  // Owner-only rights differ from what a new file usually gets, so the check further down can tell
  // whether a save kept the mode.
  ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
  // A file of the user's that bears the name a fixed temporary name would take.
  const QString neighbour = file + ".tmp~";
  writeFile(neighbour, {'m', 'i', 'n', 'e'});
  auto* bin = new KLCBItem(tab->tree(), CBK_Bin);
  bin->path = file;
  bin->flags = CBI_External;
  ASSERT_EQ(tab->loadBinFile(bin), 1);
  (new KLCBItem(bin, CBK_Folder))->setText(0, "added");
  // Lists whatever starts with the bin's file name, so a leftover temporary file beside it would
  // show up in the comparison.
  auto sameFolder = [&] {
    QStringList names = QDir(dir.path()).entryList({"safe.kvcb*"}, QDir::Files);
    names.sort();
    return names;
  };

  // A write that fails (as on a full disk) keeps the file and leaves nothing.
  QString error;
  bool ok;
  {
    // No bin fits into 8 bytes, as its header and inner chunk alone take 12, so the write must
    // fail. The braces end the limit before other files are written.
    FileSizeLimit limit(8);
    ASSERT_TRUE(limit.ok());
    ok = tab->saveBinFile(bin, &error);
  }
  EXPECT_FALSE(ok);
  // The reason given to the user has to be that of the failed write, so errno must not be lost
  // while the save cleans up after itself.
  EXPECT_EQ(error, QString::fromLocal8Bit(strerror(EFBIG)));
  EXPECT_EQ(fileBytes(file), old);
  EXPECT_EQ(sameFolder(), (QStringList{"safe.kvcb", "safe.kvcb.tmp~"}));

  // A save that succeeds replaces the file, keeps its mode and touches no
  // other file.
  ASSERT_TRUE(tab->saveBinFile(bin, &error)) << error.toStdString();
  KLClipBoard* check = another();
  ASSERT_EQ(readBytes(check, fileBytes(file)), 1);
  ASSERT_EQ(check->tree()->topLevelItemCount(), 2);
  EXPECT_EQ(top(check, 1)->text(0), "added");
  struct stat st{};
  ASSERT_EQ(stat(QFile::encodeName(file).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fileBytes(neighbour), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(sameFolder(), (QStringList{"safe.kvcb", "safe.kvcb.tmp~"}));
  delete bin;
}

TEST_F(BinFiles, PathLookupAndFavorites)
{
  // Missing items are made along the way. Empty parts between slashes are skipped; the last part
  // gets the asked kind, and those before it become folders with the given flags.
  KLCBItem* clip = tab->itemByPath("/A//B/C", CBK_Clip, CBI_Current);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->kind, CBK_Clip);
  EXPECT_EQ(clip->text(0), "C");
  KLCBItem* b = KLCBItemOf(clip->parent());
  EXPECT_EQ(b->kind, CBK_Folder);
  EXPECT_EQ(b->flags, CBI_Current);
  // An item that exists is returned as it is: "A/B" gives the folder although a bin was asked for.
  // An empty path names nothing and gives null.
  EXPECT_EQ(tab->itemByPath("A/B", CBK_Bin, 0), b);
  EXPECT_EQ(tab->itemByPath("", CBK_Bin, 0), nullptr);

  // No default bin file yet: an empty, loaded Favorites bin, saved at close.
  tab->makeFavorites();
  KLCBItem* fav = tab->childByCaption(nullptr, "Favorites");
  ASSERT_TRUE(fav);
  EXPECT_EQ(fav->path, tab->defaultBinFile());
  // Marked open from the start, since there is nothing to read yet; saveOpenBins writes open bins,
  // so this is what gets its first content into a file.
  EXPECT_EQ(fav->flags, CBI_External | CBI_Open);
  (new KLCBItem(fav, CBK_Folder))->setText(0, "kept");
  tab->saveOpenBins();
  KLClipBoard* check = another(path("elsewhere.kvcb"));
  ASSERT_EQ(readBytes(check, fileBytes(tab->defaultBinFile())), 1);
  EXPECT_EQ(top(check, 0)->text(0), "kept");

  // With the file there, the bin starts collapsed and reads it on expansion.
  KLClipBoard* next = another();
  next->makeFavorites();
  KLCBItem* again = next->childByCaption(nullptr, "Favorites");
  // Without the open flag the bin has not been read, and its children appear only through the
  // expansion that follows.
  EXPECT_EQ(again->flags, CBI_External);
  next->tree()->expandItem(again);
  ASSERT_EQ(again->childCount(), 1);
}
