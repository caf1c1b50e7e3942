// The window never holds less than the user thinks without saying so: after
// a load a save would not write back whole, after a store that cuts, and
// when something other than a local file is dropped on it.
#include "FormFixture.h"

#include <QMimeData>
#include <QUrl>

namespace {

// Appends b to a copy of a, so a record table can be followed by loose bytes, as the "trailing
// bytes" case does.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Closes every message box that opens while it lives, and keeps what each said.
class BoxCloser {
public:
    // A 5 ms timer polls for the active modal widget. Timers also fire inside a modal box's own
    // event loop, so a box can be closed while the click that opened it is still being handled.
    BoxCloser()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Anything that is not a message box is ignored. A box that is still modal on a later
            // tick is not recorded again, because it is compared with the last recorded one.
            // QPointer turns null once that box is deleted, so a later box at the same address is
            // not taken for it.
            if (!box || (!boxes_.empty() && boxes_.back().first == box))
                return;
            boxes_.emplace_back(box, SeenBox{true, {}, box->windowTitle(), box->text(), box->icon(), {}, {}});
            // Return presses the box's default button, which closes it and lets the handling of
            // the click go on.
            QTest::keyClick(box, Qt::Key_Return);
        });
        timer_.start(5);
    }
    // Gives back the boxes in the order they opened, without the pointers, which may have gone
    // null by now.
    std::vector<SeenBox> seen() const
    {
        std::vector<SeenBox> out;
        for (const auto& b : boxes_)
            out.push_back(b.second);
        return out;
    }

private:
    QTimer timer_;
    std::vector<std::pair<QPointer<QMessageBox>, SeenBox>> boxes_;
};

// Each record takes 7 bytes plus its data, so these take 9, 10 and 8 bytes after the 4-byte
// header.
const std::vector<Rec> ThreeRows = {
    {0x01, 0x0110, {0x11, 0x12}},
    {0x01, 0x0120, {0x21, 0x22, 0x23}},
    {0x02, 0x0205, {0x31}},
};

struct LoadCase {
    const char* name;
    Bytes file;
    QMessageBox::Icon icon; // NoIcon: no box at all
    QString says;           // what the one box must say
    // Rows in the list after the load.
    int rows;
};

// ThreeRows is 4 + 9 + 10 + 8 = 31 bytes, its last record at 0x17.
std::vector<LoadCase> loadCases()
{
    // By the 7-byte rule, a takes 8 bytes and b takes 9.
    const Rec a{0x01, 0x0110, {0x11}};
    const Rec b{0x01, 0x0120, {0x21, 0x22}};
    const auto none = QMessageBox::NoIcon;
    const auto warn = QMessageBox::Warning;
    Bytes damaged = backupBytes({a, b, a, {0x02, 0x0205, {0x31, 0x32}}});
    // a, b, a and a 2-byte record take 8 + 9 + 8 + 9 bytes. Dropping the last byte leaves the
    // fourth record, which starts at 4 + 8 + 9 + 8 = 29 = 0x1D, with 8 of its 9 bytes. The
    // repeated a is identical, so the three records that are read give 2 rows.
    damaged.pop_back();
    // Worked offsets: a header count of 1 leaves ThreeRows' last two records, 10 + 8 = 18 bytes,
    // starting at 4 + 9 = 13 = 0x0D. The trailing bytes start at 31 = 0x1F. Both duplicate cases
    // keep 2 rows, and only the differing one warns.
    return {
        {"clean", backupBytes(ThreeRows), none, {}, 3},
        {"empty variables only", backupBytes({a, {0x01, 0x0130, {}}, b}), none, {}, 3},
        {"identical duplicate", backupBytes({a, b, a}), none, {}, 2},
        {"differing duplicate", backupBytes({a, b, {0x01, 0x0110, {0x99}}}), warn,
         "- 1 duplicate with bytes of its own (0x01:0x0110 at record 2)", 2},
        {"over-long", backupBytes({a, {0x01, 0x0120, Bytes(MaxVariableData + 8, 0x5A)}}), warn,
         "- 8 bytes past 8192 in 1 over-long record (0x01:0x0120 at record 1)", 2},
        {"records past the count", backupBytes(ThreeRows, 1), warn,
         "- 2 records after the header's count (18 bytes from 0x0D)", 1},
        {"trailing bytes", backupBytes(ThreeRows) + Bytes{1, 2, 3}, warn, "- 3 bytes after the last record (from 0x1F)",
         3},
        {"damaged", damaged, QMessageBox::Critical,
         "Record 3 at offset 0x1D runs past the end of the file (needs 9 bytes, 8 left); 3 of 4 records were read. "
         "The list keeps those 3 records as 2 variables; a save writes only them.",
         2},
    };
}

} // namespace

TEST_F(FormTest, ALoadThatASaveWouldNotWriteBackWholeSaysSoOnce)
{
    // Each case writes its own bytes over in.gdfs and loads them through the input box and
    // Button1, as a user would.
    for (const LoadCase& c : loadCases()) {
        SCOPED_TRACE(c.name);
        writeFile(path("in.gdfs"), c.file);
        typeInto(form->Edit1, path("in.gdfs"));
        // Made after the typing and before the click, so only boxes raised by the load are
        // recorded.
        BoxCloser closer;
        click(form->Button1);
        // After settle, the 30 ms wait gives the timer several more ticks, so a box that opens
        // late is still seen and closed.
        settle();
        QTest::qWait(30);
        const std::vector<SeenBox> seen = closer.seen();
        // The row count is checked before the box, so a wrong count is reported even when no box
        // came.
        EXPECT_EQ(form->variables->Count(), c.rows);
        if (c.icon == QMessageBox::NoIcon) {
            // gtest evaluates the streamed message only on failure, so front() is reached only
            // when seen holds a box.
            EXPECT_TRUE(seen.empty()) << seen.front().text.toStdString();
            continue;
        }
        // Exactly one box: a load with several problems must name them all in one message.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].icon, c.icon);
        EXPECT_EQ(seen[0].title, QStringLiteral("Tavilon"));
        EXPECT_TRUE(seen[0].text.contains(c.says)) << seen[0].text.toStdString();
        // Warnings start with the quoted path and name the command that lists everything. The
        // critical box is checked only by its text.
        if (c.icon == QMessageBox::Warning) {
            EXPECT_TRUE(seen[0].text.startsWith(QLatin1Char('"') + path("in.gdfs") + QLatin1Char('"')));
            EXPECT_TRUE(seen[0].text.contains(QStringLiteral("gdfs check \"%1\" lists all").arg(path("in.gdfs"))));
        }
    }
}

TEST_F(FormTest, AStoreThatCutsSaysHowManyBytesWereNotStored)
{
    // One byte short of MaxVariableData, so one typed byte fills the variable exactly (8192) and a
    // second goes one over (8193).
    std::vector<Rec> input = ThreeRows;
    input[0].data.assign(MaxVariableData - 1, 0x5C);
    writeFile(path("in.gdfs"), backupBytes(input));
    // load hands back the box it saw, if any; this clean file must load without one.
    ASSERT_FALSE(load(path("in.gdfs")).seen);
    clickRow(0);

    typeHex(QStringLiteral("01")); // 8192 bytes: all stored, nothing said
    ASSERT_EQ(form->hexedit->DataSize(), MaxVariableData);
    // Button5 stores the hex view into the selected row; at exactly 8192 bytes it must do so
    // without a box.
    EXPECT_FALSE(clickWatching(form->Button5).seen);
    EXPECT_EQ(form->variables->SubItem(0, 2), QStringLiteral("8192"));

    typeHex(QStringLiteral("02")); // 8193
    const SeenBox box = clickWatching(form->Button5);
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Only the first 8192 bytes were stored")));
    EXPECT_TRUE(box.text.contains(QStringLiteral("The 1 byte past them was not stored"))) << box.text.toStdString();
    // The cut applies only to what goes into the row; the size column stays at 8192.
    EXPECT_EQ(form->variables->SubItem(0, 2), QStringLiteral("8192"));
    EXPECT_EQ(form->hexedit->DataSize(), MaxVariableData + 1); // still there to copy
}

namespace {

// A drag of `urls` entering the window at `at` (window coordinates) and
// dropped there: the events the window system's drag brings, sent to the
// widget under the point; Qt passes them up to one that takes drops.
bool dropOn(QWidget* window, QPoint at, const QList<QUrl>& urls)
{
    // The urls travel in the mime data. Both events are sent synchronously, so this stack object
    // outlives them.
    QMimeData mime;
    mime.setUrls(urls);
    // The events go to the deepest child at the point, as a real drag's would; on no child, the
    // window takes them itself.
    QWidget* under = window->childAt(at);
    if (!under)
        under = window;
    // Drag events carry positions in the receiving widget's coordinates.
    const QPoint local = under->mapFrom(window, at);
    QDragEnterEvent enter(local, Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(under, &enter);
    // A drop is sent only after an accepted enter, so a refused enter returns false without a
    // drop.
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(local), Qt::CopyAction, &mime, Qt::LeftButton, {});
    QApplication::sendEvent(under, &drop);
    return drop.isAccepted();
}

QPoint centreOf(const QWidget* w, const QWidget* window)
{
    // The centre of w, in window coordinates, as dropOn expects.
    return w->mapTo(window, w->rect().center());
}

} // namespace

TEST_F(FormTest, ADroppedLocalFileGivesItsPathAndARemoteOneIsRefused)
{
    // The space in the name checks that the path comes back whole from the URL.
    const QString local = path("dropped file.gdfs");
    writeFile(local, backupBytes(ThreeRows));
    // box is the line edit that must receive the path. The two text boxes take it themselves, and
    // the hex view, list and block box hand it to the input box.
    struct Target {
        const char* name;
        QWidget* onto;
        QLineEdit* box;
    } targets[] = {
        {"input box", form->Edit1, form->Edit1},
        {"output box", form->Edit2, form->Edit2},
        {"hex view", form->hexedit, form->Edit1},
        {"list", form->variables, form->Edit1},
        {"block box", form->Edit3, form->Edit1},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        // Both boxes get known text every round, so a path left by the previous round cannot make
        // a check pass.
        form->Edit1->setText(QStringLiteral("old input"));
        form->Edit2->setText(QStringLiteral("old output"));
        // Text of the box the drop must not touch, compared after the drop.
        const QString otherBefore = (t.box == form->Edit1 ? form->Edit2 : form->Edit1)->text();

        {
            ModalWatcher none;
            // The local drop must be accepted and must open no box.
            EXPECT_TRUE(dropOn(form.get(), centreOf(t.onto, form.get()), {QUrl::fromLocalFile(local)}));
            settle();
            QTest::qWait(20);
            EXPECT_FALSE(none.box().seen);
        }
        EXPECT_EQ(t.box->text(), local);
        EXPECT_EQ((t.box == form->Edit1 ? form->Edit2 : form->Edit1)->text(), otherBefore);
        // A drop only fills in a path; it loads nothing.
        EXPECT_EQ(form->variables->Count(), 0); // nothing was loaded

        // Holds the local path put there by the first drop; the refused remote drop must leave it.
        const QString before = t.box->text();
        ModalWatcher refusal;
        // The return value is not checked; what counts is the warning and the unchanged box.
        dropOn(form.get(), centreOf(t.onto, form.get()), {QUrl(QStringLiteral("https://example.com/site.gdfs"))});
        settle();
        QTest::qWait(20);
        ASSERT_TRUE(refusal.box().seen);
        EXPECT_EQ(refusal.box().icon, QMessageBox::Warning);
        EXPECT_TRUE(refusal.box().text.contains(QStringLiteral("\"https://example.com/site.gdfs\" is not one")))
            << refusal.box().text.toStdString();
        EXPECT_EQ(t.box->text(), before);
    }
}
