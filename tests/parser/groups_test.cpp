#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse_fixture.hpp"

namespace attrbyte::parser::testing {
namespace {

struct Case {
  std::string text;
  Result result;
  std::vector<std::pair<std::string, std::string>> areas;  // area, its text
};

class GroupsTest : public ParseFixture {
 protected:
  void run_cases(const Table& table, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      load(table);
      EXPECT_EQ(parse(c.text), c.result) << c.text;
      for (const auto& [area, text] : c.areas)
        EXPECT_EQ(str(area), text) << c.text << ": " << area;
    }
  }
};

// A keyword group OPT of positional decimal rows 1 and 2 and a keyword X (hexadecimal), then
// positional strings 1 and 2 at the top level.
Table keyword_group() {
  Table t;
  const int g = t.add({.name = "OPT", .options = OPT_GROUP});
  t.add({.first = 1, .area = "o1", .length = 1, .types = VT_DECIMAL});
  t.add({.first = 2, .area = "o2", .length = 1, .types = VT_DECIMAL});
  t.add({.name = "X", .area = "x", .length = 1, .types = VT_HEX});
  t.end_group(g);
  t.add({.first = 1, .area = "t1", .length = 8, .types = VT_STRING});
  t.add({.first = 2, .area = "t2", .length = 8, .types = VT_STRING});
  return t;
}

TEST_F(GroupsTest, KeywordGroups) {
  run_cases(keyword_group(),
            {
                {"OPT=(7,X=1F) A", {PR_OK, 0, 3}, {{"o1", "\x07"}, {"x", "\x1F"}, {"t1", "A"}}},
                {"OPT=7 A", {PR_OK, 0, 2}, {{"o1", "\x07"}, {"t1", "A"}}},
                {"OPT=X=1F A", {PR_OK, 0, 2}, {{"x", "\x1F"}, {"t1", "A"}}},
                {"OPT=7,8 A", {PR_OK, 0, 3}, {{"o1", "\x07"}, {"t1", "8"}, {"t2", "A"}}},
                {"OPT=(7 8) A", {PR_OK, 0, 3}, {{"o1", "\x07"}, {"o2", "\x08"}, {"t1", "A"}}},
                {"OPT= (7) A", {PR_OK, 0, 2}, {{"o1", "\x07"}, {"t1", "A"}}},
                {"OPT=((7),8) A", {PR_OK, 0, 3}, {{"o1", "\x07"}, {"o2", "\x08"}, {"t1", "A"}}},
                {"OPT=()", {PR_OK, 0, 0}, {}},
                {"OPT=(,) A", {PR_OK, 0, 2}, {{"o1", ""}, {"t1", "A"}}},
                {"OPT=", {PR_OK, 0, 0}, {}},
                {"(A OPT=) B", {PR_OK, 0, 2}, {{"t1", "A"}, {"t2", "B"}}},
                {"OPT=(7,8", {PR_PARENTHESES, 9, 2}, {{"o1", "\x07"}, {"o2", "\x08"}}},
                {"OPT=(7,9,8)", {PR_NO_MATCH, 9, 2}, {}},
                {"X=1F", {PR_NO_MATCH, 1, 0}, {}},  // a member is found only inside its group
                {"OPT=(Y=1)", {PR_NO_MATCH, 4, 0}, {}},
            });
  load(keyword_group());
  EXPECT_EQ(parse("OPT=(,) A"), (Result{PR_OK, 0, 2}));
  EXPECT_EQ(row(1).occurrences(), 1);  // the empty value counts
}

// A positional group at ordinal 1 of positional rows 1 and 2 and a keyword X, then a positional
// row 2 and a keyword K at the top level.
Table positional_group() {
  Table t;
  const int g = t.add({.first = 1, .options = OPT_GROUP});
  t.add({.first = 1, .area = "g1", .length = 8, .types = VT_STRING});
  t.add({.first = 2, .area = "g2", .length = 8, .types = VT_STRING});
  t.add({.name = "X", .area = "gx", .length = 1, .types = VT_HEX});
  t.end_group(g);
  t.add({.first = 2, .area = "t2", .length = 8, .types = VT_STRING});
  t.add({.name = "K", .area = "k", .length = 8, .types = VT_STRING});
  return t;
}

TEST_F(GroupsTest, PositionalGroups) {
  run_cases(positional_group(),
            {
                {"(A,B) D", {PR_OK, 0, 3}, {{"g1", "A"}, {"g2", "B"}, {"t2", "D"}}},
                {"(A,B),D", {PR_OK, 0, 3}, {{"g1", "A"}, {"g2", "B"}, {"t2", "D"}}},
                {"(A,B) K=Z D", {PR_OK, 0, 4}, {{"g2", "B"}, {"k", "Z"}, {"t2", "D"}}},
                {"A D", {PR_OK, 0, 2}, {{"g1", "A"}, {"t2", "D"}}},
                {"A,B D", {PR_NO_MATCH, 4, 2}, {{"g1", "A"}, {"t2", "B"}}},
                {"(X=1F) D", {PR_OK, 0, 2}, {{"gx", "\x1F"}, {"t2", "D"}}},
                {"X=1F", {PR_NO_MATCH, 1, 0}, {}},
                {"((A)) D", {PR_OK, 0, 2}, {{"g1", "A"}, {"t2", "D"}}},
                {"(/X) D", {PR_NO_MATCH, 1, 0}, {}},  // a switch inside the group: none there
                {"(A B X=1) D", {PR_OK, 0, 4}, {{"g2", "B"}, {"gx", "\x01"}, {"t2", "D"}}},
                {"(A B C) D", {PR_NO_MATCH, 5, 2}, {}},
            });
}

// G1 holds a positional row 1, a keyword group G2 of two positional rows, and a positional row 2;
// a positional row 1 follows at the top level.
Table nested_groups() {
  Table t;
  const int g1 = t.add({.name = "G1", .options = OPT_GROUP});
  t.add({.first = 1, .area = "a", .length = 8, .types = VT_STRING});
  const int g2 = t.add({.name = "G2", .options = OPT_GROUP});
  t.add({.first = 1, .area = "p", .length = 8, .types = VT_STRING});
  t.add({.first = 2, .area = "q", .length = 8, .types = VT_STRING});
  t.end_group(g2);
  t.add({.first = 2, .area = "d", .length = 8, .types = VT_STRING});
  t.end_group(g1);
  t.add({.first = 1, .area = "e", .length = 8, .types = VT_STRING});
  return t;
}

TEST_F(GroupsTest, NestedGroups) {
  run_cases(nested_groups(),
            {
                {"G1=(A,G2=(P,Q),D) E",
                 {PR_OK, 0, 5},
                 {{"a", "A"}, {"p", "P"}, {"q", "Q"}, {"d", "D"}, {"e", "E"}}},
                {"G1=G2=B E", {PR_OK, 0, 2}, {{"p", "B"}, {"e", "E"}}},
                {"G1=G2=(P,Q) E", {PR_OK, 0, 3}, {{"p", "P"}, {"q", "Q"}, {"e", "E"}}},
                // G2, a keyword, takes no ordinal: D is G1's positional value 1.
                {"G1=(G2=B,D) E", {PR_OK, 0, 3}, {{"p", "B"}, {"a", "D"}, {"e", "E"}}},
                {"G2=B", {PR_NO_MATCH, 1, 0}, {}},  // the top-level search steps over G1's span
            });
}

// Keyword groups L1 to Ln, each the only member of the one before, the innermost holding a
// positional value.
Table chain(int depth) {
  Table t;
  std::vector<int> groups;
  for (int i = 1; i <= depth; ++i)
    groups.push_back(t.add({.name = "L" + std::to_string(i), .options = OPT_GROUP}));
  t.add({.first = 1, .area = "v", .length = 8, .types = VT_STRING});
  for (int g : groups)
    t.end_group(g);
  return t;
}

TEST_F(GroupsTest, SixLevelsNestAndTheSeventhIsRefused) {
  auto single = [](int depth) {
    std::string text;
    for (int i = 1; i <= depth; ++i)
      text += "L" + std::to_string(i) + "=";
    return text + "V";
  };
  auto parenthesised = [](int depth) {
    std::string text;
    for (int i = 1; i <= depth; ++i)
      text += "L" + std::to_string(i) + "=(";
    return text + "V" + std::string(depth, ')');
  };
  load(chain(6));
  EXPECT_EQ(parse(single(6)), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(str("v"), "V");
  EXPECT_EQ(state().group_level, 0);
  load(chain(6));
  EXPECT_EQ(parse(parenthesised(6)), (Result{PR_OK, 0, 1}));
  EXPECT_EQ(state().group_level, 0);

  load(chain(7));
  const std::string seven = single(7);
  EXPECT_EQ(parse(seven), (Result{PR_BAD_GROUP, static_cast<std::uint16_t>(seven.find("L7")), 0}));
  EXPECT_EQ(state().group_level, 6);
  load(chain(7));
  EXPECT_EQ(parse(parenthesised(7)).code, PR_BAD_GROUP);

  // Positional groups nest the same way: "((((((V))))))" enters six groups with one token.
  Table positional;
  std::vector<int> groups;
  groups.reserve(7);
  for (int i = 0; i < 7; ++i)
    groups.push_back(positional.add({.first = 1, .options = OPT_GROUP}));
  positional.add({.first = 1, .area = "v", .length = 8, .types = VT_STRING});
  for (int g : groups)
    positional.end_group(g);
  load(positional);
  EXPECT_EQ(parse("V"), (Result{PR_BAD_GROUP, 1, 0}));
}

TEST_F(GroupsTest, AGroupLeftOpenIsClosedInTheContinuationText) {
  load(keyword_group());
  EXPECT_EQ(parse("OPT=(7 ++"), (Result{PR_CONTINUE, 7, 1}));
  EXPECT_EQ(state().group_level, 1);
  EXPECT_EQ(resume("8) A     "), (Result{PR_OK, 0, 3}));
  EXPECT_EQ(str("o2"), "\x08");
  EXPECT_EQ(str("t1"), "A");
  EXPECT_EQ(state().group_level, 0);
}

TEST_F(GroupsTest, GroupStateThatMarksAGroupOpenWithNoFrameIsRefused) {
  load(keyword_group());
  EXPECT_EQ(parse("A ++"), (Result{PR_CONTINUE, 2, 1}));
  state().group_flags = GF_IN_GROUP;  // no frame on the stack
  EXPECT_EQ(resume("B   ").code, PR_BAD_GROUP);
}

}  // namespace
}  // namespace attrbyte::parser::testing
