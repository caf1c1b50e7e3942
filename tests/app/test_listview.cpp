// The variable list driven through real mouse clicks and key presses.
#include "TListView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// A snapshot taken inside the OnSelectItem handler, so the tests can check what the list reported
// at the moment of the notification.
struct Note {
    int row;
    bool selected;
    QString caption;   // read inside the notification
    QString recordIdx; // sub-item 3, read inside the notification
    int count;         // Count() inside the notification
};

// Two uppercase hex digits behind a lowercase prefix: 10 gives "0a", then "0X0A", and the replace
// turns this into "0x0A".
QString hex2(int v)
{
    return QStringLiteral("0x%1").arg(v, 2, 16, QLatin1Char('0')).toUpper().replace("0X", "0x");
}

class ListViewTest : public ::testing::Test {
public:
    void SetUp() override
    {
        window.setFont(QFont("Liberation Sans"));
        QFont f("Liberation Sans");
        f.setPixelSize(11);
        // The final font is Liberation Sans at 11 pixels, in which the row heights and fitted
        // column widths below are measured.
        window.setFont(f);
        list = new TListView(&window);
        list->setGeometry(16, 8, 329, 241);
        // A second control that can take the focus away from the list.
        other = new QLineEdit(&window);
        other->setGeometry(16, 260, 100, 21);
        window.resize(400, 300);
        list->AddColumn("Block", 100);
        list->AddColumn("Unit", 100);
        list->AddColumn("Size", 100);
        // The two columns added with `true` are held at one pixel wide, as
        // FixedColumnsSnapBackWhenResized shows.
        list->AddColumn("Size Decimal", 1, true);
        list->AddColumn("Record Offset", 1, true);
        // Each notification is recorded with the texts and count read inside the handler; the
        // sender must be the list itself.
        QObject::connect(list, &TListView::OnSelectItem, list, [this](QObject* sender, int row, bool on) {
            EXPECT_EQ(sender, list);
            notes.push_back({row, on, list->Caption(row), list->SubItem(row, 3), list->Count()});
        });
        window.show();
        // Clicks, key presses and focus changes need a window that is shown and active.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        list->setFocus();
    }

    // Appends rows the way a load does: 0x00.., unit 0x0100 + i, record i.
    void fill(int n)
    {
        // Row i gets caption hex2(i), unit 0x0100 + i and record i in sub-item 3; for example, row
        // 5 is ("0x05", "0x0105", ..., "5").
        for (int i = 0; i < n; ++i)
            addRow(hex2(i), QStringLiteral("0x%1").arg(0x100 + i, 4, 16, QLatin1Char('0')).toUpper().replace("0X", "0x"), i);
        // Rows reach the view's model only through the event loop, so this runs before anything
        // reads row rectangles or model data.
        QCoreApplication::processEvents();
    }
    // An `at` of -1 appends; sub-items 0 to 3 become unit, size "0x10", decimal size "16" and the
    // record number.
    void addRow(const QString& block, const QString& unit, int record, int at = -1)
    {
        // Insert returns the index the row actually got, which is used for the writes that follow.
        const int r = list->Insert(at);
        list->SetCaption(r, block);
        list->AppendSubItem(r, unit);
        list->AppendSubItem(r, "0x10");
        list->AppendSubItem(r, "16");
        list->AppendSubItem(r, QString::number(record));
    }
    QPoint rowCentre(int row) const
    {
        // The centre of the row's first cell, in viewport coordinates.
        return list->visualRect(list->model()->index(row, 0)).center();
    }
    void clickRow(int row)
    {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowCentre(row));
    }
    // Drops the texts, leaving only (row, selected) pairs for comparison.
    std::vector<std::pair<int, bool>> changes() const
    {
        std::vector<std::pair<int, bool>> v;
        for (const Note& n : notes)
            v.emplace_back(n.row, n.selected);
        return v;
    }
    std::vector<QString> captions() const
    {
        std::vector<QString> v;
        for (int r = 0; r < list->Count(); ++r)
            v.push_back(list->Caption(r));
        return v;
    }

    // Owns the list and the line edit as children, so both are deleted with the fixture.
    QWidget window;
    TListView* list = nullptr;
    QLineEdit* other = nullptr;
    std::vector<Note> notes;
};

using Changes = std::vector<std::pair<int, bool>>;

// Moving the selection reports the loss first, whichever way it moves.
TEST_F(ListViewTest, MovingTheSelectionReportsLossBeforeGain)
{
    struct Case {
        const char* name;
        std::function<void(ListViewTest&)> first;
        // Each case first selects a row, then moves the selection to another row.
        std::function<void(ListViewTest&)> move;
        int from, to;
    };
    const std::vector<Case> cases = {
        {"click", [](ListViewTest& t) { t.clickRow(1); }, [](ListViewTest& t) { t.clickRow(3); }, 1, 3},
        {"arrow down", [](ListViewTest& t) { t.clickRow(1); },
         [](ListViewTest& t) { QTest::keyClick(t.list, Qt::Key_Down); }, 1, 2},
        {"arrow up", [](ListViewTest& t) { t.clickRow(3); },
         [](ListViewTest& t) { QTest::keyClick(t.list, Qt::Key_Up); }, 3, 2},
        {"SetSelected", [](ListViewTest& t) { t.list->SetSelected(1, true); },
         [](ListViewTest& t) { t.list->SetSelected(4, true); }, 1, 4},
    };
    fill(6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->setFocus();
        c.first(*this);
        ASSERT_EQ(list->Selected(), c.from);
        // Only the notifications made by the move are checked.
        notes.clear();
        c.move(*this);
        // The loss is always reported before the gain, even when the new row comes before the old
        // one.
        EXPECT_EQ(changes(), (Changes{{c.from, false}, {c.to, true}}));
        EXPECT_EQ(list->Selected(), c.to);
        EXPECT_EQ(list->SelCount(), 1);
        // the texts of both rows are readable in the handler
        ASSERT_EQ(notes.size(), 2u);
        // fill wrote record i into row i, so sub-item 3 read in the handler must equal the row
        // number.
        EXPECT_EQ(notes[0].recordIdx, QString::number(c.from));
        EXPECT_EQ(notes[1].recordIdx, QString::number(c.to));
    }
}

TEST_F(ListViewTest, ClickingTheSelectedRowAgainReportsNothing)
{
    fill(3);
    clickRow(2);
    notes.clear();
    // A second click on the row already selected must not report anything.
    clickRow(2);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(list->Selected(), 2);
}

TEST_F(ListViewTest, ClickingBelowTheRowsOnlyDeselects)
{
    fill(3);
    clickRow(1);
    notes.clear();
    // A point 30 pixels below the last row, checked next to lie inside the viewport.
    const QPoint below(50, list->visualRect(list->model()->index(2, 0)).bottom() + 30);
    ASSERT_LT(below.y(), list->viewport()->height());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, below);
    // Only the loss is reported, since no row is under the point.
    EXPECT_EQ(changes(), (Changes{{1, false}}));
    EXPECT_EQ(list->Selected(), -1);
    EXPECT_EQ(list->SelCount(), 0);
    // a second click there has nothing left to deselect
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, below);
    EXPECT_EQ(notes.size(), 1u);
}

TEST_F(ListViewTest, SetSelectedLeavesTheFocusWhereItIs)
{
    fill(4);
    other->setFocus();
    ASSERT_TRUE(other->hasFocus());
    // Selecting in code must not take the focus from the line edit.
    list->SetSelected(2, true);
    EXPECT_TRUE(other->hasFocus());
    EXPECT_EQ(list->Selected(), 2);
    list->SetSelected(2, false);
    EXPECT_EQ(changes(), (Changes{{2, true}, {2, false}}));
    EXPECT_EQ(list->Selected(), -1);
    // deselecting a row that is not selected changes nothing
    list->SetSelected(1, false);
    // Row 99 does not exist, so nothing is selected and nothing is reported.
    list->SetSelected(99, true);
    EXPECT_EQ(notes.size(), 2u);
}

TEST_F(ListViewTest, ClearReportsTheLossWhileTheRowCanBeReadAndDeletesLastFirst)
{
    struct Case {
        int rows, selected;
    };
    // A middle row, the last row, the first row and a one-row list.
    for (const Case c : {Case{10, 4}, Case{10, 9}, Case{10, 0}, Case{1, 0}}) {
        SCOPED_TRACE(c.selected);
        // Empties the rows left over from the previous case.
        list->Clear();
        fill(c.rows);
        clickRow(c.selected);
        notes.clear();
        list->Clear();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].row, c.selected);
        EXPECT_FALSE(notes[0].selected);
        EXPECT_EQ(notes[0].caption, hex2(c.selected));
        EXPECT_EQ(notes[0].recordIdx, QString::number(c.selected));
        // the rows after it are gone already, the rows before it not yet
        EXPECT_EQ(notes[0].count, c.selected + 1);
        EXPECT_EQ(list->Count(), 0);
        EXPECT_EQ(list->Selected(), -1);
    }
    notes.clear();
    fill(3);
    // Clearing with no selection reports nothing, and clearing an empty list is allowed.
    list->Clear();
    EXPECT_TRUE(notes.empty());
    list->Clear();
    EXPECT_EQ(list->Count(), 0);
}

TEST_F(ListViewTest, InsertPutsTheRowAtItsIndex)
{
    struct Case {
        int at;
        int expectIndex;
        std::vector<QString> order;
    };
    const std::vector<Case> cases = {
        {0, 0, {"N", "A", "B", "C"}},
        {1, 1, {"A", "N", "B", "C"}},
        {2, 2, {"A", "B", "N", "C"}},
        {3, 3, {"A", "B", "C", "N"}},
        {-1, 3, {"A", "B", "C", "N"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        list->Clear();
        for (const char* s : {"A", "B", "C"})
            addRow(s, "0x0000", 0);
        // no event loop in between: the rows not yet shown must stay in order
        const int r = list->Insert(c.at);
        EXPECT_EQ(r, c.expectIndex);
        list->SetCaption(r, "N");
        EXPECT_EQ(captions(), c.order);
        // After the event loop has run, the model must show the same order as the list's own
        // texts.
        QCoreApplication::processEvents();
        ASSERT_EQ(list->model()->rowCount(), 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(list->model()->index(i, 0).data().toString(), c.order[size_t(i)]);
    }
}

TEST_F(ListViewTest, SelectionFollowsItsRowWhenRowsAreInsertedBeforeIt)
{
    fill(5);
    clickRow(2);
    notes.clear();
    // Inserted at 0, before the selected row, which moves it from 2 to 3; the inserts at 4 and at
    // the end come after it and leave it at 3.
    addRow("0x77", "0x7777", 77, 0);
    addRow("0x78", "0x7878", 78, 4);
    addRow("0x79", "0x7979", 79, -1);
    QCoreApplication::processEvents();
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(list->Selected(), 3);
    EXPECT_EQ(list->Caption(3), hex2(2));
    // the next arrow press moves on from that row
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(changes(), (Changes{{3, false}, {4, true}}));
    EXPECT_EQ(list->Caption(4), "0x78");
}

TEST_F(ListViewTest, ReadingOutsideTheRowsGivesEmptyText)
{
    fill(2);
    struct Case {
        int row, sub;
    };
    // A row before the first, rows past the last, a sub-item past the fourth, and a negative
    // sub-item.
    for (const Case c : {Case{-1, 0}, Case{2, 0}, Case{1000, 0}, Case{0, 4}, Case{0, -1}, Case{0, 100}}) {
        SCOPED_TRACE(testing::Message() << c.row << "," << c.sub);
        EXPECT_TRUE(list->SubItem(c.row, c.sub).isEmpty());
    }
    for (int row : {-1, 2, 1000})
        EXPECT_TRUE(list->Caption(row).isEmpty());
    // A missing row has no sub-items; a filled row has four.
    EXPECT_EQ(list->SubItemCount(7), 0);
    EXPECT_EQ(list->SubItemCount(0), 4);
    EXPECT_EQ(list->Caption(1), "0x01");
    EXPECT_EQ(list->SubItem(1, 3), "1");
}

TEST_F(ListViewTest, WritingOutsideTheRowsThrows)
{
    fill(2);
    // With two rows, row 2 is past the end; row 0 has sub-items 0 to 3, so index 4 is out of
    // range.
    EXPECT_THROW(list->SetCaption(2, "x"), std::out_of_range);
    EXPECT_THROW(list->SetSubItem(0, 4, "x"), std::out_of_range);
    EXPECT_THROW(list->SetSubItem(-1, 0, "x"), std::out_of_range);
    EXPECT_THROW(list->AppendSubItem(5, "x"), std::out_of_range);
    // The failed writes left row 0's sub-items as they were.
    EXPECT_EQ(list->SubItemCount(0), 4);
}

TEST_F(ListViewTest, ChangedTextsReachTheView)
{
    fill(3);
    list->SetSubItem(1, 1, "0x2000");
    list->SetSubItem(1, 2, "8192");
    EXPECT_EQ(list->SubItem(1, 1), "0x2000");
    EXPECT_EQ(list->SubItem(1, 2), "8192");
    EXPECT_EQ(list->SubItem(1, 0), "0x0101");
    EXPECT_EQ(list->SubItem(1, 3), "1");
    // Sub-item k is shown in model column k + 1, since the caption takes column 0.
    EXPECT_EQ(list->model()->index(1, 2).data().toString(), "0x2000");
    EXPECT_EQ(list->model()->index(1, 3).data().toString(), "8192");
    // texts beyond Latin-1 come back unchanged
    const QString wide = QString::fromUtf8("Ω\u20ac") + QChar(0xD800);
    list->SetCaption(2, wide);
    EXPECT_EQ(list->Caption(2), wide);
}

TEST_F(ListViewTest, DuplicateIndexFollowsTheTexts)
{
    // The steps run in order on the same rows, and each one checks the index after its own change.
    fill(3); // (0x00,0x0100) (0x01,0x0101) (0x02,0x0102)
    struct Step {
        const char* name;
        std::function<void(TListView&)> act;
        std::vector<std::pair<std::pair<QString, QString>, bool>> expect;
    };
    const std::vector<Step> steps = {
        {"loaded", [](TListView&) {},
         {{{"0x01", "0x0101"}, true}, {{"0x01", "0x0100"}, false}, {{"0x0101", "0x01"}, false},
          {{"0x01", "0x0101 "}, false}, {{"0X01", "0x0101"}, false}, {{"0x01", "0x0101"}, true}}},
        {"unit replaced", [](TListView& l) { l.SetSubItem(1, 0, "0xABCD"); },
         {{{"0x01", "0x0101"}, false}, {{"0x01", "0xABCD"}, true}, {{"0x01", "0xabcd"}, false}}},
        {"size replaced", [](TListView& l) { l.SetSubItem(1, 1, "0x0101"); },
         {{{"0x01", "0xABCD"}, true}, {{"0x01", "0x0101"}, false}}},
        {"caption replaced", [](TListView& l) { l.SetCaption(0, "0xFF"); },
         {{{"0x00", "0x0100"}, false}, {{"0xFF", "0x0100"}, true}}},
        {"row inserted", [](TListView& l) {
             const int r = l.Insert(1);
             l.SetCaption(r, QString::fromUtf8("Ω"));
             l.AppendSubItem(r, "u");
         },
         {{{QString::fromUtf8("Ω"), "u"}, true}, {{"0x02", "0x0102"}, true}, {{"0xFF", "0x0100"}, true}}},
        {"cleared", [](TListView& l) { l.Clear(); },
         {{{"0x02", "0x0102"}, false}, {{"0xFF", "0x0100"}, false}, {{"", ""}, false}}},
        {"empty row", [](TListView& l) { l.Insert(-1); }, {{{"", ""}, true}, {{"0x02", "0x0102"}, false}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.act(*list);
        for (const auto& [pair, present] : s.expect)
            EXPECT_EQ(list->ContainsCaptionAndSubItem0(pair.first, pair.second), present)
                << pair.first.toStdString() << " / " << pair.second.toStdString();
    }
}

// The index against a walk over the rows, through many random edits: growth,
// removal from the middle of probe chains, and rows inserted anywhere.
TEST_F(ListViewTest, DuplicateIndexAgreesWithAWalkOverTheRows)
{
    // A fixed seed makes the sequence repeat, so the step number in a failure message finds the
    // same step again.
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    // One hex digit from 0 to b, giving 144 possible pairs and many repeats among the rows.
    auto text = [&] { return QString::number(pick(12), 16); };
    // The reference answer, found by checking every row in turn.
    auto walk = [&](const QString& a, const QString& b) {
        for (int r = 0; r < list->Count(); ++r)
            if (list->Caption(r) == a && list->SubItem(r, 0) == b)
                return true;
        return false;
    };
    int cleared = 0;
    for (int step = 0; step < 30000; ++step) {
        const int n = list->Count();
        // keep the index small and nearly half full, so its probe runs are
        // long and often wrap around its end
        if (n > 24 + pick(8)) {
            list->Clear();
            ++cleared;
            continue;
        }
        // An empty list always takes an insert; otherwise 0 inserts, 1 rewrites a caption, and 2
        // or 3 write sub-item 0.
        switch (n == 0 ? 0 : pick(4)) {
        case 0: {
            // A position from -1, which appends, up to n - 1.
            const int r = list->Insert(n == 0 ? -1 : pick(n + 1) - 1);
            list->SetCaption(r, text());
            // One inserted row in four gets no sub-item, so its sub-item 0 reads as empty.
            if (pick(4) != 0)
                list->AppendSubItem(r, text());
            break;
        }
        case 1:
            list->SetCaption(pick(n), text());
            break;
        default: {
            const int r = pick(n);
            if (list->SubItemCount(r) > 0)
                list->SetSubItem(r, 0, text());
            else
                list->AppendSubItem(r, text());
        }
        }
        // asking after every change makes the index drop and re-add entries
        const QString a = text(), b = text();
        ASSERT_EQ(list->ContainsCaptionAndSubItem0(a, b), walk(a, b)) << "step " << step;
        // Every row's own pair must also be found.
        for (int r = 0; r < list->Count(); ++r)
            ASSERT_TRUE(list->ContainsCaptionAndSubItem0(list->Caption(r), list->SubItem(r, 0)))
                << "step " << step << " row " << r;
    }
    // Shows that the Clear path was taken many times.
    EXPECT_GT(cleared, 10);
}

// Many edits in the middle of a long list leave their old texts behind in
// storage; the texts read back must stay right while that space is reused.
TEST_F(ListViewTest, TextsSurviveManyEdits)
{
    const int rows = 2000;
    // Captions use only the low byte, so they repeat every 256 rows; for example, row 300 gets
    // "0x2C".
    for (int i = 0; i < rows; ++i)
        addRow(hex2(i & 0xFF), QString::number(i), i);
    // 250000 edits spread over 2000 rows give each row 125 rewrites of sub-item 1.
    for (int k = 0; k < 250000; ++k)
        list->SetSubItem(k % rows, 1, QStringLiteral("size %1").arg(k));
    for (int i = 0; i < rows; ++i) {
        ASSERT_EQ(list->SubItem(i, 0), QString::number(i));
        // 250000 is a multiple of 2000, so row i was last written at k = 248000 + i.
        ASSERT_EQ(list->SubItem(i, 1), QStringLiteral("size %1").arg(250000 - rows + i));
        ASSERT_EQ(list->SubItem(i, 3), QString::number(i));
        ASSERT_TRUE(list->ContainsCaptionAndSubItem0(hex2(i & 0xFF), QString::number(i)));
    }
}

TEST_F(ListViewTest, ColumnsHaveTheirCaptionsAndWidths)
{
    const std::vector<std::pair<QString, int>> expected = {
        {"Block", 100}, {"Unit", 100}, {"Size", 100}, {"Size Decimal", 1}, {"Record Offset", 1}};
    ASSERT_EQ(list->ColumnCount(), 5);
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(list->model()->headerData(c, Qt::Horizontal).toString(), expected[size_t(c)].first);
        EXPECT_EQ(list->header()->sectionSize(c), expected[size_t(c)].second);
    }
    EXPECT_FALSE(list->header()->isHidden());
    // The rows show no expand decoration, and no edit trigger is enabled.
    EXPECT_FALSE(list->rootIsDecorated());
    EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
}

TEST_F(ListViewTest, FixedColumnsSnapBackWhenResized)
{
    for (int c : {3, 4}) {
        // Resizing a fixed column in code snaps it back to one pixel.
        list->header()->resizeSection(c, 60);
        EXPECT_EQ(list->header()->sectionSize(c), 1) << c;
    }
    list->header()->resizeSection(1, 150);
    EXPECT_EQ(list->header()->sectionSize(1), 150);
}

TEST_F(ListViewTest, DraggingDividersWidensOnlyTheFreeColumns)
{
    QHeaderView* h = list->header();
    QWidget* vp = h->viewport();
    const int y = h->height() / 2;
    // Press, four moves in quarter steps with the left button held, then release, dx pixels
    // further on.
    auto drag = [&](int x, int dx) {
        QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(x, y));
        for (int step = 1; step <= 4; ++step) {
            const QPoint p(x + dx * step / 4, y);
            QMouseEvent move(QEvent::MouseMove, p, vp->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(vp, &move);
        }
        QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(x + dx, y));
    };
    // every pixel from the "Size" divider to past the last column
    const int sizeEnd = h->sectionViewportPosition(2) + h->sectionSize(2);
    for (int x = sizeEnd - 1; x <= sizeEnd + 4; ++x) {
        SCOPED_TRACE(x);
        drag(x, 40);
        EXPECT_EQ(h->sectionSize(3), 1);
        EXPECT_EQ(h->sectionSize(4), 1);
        // Puts "Size" back to 100, in case the drag widened it instead.
        h->resizeSection(2, 100);
    }
    // the same drag on a free column's divider does widen it
    drag(h->sectionViewportPosition(1) + h->sectionSize(1) - 1, 40);
    // Column 1 starts at 100 pixels and is dragged 40 further.
    EXPECT_EQ(h->sectionSize(1), 140);
}

// A double click on a divider fits a free column to its widest text; the
// one-pixel columns stay one pixel wide.
TEST_F(ListViewTest, DoubleClickingADividerFitsTheColumn)
{
    fill(3);
    const QString wide = QStringLiteral("a unit text far wider than its column");
    // Sub-item 0 is shown in free column 1 and sub-item 2 in one-pixel column 3.
    list->SetSubItem(1, 0, wide);
    list->SetSubItem(1, 2, wide);
    QCoreApplication::processEvents();
    QHeaderView* h = list->header();
    const int textWidth = list->fontMetrics().horizontalAdvance(wide);
    ASSERT_GT(textWidth, 100);
    auto doubleClickAt = [&](int x) { QTest::mouseDClick(h->viewport(), Qt::LeftButton, {}, QPoint(x, h->height() / 2)); };
    doubleClickAt(h->sectionViewportPosition(1) + h->sectionSize(1) - 1);
    EXPECT_GE(h->sectionSize(1), textWidth);
    // The fit leaves some margin, but less than 40 pixels.
    EXPECT_LT(h->sectionSize(1), textWidth + 40);
    // a one-pixel column's divider is under the pixel after it
    const int size = h->sectionSize(2);
    doubleClickAt(h->sectionViewportPosition(4));
    EXPECT_EQ(h->sectionSize(3), 1);
    // Double-clicking column 3's divider changes neither it nor the other columns.
    EXPECT_EQ(h->sectionSize(2), size);
    EXPECT_EQ(h->sectionSize(0), 100);
}

TEST_F(ListViewTest, HeaderClicksDoNotSortOrSelect)
{
    // The captions are left unsorted, so any sort on a header click would show.
    for (const char* s : {"0x05", "0x01", "0x03"})
        addRow(s, "0x0000", 0);
    QCoreApplication::processEvents();
    const std::vector<QString> before = captions();
    EXPECT_TRUE(list->header()->sectionsClickable());
    // Clicks go 20 pixels into the header sections of columns 0, 1 and then 0 again.
    for (int c : {0, 1, 0}) {
        const QPoint p(list->header()->sectionViewportPosition(c) + 20, list->header()->height() / 2);
        QTest::mouseClick(list->header()->viewport(), Qt::LeftButton, {}, p);
    }
    EXPECT_EQ(captions(), before);
    for (int r = 0; r < 3; ++r)
        EXPECT_EQ(list->model()->index(r, 0).data().toString(), before[size_t(r)]);
    EXPECT_TRUE(notes.empty());
    EXPECT_EQ(list->Selected(), -1);
}

TEST_F(ListViewTest, HighlightIsHiddenWhileAnotherControlHasTheFocus)
{
    fill(3);
    clickRow(1);
    ASSERT_TRUE(list->hasFocus());
    // a point in the row clear of its text
    const QRect cell = list->visualRect(list->model()->index(1, 1));
    // Five pixels in from the right edge of column 1's cell, clear of its text.
    const QPoint probe(cell.right() - 5, cell.center().y());
    auto colourAt = [&] { return list->viewport()->grab().toImage().pixelColor(probe); };
    // the style shades the highlight by a step or two
    auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) <= 6 && std::abs(a.green() - b.green()) <= 6
            && std::abs(a.blue() - b.blue()) <= 6;
    };
    const QColor highlight = list->palette().color(QPalette::Active, QPalette::Highlight);
    const QColor base = list->palette().color(QPalette::Active, QPalette::Base);
    // The check below means nothing if the palette's highlight and base colours are alike.
    ASSERT_FALSE(near(highlight, base));
    EXPECT_TRUE(near(colourAt(), highlight)) << colourAt().name().toStdString();
    other->setFocus();
    ASSERT_FALSE(list->hasFocus());
    // Without the focus the row is painted in exactly the base colour, while the selection itself
    // is kept.
    EXPECT_EQ(colourAt(), base);
    EXPECT_EQ(list->Selected(), 1);
    list->setFocus();
    EXPECT_TRUE(near(colourAt(), highlight)) << colourAt().name().toStdString();
}

TEST_F(ListViewTest, MakeVisibleScrollsTheRowIntoView)
{
    fill(200);
    // Rows far apart in both directions, each of which must end up at least partly in the
    // viewport.
    for (int row : {150, 0, 199, 75}) {
        SCOPED_TRACE(row);
        list->MakeVisible(row);
        const QRect r = list->visualRect(list->model()->index(row, 0));
        EXPECT_TRUE(r.intersects(list->viewport()->rect()));
    }
    // a row added at the top of a scrolled list, as adding a variable does
    list->MakeVisible(199);
    // Row 0 is added while the list is scrolled to the bottom, then brought back into view.
    addRow("0xAA", "0xAAAA", 200, 0);
    list->MakeVisible(0);
    EXPECT_TRUE(list->visualRect(list->model()->index(0, 0)).intersects(list->viewport()->rect()));
}

// Paging keys move the selection by the rows that fit and keep it in view,
// on a list far longer than the window.
TEST_F(ListViewTest, PagingKeysMoveBySeenRowsAndKeepTheSelectionInView)
{
    const int rows = 5000;
    fill(rows);
    clickRow(0);
    const int rowHeight = list->visualRect(list->model()->index(0, 0)).height();
    ASSERT_GT(rowHeight, 0);
    // The number of rows that fit in full; for example, a 216-pixel viewport with 18-pixel rows
    // gives 12.
    const int page = list->viewport()->height() / rowHeight;
    ASSERT_GT(page, 2);
    struct Step {
        Qt::Key key;
        int from, to;
    };
    const Step steps[] = {
        {Qt::Key_PageDown, 0, page},
        {Qt::Key_PageDown, page, 2 * page},
        {Qt::Key_Down, 2 * page, 2 * page + 1},
        {Qt::Key_End, 2 * page + 1, rows - 1},
        {Qt::Key_Down, rows - 1, rows - 1},
        {Qt::Key_Up, rows - 1, rows - 2},
        {Qt::Key_Home, rows - 2, 0},
        {Qt::Key_Up, 0, 0},
        {Qt::Key_End, 0, rows - 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << QTest::keyToAscii(s.key) << " from " << s.from);
        ASSERT_EQ(list->Selected(), s.from);
        notes.clear();
        QTest::keyClick(list, s.key);
        EXPECT_EQ(list->Selected(), s.to);
        if (s.from != s.to)
            EXPECT_EQ(changes(), (Changes{{s.from, false}, {s.to, true}}));
        else
            EXPECT_TRUE(notes.empty());
        const QRect r = list->visualRect(list->model()->index(s.to, 0));
        // Contains, not intersects: the selected row must be fully in view.
        EXPECT_TRUE(list->viewport()->rect().contains(r)) << r.y();
    }
    // a page up from the last row goes back a page, less a row cut at the top
    QTest::keyClick(list, Qt::Key_PageUp);
    // The page up lands page or page + 1 rows above the last row.
    EXPECT_LE(rows - 1 - list->Selected(), page + 1);
    EXPECT_GE(rows - 1 - list->Selected(), page);
    // the rows' texts are those of the rows the selection landed on
    EXPECT_EQ(list->SubItem(list->Selected(), 3), QString::number(list->Selected()));
}

} // namespace

int main(int argc, char** argv)
{
    // Set before the QApplication exists, so the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built before googletest's setup, so it takes its own Qt options out of argv first.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
