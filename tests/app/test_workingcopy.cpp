// The window and the working-copy unit the command-line tool uses, driven
// through the same steps, must save the same bytes.
#include "FormFixture.h"

#include "WorkingCopy.h"

namespace {

// Rows (01,10), (01,20), (02,05) as (unit high, unit low), a duplicate of the
// first that the load drops, and an empty variable that a save leaves out.
const std::vector<Rec> Input = {
    {0x01, 0x0110, {0x11, 0x12}},
    {0x01, 0x0120, {0x21, 0x22, 0x23}},
    {0x01, 0x0205, {0x31}},
    {0x01, 0x0110, {0x99, 0x98}},
    {0x04, 0x0300, {}},
};

struct Step {
    const char* block;
    const char* unit;
    int32_t blockValue, unitHi, unitLo;
    const char* typed; // hex digits stored into it; empty: left empty
    Bytes bytes;
};

} // namespace

TEST_F(FormTest, SavesTheSameBytesAsTheWorkingCopyUnit)
{
    const Bytes input = backupBytes(Input);
    writeFile(path("in.gdfs"), input);

    // The window: load, store into (01,20), three adds at the three example
    // positions, two of them given bytes, then save.
    // The duplicate's own bytes are named once, in a warning.
    ASSERT_EQ(load(path("in.gdfs")).icon, QMessageBox::Warning);
    ASSERT_EQ(form->variables->Count(), 4);
    clickRow(1);
    typeHex(QStringLiteral("abcd"));
    click(form->Button5);
    const std::vector<Step> adds = {
        {"01", "0115", 0x01, 0x01, 0x15, "e1e2", {0xE1, 0xE2}},
        {"01", "0130", 0x01, 0x01, 0x30, "", {}},
        {"00", "0000", 0x00, 0x00, 0x00, "f0", {0xF0}},
    };
    const int expectedRows[] = {1, 5, 0};
    for (std::size_t k = 0; k < adds.size(); ++k) {
        ASSERT_FALSE(addVariable(QString::fromLatin1(adds[k].block), QString::fromLatin1(adds[k].unit)).seen);
        ASSERT_EQ(form->variables->Selected(), expectedRows[k]);
        if (*adds[k].typed) {
            typeHex(QString::fromLatin1(adds[k].typed));
            click(form->Button5);
        }
    }
    ASSERT_FALSE(save(path("window.gdfs")).seen);
    const Bytes fromWindow = readFile(path("window.gdfs"));

    // The unit, through the same steps.
    TWorkingCopy wc;
    wc.Load(input);
    ASSERT_TRUE(wc.LoadError().empty());
    wc.Store(1, Bytes{0xAB, 0xCD, 0x21, 0x22, 0x23});
    for (std::size_t k = 0; k < adds.size(); ++k) {
        const int32_t row = wc.Add(adds[k].blockValue, adds[k].unitHi, adds[k].unitLo);
        ASSERT_EQ(row, expectedRows[k]);
        if (!adds[k].bytes.empty())
            wc.Store(row, adds[k].bytes);
    }
    EXPECT_EQ(wc.Save(), fromWindow);

    // And both are what the rules say, written out by hand.
    EXPECT_EQ(fromWindow, backupBytes({{0x00, 0x0000, {0xF0}},
                                       {0x01, 0x0110, {0x11, 0x12}},
                                       {0x01, 0x0115, {0xE1, 0xE2}},
                                       {0x01, 0x0120, {0xAB, 0xCD, 0x21, 0x22, 0x23}},
                                       {0x01, 0x0205, {0x31}}}));
}
