// The list's row store against a plain vector of texts per row.
#include "TRowStore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::u16string>;

std::string narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

// What the store must give back: every row's texts, field by field, and
// nothing past them.
void expectSame(const TRowStore& store, const std::vector<Texts>& plain, const std::string& where)
{
    ASSERT_EQ(store.count(), int(plain.size())) << where;
    for (size_t r = 0; r < plain.size(); ++r) {
        ASSERT_EQ(store.fieldCount(int(r)), int(plain[r].size())) << where << " row " << r;
        for (size_t f = 0; f < plain[r].size(); ++f)
            ASSERT_EQ(store.field(int(r), int(f)), plain[r][f]) << where << " row " << r << " field " << f;
        ASSERT_TRUE(store.field(int(r), int(plain[r].size())).empty()) << where << " row " << r;
        ASSERT_TRUE(store.field(int(r), -1).empty()) << where << " row " << r;
    }
}

bool walk(const std::vector<Texts>& plain, const std::u16string& a, const std::u16string& b)
{
    for (const Texts& t : plain) {
        const std::u16string ca = t.empty() ? u"" : t[0];
        const std::u16string cb = t.size() < 2 ? u"" : t[1];
        if (ca == a && cb == b)
            return true;
    }
    return false;
}

// Texts as a load makes them, their near misses, and others.
class TextMaker {
public:
    explicit TextMaker(uint32_t start, int variety) : rng_(start), variety_(variety) {}

    int pick(int n) { return int(rng_() % uint32_t(n)); }

    std::u16string hex(uint32_t v, int digits)
    {
        static const char16_t d[] = u"0123456789ABCDEF";
        std::u16string s;
        do {
            s.insert(s.begin(), d[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        while (int(s.size()) < digits)
            s.insert(s.begin(), u'0');
        return u"0x" + s;
    }
    std::u16string dec(uint64_t v)
    {
        std::u16string s;
        do {
            s.insert(s.begin(), char16_t(u'0' + v % 10));
            v /= 10;
        } while (v != 0);
        return s;
    }

    // A text for field f of a row whose hex size, if any, is `size`.
    std::u16string text(int f, uint32_t size)
    {
        // the few values keep the pair index busy with repeats
        const uint32_t small = uint32_t(pick(4));
        if (pick(variety_ + 1) == 0 || f > 4) {
            static const std::u16string odd[] = {
                u"",       u"0x",      u"0xa",       u"0x0a",   u"0xA",       u"0x00A",   u"0x0",
                u"0X0A",   u"0x01F4",  u"007",       u"-5",     u"4294967296", u"0x1FFFFFFFF",
                u"0x0100 ", u"\u03a9", u"\xd800x",   u"16",     u"0x10",      u"0x0001", u"0x00",
            };
            return odd[pick(int(std::size(odd)))];
        }
        switch (f) {
        case 0:
            return hex(small, 2);
        case 1:
            return hex(0x100 + small, 4);
        case 2:
            return hex(pick(3) == 0 ? uint32_t(rng_()) : uint32_t(pick(9000)), 2);
        case 3:
            return pick(4) == 0 ? dec(uint32_t(pick(9000))) : dec(size);
        default:
            return dec(pick(3) == 0 ? uint64_t(UINT32_MAX) : uint64_t(pick(2000000)));
        }
    }

    uint32_t sizeOf(const Texts& t)
    {
        uint32_t v = 0;
        if (t.size() > 2 && t[2].size() > 2)
            for (size_t i = 2; i < t[2].size(); ++i) {
                const char16_t c = t[2][i];
                v = v << 4 | uint32_t(c <= u'9' ? c - u'0' : c - u'A' + 10);
            }
        return v;
    }

private:
    std::mt19937 rng_;
    int variety_; // 1 in variety_ + 1 texts is an odd one
};

struct Sequence {
    const char* name;
    uint32_t start;
    int variety;
    int steps;
    int maxRows;
    int clearOneIn;
};

class RowStoreSequence : public ::testing::TestWithParam<Sequence> {};

// Random inserts anywhere, fields appended as a load does and replaced as
// storing edited bytes does, tails dropped, the whole store cleared, rows
// read back, and duplicate questions, all checked against the plain texts
// after every step.
TEST_P(RowStoreSequence, AgreesWithPlainTexts)
{
    const Sequence& s = GetParam();
    TextMaker m(s.start, s.variety);
    TRowStore store;
    std::vector<Texts> plain;
    for (int step = 0; step < s.steps; ++step) {
        const std::string where = "step " + std::to_string(step);
        const int n = int(plain.size());
        const int op = n == 0 ? 0 : m.pick(10);
        if (n > 0 && m.pick(s.clearOneIn) == 0) {
            store.clear();
            plain.clear();
        } else if (n >= s.maxRows && op < 3) {
            // drop a tail, as clearing the list does
            const int first = m.pick(n);
            store.truncate(first);
            plain.resize(size_t(first));
        } else if (op < 3) {
            const int at = m.pick(n + 1);
            store.insert(at);
            plain.insert(plain.begin() + at, Texts{});
            // fill it in field by field, usually all five
            const int fields = m.pick(4) == 0 ? m.pick(7) : 5;
            for (int f = 0; f < fields; ++f) {
                const std::u16string t = m.text(f, m.sizeOf(plain[size_t(at)]));
                store.setField(at, f, t);
                plain[size_t(at)].push_back(t);
            }
        } else if (op < 7) {
            const int r = m.pick(n);
            Texts& t = plain[size_t(r)];
            const int f = m.pick(int(t.size()) + 1);
            const std::u16string text = m.text(f, m.sizeOf(t));
            store.setField(r, f, text);
            if (size_t(f) == t.size())
                t.push_back(text);
            else
                t[size_t(f)] = text;
        }
        expectSame(store, plain, where);
        if (HasFatalFailure())
            return;
        // Asking brings the index up to date; some steps do not ask, so rows
        // changed since are still waiting when the next ones are inserted.
        if (m.pick(3) == 0)
            continue;
        // a pair that may or may not be listed, then every listed one
        const std::u16string a = m.text(0, 0), b = m.text(1, 0);
        ASSERT_EQ(store.containsPair(a, b), walk(plain, a, b)) << where << " " << narrow(a) << "/" << narrow(b);
        for (const Texts& t : plain)
            ASSERT_TRUE(store.containsPair(t.empty() ? u"" : t[0], t.size() < 2 ? u"" : t[1])) << where;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RowStoreSequence,
    ::testing::Values(Sequence{"UsualTexts", 1, 1000000, 3000, 40, 300},
                      Sequence{"MostlyUsual", 2, 12, 3000, 40, 300},
                      Sequence{"HalfOdd", 3, 1, 3000, 40, 300},
                      Sequence{"LongList", 4, 30, 1500, 400, 5000},
                      Sequence{"TinyList", 5, 4, 5000, 4, 20}),
    [](const ::testing::TestParamInfo<Sequence>& i) { return std::string(i.param.name); });

// Texts that look nearly like a load's come back exactly as they went in,
// in the place where a load's text would stand.
TEST(RowStore, NearlyUsualTextsComeBackExactly)
{
    struct Case {
        int field;
        std::u16string text;
    };
    const Case cases[] = {
        {0, u"0x0a"},  {0, u"0xA"},        {0, u"0x0A0"},      {0, u"0X0A"},       {0, u""},
        {1, u"0x0A3"}, {1, u"0x0a3c"},     {1, u"0x0A3C0"},    {1, u"0x0A3C "},
        {2, u"0x0"},   {2, u"0x01F4"},     {2, u"0x000"},      {2, u"0x1f4"},      {2, u"0x123456789"},
        {3, u"0500"},  {3, u"+500"},       {3, u"501"},        {3, u""},
        {4, u"-1"},    {4, u"4294967296"}, {4, u"00"},         {4, u"1e3"},        {4, u"\u0661"},
    };
    const Texts usual = {u"0x12", u"0x0A3C", u"0x1F4", u"500", u"7"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << " " << narrow(c.text));
        TRowStore store;
        store.insert(0);
        Texts expected = usual;
        expected[size_t(c.field)] = c.text;
        for (size_t f = 0; f < expected.size(); ++f)
            store.setField(0, int(f), expected[f]);
        expectSame(store, {expected}, "appended");
        // replaced after the fact, then put back
        store.insert(1);
        for (size_t f = 0; f < usual.size(); ++f)
            store.setField(1, int(f), usual[f]);
        store.setField(1, c.field, c.text);
        store.setField(0, c.field, usual[size_t(c.field)]);
        expectSame(store, {usual, expected}, "replaced");
    }
}

TEST(RowStore, UsualTextsAtTheirLimits)
{
    const std::vector<Texts> rows = {
        {u"0x00", u"0x0000", u"0x00", u"0", u"0"},
        {u"0xFF", u"0xFFFF", u"0xFFFFFFFF", u"4294967295", u"4294967295"},
        {u"0x12", u"0x0A3C", u"0x2000", u"8192", u"2147483647"},
        {u"0x12", u"0x0A3C", u"0x100", u"256", u"10"},
    };
    TRowStore store;
    for (size_t r = 0; r < rows.size(); ++r) {
        store.insert(int(r));
        for (size_t f = 0; f < rows[r].size(); ++f)
            store.setField(int(r), int(f), rows[r][f]);
    }
    expectSame(store, rows, "loaded");
    // storing edited bytes changes the two size texts one after the other
    store.setField(2, 2, u"0x10");
    EXPECT_EQ(store.field(2, 2), u"0x10");
    EXPECT_EQ(store.field(2, 3), u"8192");
    store.setField(2, 3, u"16");
    EXPECT_EQ(store.field(2, 3), u"16");
    EXPECT_EQ(store.field(2, 4), u"2147483647");
}

// Two rows with the same block and unit: the pair stays listed until the
// last of them changes.
TEST(RowStore, RepeatedPairsAreCounted)
{
    struct Case {
        std::u16string caption, sub0;
    };
    for (const Case& c : {Case{u"0x01", u"0x0101"}, Case{u"A", u"b"}}) {
        SCOPED_TRACE(narrow(c.caption));
        TRowStore store;
        for (int r = 0; r < 3; ++r) {
            store.insert(r);
            store.setField(r, 0, c.caption);
            store.setField(r, 1, c.sub0);
        }
        EXPECT_TRUE(store.containsPair(c.caption, c.sub0));
        store.setField(0, 1, u"0x7777");
        EXPECT_TRUE(store.containsPair(c.caption, c.sub0));
        store.truncate(2);
        EXPECT_TRUE(store.containsPair(c.caption, c.sub0));
        store.setField(1, 0, u"0x02");
        EXPECT_FALSE(store.containsPair(c.caption, c.sub0));
        EXPECT_TRUE(store.containsPair(c.caption, u"0x7777"));
        EXPECT_TRUE(store.containsPair(u"0x02", c.sub0));
    }
}

// A loaded row made from numbers reads, and counts as a pair, exactly like
// the row made from its texts; a pair listed either way is refused.
TEST(RowStore, RowsFromNumbersAreTheRowsOfTheirTexts)
{
    TRowStore byNumbers;
    const Texts first = {u"0x00", u"0x0000", u"0x00", u"0", u"0"};
    const Texts second = {u"0xFF", u"0xAB0C", u"0x2000", u"8192", u"16777215"};
    const Texts third = {u"0x07", u"0x0110", u"0x10", u"16", u"2147483647"};
    EXPECT_TRUE(byNumbers.appendNumbers({0, 0, 0, 0}));
    EXPECT_TRUE(byNumbers.appendNumbers({0xFF, 0xAB0C, 8192, 16777215}));
    EXPECT_FALSE(byNumbers.appendNumbers({0xFF, 0xAB0C, 1, 1})) << "pair already listed";
    // A row made of texts in between: its pair is refused too.
    byNumbers.insert(2);
    for (int f = 0; f < 5; ++f)
        byNumbers.setField(2, f, third[size_t(f)]);
    // In one batch: a listed pair, a new one, the new one again.
    const TNumberRow batch[] = {{0x07, 0x0110, 3, 3}, {0x08, 0x0001, 1, 4}, {0x08, 0x0001, 2, 5}};
    EXPECT_EQ(byNumbers.appendNumbers(batch), 1);
    EXPECT_TRUE(byNumbers.containsPair(u"0xFF", u"0xAB0C"));
    EXPECT_FALSE(byNumbers.containsPair(u"0xFF", u"0xAB0D"));
    expectSame(byNumbers, {first, second, third, {u"0x08", u"0x0001", u"0x01", u"1", u"4"}}, "from numbers");

    uint32_t v = 0;
    EXPECT_TRUE(byNumbers.decimalField(1, 3, v));
    EXPECT_EQ(v, 8192u);
    EXPECT_TRUE(byNumbers.decimalField(2, 4, v));
    EXPECT_EQ(v, 2147483647u);
    EXPECT_FALSE(byNumbers.decimalField(1, 2, v)) << "hex text";
    byNumbers.setField(0, 4, u"007");
    EXPECT_FALSE(byNumbers.decimalField(0, 4, v)) << "kept as text";
    EXPECT_EQ(byNumbers.field(0, 4), u"007");
}

TEST(RowStore, FieldsOutsideTheRowAreRefused)
{
    TRowStore store;
    store.insert(0);
    store.setField(0, 0, u"0x01");
    EXPECT_THROW(store.setField(0, 2, u"x"), std::out_of_range);
    EXPECT_THROW(store.setField(0, -1, u"x"), std::out_of_range);
    EXPECT_THROW(store.insert(2), std::out_of_range);
    EXPECT_EQ(store.fieldCount(0), 1);
    EXPECT_EQ(store.field(0, 0), u"0x01");
}

} // namespace
