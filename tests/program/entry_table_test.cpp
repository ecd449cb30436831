#include "program/entry_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace attrbyte::program {
namespace {

struct Listed {
  std::string name, alias;
  std::uint64_t handle;
};

// The order a plain std::sort by the whole names gives, ties included: the walk's order.
std::vector<Listed> by_whole_names(std::vector<Listed> listed) {
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
  return listed;
}

void expect_sorted_as_by_whole_names(const std::vector<Listed>& listed, const std::string& what) {
  EntryTable table;
  for (const Listed& l : listed) {
    storage::DirectoryEntry entry;
    entry.name = l.name;
    entry.alias = l.alias;
    entry.handle = l.handle;
    table.add(entry);
  }
  table.sort_by_name();
  const std::vector<Listed> expected = by_whole_names(listed);
  ASSERT_EQ(table.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const EntryTable::Entry got = table[i];
    // Entries of equal names are told apart by their aliases and handles.
    ASSERT_EQ(std::string(got.name), expected[i].name) << what << " at " << i;
    ASSERT_EQ(std::string(got.alias), expected[i].alias) << what << " at " << i;
    ASSERT_EQ(got.handle, expected[i].handle) << what << " at " << i;
  }
}

// Names of 0 to 12 bytes from a few bytes, 00h and bytes above 7Fh among them, so that many are
// equal, many are prefixes of others and many differ only behind their first 8 bytes.
std::vector<Listed> random_listing(std::mt19937& random, std::size_t count) {
  static constexpr char bytes[] = {'\0', 'A', 'B', 'a', '~', '\x7f', '\x80', '\xff'};
  std::vector<Listed> listed;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = random() % 13;
    std::string name;
    for (std::size_t k = 0; k < length; ++k)
      name += bytes[random() % (k < 7 ? 2 : sizeof bytes)];
    if (!name.empty() && random() % 3 == 0) name[name.size() / 2] = bytes[random() % 8];
    listed.push_back({name, random() % 4 == 0 ? "ALIAS" + std::to_string(i) : "", i + 1});
  }
  return listed;
}

TEST(EntryTableTest, SortsAsTheWholeNamesDoTiesIncluded) {
  std::mt19937 random(1);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{17},
                                  std::size_t{300}, std::size_t{5000}})
    for (int round = 0; round < 4; ++round)
      expect_sorted_as_by_whole_names(
          random_listing(random, count),
          std::to_string(count) + " names, round " + std::to_string(round));
}

TEST(EntryTableTest, ListingsAlreadyInOrderOrNearlySo) {
  std::vector<Listed> in_order;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%07u.TXT", static_cast<unsigned>(i));
    in_order.push_back({name, "", i + 1});
  }
  expect_sorted_as_by_whole_names(in_order, "in order");
  std::vector<Listed> reversed(in_order.rbegin(), in_order.rend());
  expect_sorted_as_by_whole_names(reversed, "reversed");
  // In order but for equal neighbours, whose order is the sort's, and one name out of place.
  std::vector<Listed> ties = in_order;
  ties[500].name = ties[499].name;
  ties[501].name = ties[499].name;
  expect_sorted_as_by_whole_names(ties, "with ties");
  std::vector<Listed> one_out = in_order;
  std::swap(one_out[10], one_out[900]);
  expect_sorted_as_by_whole_names(one_out, "one out of place");
  // Names that differ only behind their first 8 bytes, or by their length there.
  expect_sorted_as_by_whole_names({{"ABCDEFGHZ", "", 1},
                                   {"ABCDEFGH", "", 2},
                                   {"ABCDEFGHA", "", 3},
                                   {"ABC", "", 4},
                                   {std::string("ABC\0", 4), "", 5},
                                   {"ABC\x80", "", 6},
                                   {"", "", 7},
                                   {"ABCDEFGH\xff", "", 8},
                                   {"ABCDEFGH", "", 9}},
                                  "long prefixes");
}

}  // namespace
}  // namespace attrbyte::program
