// The Keyword Search tab: keyword buttons and their match rule, the search
// box and the result list following each other, the button menus, and the
// keyword file.
#include "tests/plugins/e2e/e2efixture.h"

#include "shell/klasker.h"
#include "shell/klicons.h"
#include "shell/klstartup.h"
#include "browser/klcbitem_gui.h"
#include "browser/klcbwindow_gui.h"
#include "browser/klclipboard_gui.h"
#include "browser/klkeywordfile.h"
#include "browser/klkeywords_gui.h"
#include "core/klcfg.h"
#include "core/klchunk.h"
#include "render/klrender.h"
#include "widgets/klchoosers_gui.h"

#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Answers the tab's questions from a queue and keeps what each showed.
class Answers : public KLAsker {
public:
  // Indexes into the button list of each coming question, used front first. Once the queue is
  // empty, ask() returns -1, which is neither of the two buttons the tab offers.
  std::vector<int> answers;
  QStringList captions, texts;
  std::vector<QStringList> buttons;
  std::vector<int> defaults;
  int ask(Kind, QWidget*, const QString& caption, const QString& text, const QStringList& b, int def, int) override
  {
    captions << caption;
    texts << text;
    buttons.push_back(b);
    defaults.push_back(def);
    if (answers.empty()) return -1;
    const int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

// Answers the next string chooser: types the text and accepts, or cancels
// when text is null. The chooser's title lands in `title`.
void answerChooser(const char* text, QString* title, QString* shown = nullptr)
{
  // Arm this before the action that opens the chooser, because that action returns only after the
  // dialog closes. The first call normally finds no modal widget and tries again every 10 ms from
  // the dialog's own event loop. The pointers are copied into the timer, so title and shown must
  // outlive the dialog.
  auto* d = qobject_cast<KLChooseStringDlg*>(QApplication::activeModalWidget());
  if (!d) return QTimer::singleShot(10, [=] { answerChooser(text, title, shown); });
  *title = d->windowTitle();
  // Read before setText below, so it holds what the chooser was prefilled with and not the answer
  // typed here.
  if (shown) *shown = d->edit->text();
  if (!text) return d->buttonCancel->click();
  d->edit->setText(QString::fromUtf8(text));
  d->buttonOk->click();
}

// Reads one button chunk byte by byte, as another program would.
struct Chunk {
  QString caption, keywords;
  std::vector<Chunk> children;
  // Whole length in bytes, counting the id, this size field, both texts and all nested children. A
  // reader steps from one chunk to the next by it.
  uint32_t size = 0;
};

uint32_t u32(const QByteArray& b, qsizetype at)
{
  // Little-endian. The top byte is widened to uint32_t first, since shifting a promoted int left
  // by 24 would overflow for values of 0x80 and up.
  return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t u16(const QByteArray& b, qsizetype at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// A text is a 2-byte id, a 4-byte size, UTF-16 units and a zero unit, and the size covers all of
// it. "one" takes 6 + 3 * 2 + 2 = 14 bytes. The size goes back to the caller, who needs it to find
// what follows.
QString text(const QByteArray& b, qsizetype at, uint32_t* size)
{
  EXPECT_EQ(u16(b, at), 0xEF09);
  *size = u32(b, at + 2);
  QString out;
  // The bound leaves out the last unit, which is the terminator checked below. For "one" it reads
  // offsets 6, 8 and 10 and stops before 12.
  for (qsizetype i = at + 6; i + 2 < at + *size; i += 2) out.append(QChar(u16(b, i)));
  EXPECT_EQ(u16(b, at + *size - 2), 0) << "texts end with a zero unit";
  return out;
}

// Reads the 6-byte header, the caption, the keywords, and then children until the chunk's own size
// is used up. Nothing stores a child count; the sizes alone give the nesting.
Chunk chunkAt(const QByteArray& b, qsizetype at)
{
  Chunk c;
  EXPECT_EQ(u16(b, at), 0xCB05);
  c.size = u32(b, at + 2);
  uint32_t s1 = 0, s2 = 0;
  c.caption = text(b, at + 6, &s1);
  c.keywords = text(b, at + 6 + s1, &s2);
  // The step uses the size of the child just appended, so the recursive call has to run before p
  // moves.
  for (qsizetype p = at + 6 + s1 + s2; p < at + c.size; p += c.children.back().size) c.children.push_back(chunkAt(b, p));
  return c;
}

std::vector<Chunk> chunksOf(const QByteArray& b)
{
  std::vector<Chunk> out;
  // Top-level buttons simply follow one another with no file header or count. A tail shorter than
  // the 6-byte chunk header ends the loop.
  for (qsizetype p = 0; p + 6 <= b.size(); p += out.back().size) out.push_back(chunkAt(b, p));
  return out;
}

QByteArray fileBytes(const QString& path)
{
  QFile f(path);
  // A file that cannot be opened gives the same empty array as an empty file, so callers check the
  // size or content afterwards.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class KeywordSearchTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    e2e::startHost();
    KLEffectIconSetRenderer(KLRenderClip);
    savedSettings = KLSettings();
    // One settings tree serves all tests in the process. It is cleared here and in TearDown, so no
    // test sees values left by another.
    static KLCfgNode** tree = KLCfgNew();
    settings = tree;
    KLCfgClear(settings);
    KLSetSettings(settings);
    keywordFile = QDir::home().filePath(QStringLiteral("tavapp.kvkw"));
    // Has to happen before open(): with no file the tab starts with its six default buttons, which
    // the tests count on.
    QFile::remove(keywordFile);
    KLAskerSet(&asker);
    open();
  }
  void TearDown() override
  {
    // The window goes first, because closing it writes the keyword file that is removed below. It
    // is reached through instance() since the window member can be stale when a test stops between
    // a delete and the next open().
    delete KLClipBoardWindow::instance();
    KLAskerSet(nullptr);
    QFile::remove(keywordFile);
    // The former settings are put back before the test's tree is cleared, so the current settings
    // never point at a cleared tree.
    KLSetSettings(savedSettings);
    KLCfgClear(settings);
  }

  // Also refreshes tab and list, which belong to the window. After each delete of the window, both
  // members and any button pointer a test still holds are dead until this has run and the buttons
  // are looked up again.
  void open()
  {
    window = KLClipBoardWindow::create(nullptr);
    tab = window->searchTab();
    list = tab->buttons();
    window->resize(640, 420);
    window->show();
    window->tabs()->setCurrentWidget(tab);
  }
  void reopen()
  {
    // Deleting the window is what saves the buttons, so this pair acts as a restart of the
    // program.
    delete window;
    open();
  }

  KVNCBTab* button(const char* caption) const
  {
    // Searches nested buttons too and returns the first match, so captions in a test should be
    // unique. A miss records a failure but does not stop the test.
    for (KVNCBTab* b : list->allButtons())
      if (b->caption() == QLatin1String(caption)) return b;
    ADD_FAILURE() << "no button " << caption;
    return nullptr;
  }
  QStringList onButtons() const
  {
    // The result is in list order, not the order of switching on: Video clicked before Filters
    // still gives Filters, Video.
    QStringList out;
    for (KVNCBTab* b : list->allButtons())
      if (b->isOn()) out << b->caption();
    return out;
  }
  void type(const QString& text) { tab->searchBox()->setEditText(text); }
  void click(KVNCBTab* b, Qt::KeyboardModifiers mods = Qt::NoModifier, Qt::MouseButton which = Qt::LeftButton)
  {
    // visualItemRect is in viewport coordinates, so the item must be scrolled into view first or
    // the click would land outside the viewport. A child button also needs its parent expanded.
    list->scrollToItem(b);
    QTest::mouseClick(list->viewport(), which, mods, list->visualItemRect(b).center());
  }
  // Captions of the Project and Effects items whose search row is shown.
  QStringList shownRows() const
  {
    QStringList out;
    // Rows that do not match are hidden, not removed, so the hidden flag is what tells the search
    // result.
    QTreeWidget* r = tab->results();
    for (int i = 0; i < r->topLevelItemCount(); ++i)
      if (!r->topLevelItem(i)->isHidden()) out << r->topLevelItem(i)->text(0);
    return out;
  }

  Answers asker;
  KLCfgNode** savedSettings = nullptr;
  KLCfgNode** settings = nullptr;
  QString keywordFile;
  KLClipBoardWindow* window = nullptr;
  KLSearchBoard* tab = nullptr;
  KVNCBTabs* list = nullptr;
};

TEST_F(KeywordSearchTest, DefaultButtonsAreWrittenAtCloseAndReadBack)
{
  EXPECT_EQ(tab->searchBox()->objectName(), "comboKWline");
  const std::vector<std::pair<QString, QString>> defaults = {
      {"Media files", "media file"}, {"Filters", "effect filter"}, {"Transitions", "effect transition"},
      {"Sources", "effect source"},  {"Video", "video"},           {"Audio", "audio"}};
  auto captionsAndWords = [&] {
    std::vector<std::pair<QString, QString>> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      out.emplace_back(list->buttonAt(i)->caption(), list->buttonAt(i)->keywords);
    return out;
  };
  EXPECT_EQ(captionsAndWords(), defaults);
  EXPECT_TRUE(onButtons().isEmpty());

  // A long caption with child buttons, one of them holding a child of its own.
  const QString longCaption = QString(3000, QLatin1Char('c')) + QChar(0x00e9) + QChar(0x4e2d);
  // The caption has 3002 units, so its text chunk is 6012 bytes and its size no longer fits in one
  // byte. The two last characters lie outside ASCII, one of them outside Latin-1, which shows that
  // full UTF-16 units are stored.
  auto* parent = new KVNCBTab(list, longCaption, QStringLiteral("long words"));
  new KVNCBTab(parent, QStringLiteral("First child"), QStringLiteral("one"));
  auto* second = new KVNCBTab(parent, QStringLiteral("Second child"), QString());
  new KVNCBTab(second, QStringLiteral("Grandchild"), QStringLiteral("deep er"));
  new KVNCBTab(parent, QString(), QStringLiteral("third"));
  FILE* none = nullptr;
  // With a null file, save only adds up the sizes. It must run before reopen(), which deletes this
  // list.
  const int expected = list->save(none, nullptr);
  reopen();

  const QByteArray bytes = fileBytes(keywordFile);
  EXPECT_EQ(bytes.size(), expected) << "the size pass and the file agree";
  const std::vector<Chunk> chunks = chunksOf(bytes);
  // Six defaults and the long one. Nested buttons lie inside their parent's chunk and do not count
  // here.
  ASSERT_EQ(chunks.size(), 7u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(chunks[i].caption, defaults[i].first);
    EXPECT_EQ(chunks[i].keywords, defaults[i].second);
    // 6 bytes of header plus 8 for each text's id, size and zero unit make 22, and each character
    // adds 2. "Video" with "video" gives 22 + 10 + 10 = 42.
    EXPECT_EQ(chunks[i].size, uint32_t(22 + 2 * defaults[i].first.size() + 2 * defaults[i].second.size()));
  }
  EXPECT_EQ(chunks[6].caption, longCaption);
  ASSERT_EQ(chunks[6].children.size(), 3u);
  ASSERT_EQ(chunks[6].children[1].children.size(), 1u);
  EXPECT_EQ(chunks[6].children[1].children[0].keywords, "deep er");

  // Read back by the reopened tab, children in order.
  auto withDefaults = defaults;
  withDefaults.emplace_back(longCaption, QStringLiteral("long words"));
  EXPECT_EQ(captionsAndWords(), withDefaults);
  KVNCBTab* back = list->buttonAt(6);
  ASSERT_EQ(back->childCount(), 3);
  EXPECT_EQ(back->child(0)->text(0), "First child");
  EXPECT_EQ(back->child(2)->text(0), "");
  EXPECT_EQ(static_cast<KVNCBTab*>(back->child(2))->keywords, "third");
  ASSERT_EQ(back->child(1)->childCount(), 1);
  EXPECT_EQ(static_cast<KVNCBTab*>(back->child(1)->child(0))->keywords, "deep er");
  const std::vector<std::string> log = e2e::logLines();
  // The log counts top-level buttons only: six defaults and the long one, without its three
  // children and the grandchild.
  EXPECT_NE(std::find(log.begin(), log.end(), "7 buttons loaded."), log.end());

  // A list the user emptied stays empty after a restart; the button under
  // the mouse goes with it.
  list->ontheItem(list->buttonAt(1));
  list->clear();
  EXPECT_EQ(list->hoveredButton(), nullptr);
  reopen();
  EXPECT_EQ(list->topLevelItemCount(), 0);
  // The file must exist even with no buttons in it. Without one, the next start would bring back
  // the six defaults.
  EXPECT_TRUE(QFile::exists(keywordFile));
}

// A button goes on when each word of its keywords, taken as a pattern, is found in the typed text.
// Case, word order and extra spaces do not matter, and no keywords means always satisfied.
TEST_F(KeywordSearchTest, TypedTextSwitchesTheButtonsItSatisfies)
{
  new KVNCBTab(list, QStringLiteral("Everything"), QString());
  new KVNCBTab(list, QStringLiteral("Clips"), QStringLiteral("^cl.p$"));
  // The on lists follow list order. "effect" alone switches on none of the three effect buttons,
  // since each needs its second word as well, while "clips" fails Clips because of the closing
  // anchor.
  const struct {
    const char* text;
    QStringList on;
  } cases[] = {
      {"VIDEO", {"Video", "Everything"}},
      {"effect", {"Everything"}},
      {"effect filter", {"Filters", "Everything"}},
      {"FILTER   Effect", {"Filters", "Everything"}},
      {"a video and audio effect transition", {"Transitions", "Video", "Audio", "Everything"}},
      // Words are patterns: anchors hold for the whole text.
      {"clip", {"Everything", "Clips"}},
      {"clips", {"Everything"}},
      {"", {"Everything"}},
  };
  for (const auto& c : cases) {
    type(QString::fromUtf8(c.text));
    EXPECT_EQ(onButtons(), c.on) << c.text;
    EXPECT_EQ(tab->searchText(), QString::fromUtf8(c.text));
    EXPECT_EQ(tab->searchBox()->currentText(), QString::fromUtf8(c.text)) << "typing composes no text";
  }

  // A word that is no valid pattern matches nothing and stops nothing.
  new KVNCBTab(list, QStringLiteral("Broken"), QStringLiteral("[video"));
  type(QStringLiteral("[video"));
  // Broken stays off even though the text equals its keywords letter for letter. Video goes on
  // because its own word is found inside "[video". The rows are tested the other way round, with
  // the typed words as patterns, so the same broken word leaves none shown.
  EXPECT_EQ(onButtons(), (QStringList{"Video", "Everything"}));
  EXPECT_TRUE(shownRows().isEmpty());
}

TEST_F(KeywordSearchTest, ClickedButtonsComposeTheSearchText)
{
  // Clicking works in the opposite direction to typing: the on buttons determine the text.
  click(button("Video"));
  EXPECT_EQ(onButtons(), QStringList{"Video"});
  EXPECT_EQ(tab->searchBox()->currentText().trimmed(), "video");

  // Ctrl adds to the text; the others stay on.
  click(button("Filters"), Qt::ControlModifier);
  EXPECT_EQ(onButtons(), (QStringList{"Filters", "Video"}));
  const QString composed = tab->searchBox()->currentText();
  EXPECT_TRUE(composed.contains("video")) << composed.toStdString();
  EXPECT_TRUE(composed.contains("effect filter")) << composed.toStdString();
  EXPECT_EQ(tab->searchText(), composed);

  // Words the text holds already are not repeated.
  click(button("Transitions"), Qt::ShiftModifier);
  // Filters already brought "effect", so Transitions adds just "transition". Shift extends the
  // selection as Ctrl does.
  EXPECT_EQ(tab->searchText().count("effect"), 1) << tab->searchText().toStdString();

  // Off rebuilds the text from the buttons still on.
  click(button("Filters"), Qt::ControlModifier);
  // Transitions still needs "effect", a word it shared with Filters. Cutting Filters' words out of
  // the text would lose it, which is why the text is rebuilt from the remaining buttons.
  EXPECT_EQ(onButtons(), (QStringList{"Transitions", "Video"}));
  EXPECT_FALSE(tab->searchText().contains("filter"));
  EXPECT_TRUE(tab->searchText().contains("transition"));

  // A plain click replaces the text.
  click(button("Audio"));
  EXPECT_EQ(onButtons(), QStringList{"Audio"});
  EXPECT_EQ(tab->searchText().trimmed(), "audio");

  // A right press toggles nothing.
  click(button("Video"), Qt::NoModifier, Qt::RightButton);
  EXPECT_EQ(onButtons(), QStringList{"Audio"});

  // Child buttons show while their button is on.
  auto* parent = new KVNCBTab(list, QStringLiteral("Parent"), QStringLiteral("video"));
  auto* child = new KVNCBTab(parent, QStringLiteral("Child"), QStringLiteral("audio"));
  click(parent);
  EXPECT_TRUE(parent->isExpanded());
  click(child, Qt::ControlModifier);
  // Video and Audio stay off although the composed text holds their words. Only typing matches
  // buttons against the text; a click changes just the buttons it concerns.
  EXPECT_EQ(onButtons(), (QStringList{"Parent", "Child"}));
  type(QString());
  // The empty text does not satisfy "video", so Parent goes off and folds its children away.
  EXPECT_FALSE(parent->isExpanded());
}

TEST_F(KeywordSearchTest, ResultListFollowsTheSearch)
{
  window->addMediaToFolder(QStringLiteral("Shots"), QStringLiteral("/media/holiday beach.png"));
  window->addMediaToFolder(QStringLiteral("Shots"), QStringLiteral("/media/mountain.png"));
  // The lambda runs at once and keeps the rows for "effect" as a baseline. The last check of this
  // test compares the unfiltered list with it.
  const QStringList effects = [&] {
    type(QStringLiteral("effect"));
    return shownRows();
  }();
  EXPECT_GT(effects.size(), 2);
  EXPECT_FALSE(effects.contains("holiday beach.png"));

  // Each typed word is a pattern that must be found in the item. "media file" finds both pictures
  // though neither name holds those words, so more than the caption is searched. "^/" finds
  // nothing even though both paths begin with a slash.
  const struct {
    const char* text;
    QStringList shown;
  } cases[] = {
      {"HOLIDAY", {"holiday beach.png"}},
      {"media file", {"holiday beach.png", "mountain.png"}},
      {"media file ^/", {}},
      {"(beach|mountain) png", {"holiday beach.png", "mountain.png"}},
      {"nothing-has-this", {}},
      {"[video", {}},
  };
  for (const auto& c : cases) {
    type(QString::fromUtf8(c.text));
    QStringList shown = shownRows();
    // Sorted because only the set of rows matters here, not their order in the tree.
    shown.sort();
    EXPECT_EQ(shown, c.shown) << c.text;
  }

  // Buttons filter the list as well.
  click(button("Media files"));
  QStringList shown = shownRows();
  shown.sort();
  EXPECT_EQ(shown, (QStringList{"holiday beach.png", "mountain.png"}));
  // A plain click on the only button that is on switches it off and leaves the search empty.
  click(button("Media files"));
  EXPECT_GT(shownRows().size(), effects.size()) << "no word: every item";
}

TEST_F(KeywordSearchTest, MenusMakeEditAndDeleteButtons)
{
  // New with a search text: the button takes the text as its keywords.
  type(QStringLiteral("holiday  beach"));
  QString title, shown;
  // Armed before the menu action, which blocks in the chooser until this answer arrives.
  answerChooser("Beach", &title, &shown);
  // The bottom right corner lies clear of the buttons, so the menu for empty space opens and not
  // the one for a button.
  list->popupMenu(list->viewport()->rect().bottomRight() - QPoint(2, 2));
  ASSERT_TRUE(list->spaceMenu()->isVisible());
  list->spaceMenu()->actions().at(0)->trigger();
  list->spaceMenu()->hide();
  EXPECT_EQ(list->spaceMenu()->actions().at(0)->text(), "&New Keyword button...");
  EXPECT_EQ(title, "Name new Keyword button");
  EXPECT_EQ(shown, "");
  EXPECT_TRUE(asker.texts.isEmpty()) << "a search text asks nothing";
  KVNCBTab* beach = button("Beach");
  ASSERT_NE(beach, nullptr);
  // The text is taken over exactly as typed, double space included.
  EXPECT_EQ(beach->keywords, "holiday  beach");
  EXPECT_EQ(onButtons(), QStringList{"Beach"});

  // Edit: the chooser shows the keywords and the text follows the edit. A
  // right click on the button opens its menu and toggles nothing.
  click(beach, Qt::NoModifier, Qt::RightButton);
  const QPoint at = list->visualItemRect(beach).center();
  QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
  QApplication::sendEvent(list->viewport(), &menuEvent);
  EXPECT_TRUE(list->buttonMenu()->isVisible());
  list->buttonMenu()->hide();
  // The button menu acts on the hovered button, so opening the menu must have made Beach the
  // hovered one before Edit is triggered below.
  EXPECT_EQ(list->hoveredButton(), beach);
  EXPECT_TRUE(beach->isOn());
  ASSERT_EQ(list->buttonMenu()->actions().size(), 4);
  EXPECT_EQ(list->buttonMenu()->actions().at(0)->text(), "Edit &Keywords...");
  answerChooser("sea sand", &title, &shown);
  list->buttonMenu()->actions().at(0)->trigger();
  EXPECT_EQ(title, "Edit keywords for button 'Beach'");
  EXPECT_EQ(shown, "holiday  beach");
  EXPECT_EQ(beach->keywords, "sea sand");
  EXPECT_EQ(tab->searchBox()->currentText().trimmed(), "sea sand");
  // Cancel keeps the keywords.
  answerChooser(nullptr, &title);
  list->buttonMenu()->actions().at(0)->trigger();
  EXPECT_EQ(beach->keywords, "sea sand");

  // Delete: the button goes, and its words with it.
  click(button("Audio"), Qt::ControlModifier);
  // Makes Beach the target again, since the menu actions work on the hovered button and Audio was
  // clicked in between.
  list->ontheItem(beach);
  EXPECT_EQ(list->buttonMenu()->actions().at(1)->text(), "&Delete");
  list->buttonMenu()->actions().at(1)->trigger();
  // The hovered pointer has to be dropped along with the button. From here on beach points at a
  // deleted item and must not be used.
  EXPECT_EQ(list->hoveredButton(), nullptr);
  EXPECT_EQ(list->findItems("Beach", Qt::MatchExactly | Qt::MatchRecursive).size(), 0);
  EXPECT_EQ(list->topLevelItemCount(), 6);
  EXPECT_EQ(tab->searchText().trimmed(), "audio");

  // An empty search asks first: Cancel stops, "Create &anyway" makes a button
  // without keywords, which every text switches on.
  type(QString());
  // The number is the index of the button pressed: 0 creates, 1 cancels. No chooser answer is
  // armed, since a cancelled question must end before any name is asked.
  asker.answers = {1};
  list->menuActivated(KVNCBTabs::MenuNew);
  ASSERT_EQ(asker.texts.size(), 1);
  EXPECT_EQ(asker.captions[0], "Tavrin");
  EXPECT_EQ(asker.texts[0], "Search string is empty.\nAre you sure you want to create search button\nwhich "
                            "corresponds to the empty search request ?");
  EXPECT_EQ(asker.buttons[0], (QStringList{"Create &anyway", "&Cancel"}));
  EXPECT_EQ(asker.defaults[0], 1);
  EXPECT_EQ(list->topLevelItemCount(), 6);

  // Two answers are needed this time, one for the question and one for the chooser that follows
  // it.
  asker.answers = {0};
  answerChooser("All", &title);
  list->menuActivated(KVNCBTabs::MenuNew);
  KVNCBTab* all = button("All");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->keywords, "");
  EXPECT_TRUE(all->isOn());
  type(QStringLiteral("zebra"));
  EXPECT_EQ(onButtons(), QStringList{"All"});

  // A chooser cancelled makes nothing.
  answerChooser(nullptr, &title);
  list->menuActivated(KVNCBTabs::MenuNew);
  // Six defaults and All. The search text is still "zebra", so this attempt went straight to the
  // chooser without a question.
  EXPECT_EQ(list->topLevelItemCount(), 7);
}

// Cuts one good file at chosen offsets and loads each piece. Reading keeps what was complete
// before the cut, at both levels, and the returned count covers only top-level buttons that were
// read whole.
TEST_F(KeywordSearchTest, DamagedFilesKeepTheCompleteButtons)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Four buttons, the third with two children.
  std::vector<KLKeywordButton> four(4);
  for (int i = 0; i < 4; ++i) four[i] = {QStringLiteral("B%1").arg(i), QStringLiteral("w%1").arg(i), {}};
  four[2].children = {{"C0", "x", {}}, {"C1", "y", {}}};
  const QString whole = dir.filePath("whole.kvkw");
  ASSERT_GT(KLKeywordFileSave(QFile::encodeName(whole).constData(), four), 0);
  const QByteArray bytes = fileBytes(whole);
  // With a null file the writer returns the size alone. A button such as B0 with w0 takes 22 + 4 +
  // 4 = 30 bytes, so the third starts at offset 60.
  const qsizetype third = KLKeywordButtonWrite(nullptr, four[0]) + KLKeywordButtonWrite(nullptr, four[1]);
  // 60, plus 30 for the third button's own header and texts, plus 28 for C0 with x, gives 118 as
  // the start of C1.
  const qsizetype child1 = third + 30 + KLKeywordButtonWrite(nullptr, four[2].children[0]);

  // In "inside the second child" the cut falls at 126. B2 has both its texts and C0 by then, so it
  // is shown with that one child, yet the count stays at 2 because its chunk is not whole.
  const struct {
    const char* what;
    qsizetype cut;
    int complete;
    QStringList captions;  // top level, then the third's children
  } cases[] = {
      {"whole", bytes.size(), 4, {"B0", "B1", "B2", "B3", "C0", "C1"}},
      {"inside a header", third + 3, 2, {"B0", "B1"}},
      {"inside the caption", third + 10, 2, {"B0", "B1"}},
      {"inside the second child", child1 + 8, 2, {"B0", "B1", "B2", "C0"}},
      {"empty", 0, 0, {}},
  };
  for (const auto& c : cases) {
    const QString path = dir.filePath(QStringLiteral("cut%1.kvkw").arg(c.cut));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes.left(c.cut));
    f.close();
    // A list of its own, without a window, so the file under test is loaded only by the explicit
    // call.
    KVNCBTabs fresh;
    EXPECT_EQ(fresh.loadFrom(QFile::encodeName(path).constData()), c.complete) << c.what;
    QStringList captions;
    for (int i = 0; i < fresh.topLevelItemCount(); ++i) captions << fresh.buttonAt(i)->caption();
    // Just two of the cases get as far as a third button, so its children are read only if it is
    // there.
    if (fresh.topLevelItemCount() > 2)
      for (int i = 0; i < fresh.buttonAt(2)->childCount(); ++i) captions << fresh.buttonAt(2)->child(i)->text(0);
    EXPECT_EQ(captions, c.captions) << c.what;
  }
  const std::vector<std::string> log = e2e::logLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "2 buttons loaded."), log.end());

  // A save that cannot write keeps the buttons and says so.
  const QByteArray nowhere = QFile::encodeName(dir.filePath("missing/folder/tavapp.kvkw"));
  // The folder does not exist, so the file cannot be opened for writing. 0 is the failure result,
  // in contrast to the positive size of a good save.
  EXPECT_EQ(list->saveTo(nowhere.constData()), 0);
  const std::vector<std::string> after = e2e::logLines();
  ASSERT_FALSE(after.empty());
  EXPECT_NE(after.back().find("Failed."), std::string::npos) << after.back();
  EXPECT_EQ(list->topLevelItemCount(), 6);
}

TEST_F(KeywordSearchTest, AFileThatDidNotReadWholeIsKeptUntilTheButtonsChange)
{
  std::vector<KLKeywordButton> four(4);
  for (int i = 0; i < 4; ++i) four[i] = {QStringLiteral("B%1").arg(i), QStringLiteral("w%1").arg(i), {}};
  ASSERT_GT(KLKeywordFileSave(QFile::encodeName(keywordFile).constData(), four), 0);
  // One flipped byte: the second button's chunk id is no longer one.
  QByteArray damaged = fileBytes(keywordFile);
  // The first button takes 30 bytes, so this is offset 30, the low byte of the second id. 0x05
  // becomes 0x04 and the id reads 0xCB04. Reading stops there, so B2 and B3 are not loaded
  // although their bytes are intact.
  damaged[qsizetype(KLKeywordButtonWrite(nullptr, four[0]))] ^= 0x01;

  // kept says whether closing the window must leave the damaged file byte for byte as it was.
  // Switching a button on does not count as a change to the buttons; adding or deleting one does.
  const struct {
    const char* what;
    std::function<void()> act;
    bool kept;
  } cases[] = {
      {"left alone", [] {}, true},
      {"a button switched on", [&] { click(button("B0")); }, true},
      {"a button deleted",
       [&] {
         list->ontheItem(button("B0"));
         list->menuActivated(KVNCBTabs::MenuDelete);
       },
       false},
      {"a button added",
       [&] {
         type(QStringLiteral("sea"));
         QString title;
         answerChooser("Sea", &title);
         list->menuActivated(KVNCBTabs::MenuNew);
       },
       false},
  };
  for (const auto& c : cases) {
    // Closing a window can write the keyword file, so the old one has to go before the damaged
    // bytes are put in place.
    delete window;
    QFile f(keywordFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(damaged);
    f.close();
    open();
    ASSERT_EQ(list->topLevelItemCount(), 1) << c.what;
    c.act();
    // The file is written, or left alone, while the window closes, so the checks below can only
    // come after this.
    delete window;
    window = nullptr;
    if (c.kept) {
      EXPECT_EQ(fileBytes(keywordFile), damaged) << c.what;
      const std::vector<std::string> log = e2e::logLines();
      EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.find("could not be read whole and is kept as it is") != std::string::npos;
      })) << c.what;
    } else {
      // What the user made of the buttons is what the file holds now.
      EXPECT_NE(fileBytes(keywordFile), damaged) << c.what;
      KVNCBTabs back;
      back.loadFrom(QFile::encodeName(keywordFile).constData());
      QStringList captions;
      for (int i = 0; i < back.topLevelItemCount(); ++i) captions << back.buttonAt(i)->caption();
      // B0 was the only button read. Deleting it leaves an empty list, and adding Sea gives two.
      // B1 to B3 are gone once a changed list is saved.
      EXPECT_EQ(captions, c.what == std::string("a button deleted") ? QStringList() : QStringList({"B0", "Sea"}))
          << c.what;
    }
    // Gives the next turn a live window to delete, and leaves one for TearDown after the last
    // turn.
    open();
  }
}

TEST_F(KeywordSearchTest, TabScreenshot)
{
  new KVNCBTab(list, QStringLiteral("Holidays"), QStringLiteral("holiday"));
  click(button("Video"));
  click(button("Filters"), Qt::ControlModifier);
  // Puts one button in the hovered state, so the picture shows on, off and hovered buttons
  // together.
  list->ontheItem(button("Audio"));
  QCoreApplication::processEvents();
  const QImage shot = tab->grab().toImage();
  QTemporaryDir dir;
  // Keeps the folder after the test so that the picture can be opened at the printed path.
  dir.setAutoRemove(false);
  const QString png = dir.filePath("keyword_search.png");
  ASSERT_TRUE(shot.save(png));
  std::printf("screenshot: %s\n", png.toUtf8().constData());

  // An on button is light yellow, an off one grey.
  const QRect on = list->visualItemRect(button("Video")).translated(list->viewport()->mapTo(tab, QPoint()));
  // Item rectangles are relative to the viewport while the picture is of the whole tab, so they
  // are shifted by the viewport's position inside the tab.
  const QRect off = list->visualItemRect(button("Sources")).translated(list->viewport()->mapTo(tab, QPoint()));
  // Sampled 5 pixels in from the left edge at half height. Widget coordinates equal image pixels
  // only at a device pixel ratio of 1.
  EXPECT_EQ(shot.pixelColor(on.left() + 5, on.center().y()), QColor(255, 250, 200));
  EXPECT_EQ(shot.pixelColor(off.left() + 5, off.center().y()), QColor(200, 200, 200));
}

} // namespace
