// Who gets a place at a full door: the source that holds the most gives one up, the place that got
// least far (the longest waiting among those) first; a source holding one place keeps it while any
// holds more; a direct source at its own bound is closed, a relay at its bound makes room among
// its own; a place handed to a session is never taken.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admission.hpp"

namespace {

using tavrik_session::share::choose_place;
using tavrik_session::share::DoorBounds;
using tavrik_session::share::DoorChoice;
using tavrik_session::share::Held;
using tavrik_session::share::Newcomer;
using tavrik_session::share::Stage;
using Verdict = DoorChoice::Verdict;

// A place as a row writes it: its source, its stage, and the second it reached it.
struct Row {
  std::string source;
  Stage stage = Stage::Connecting;
  int since = 0;
  bool kept = false;
};

struct Case {
  const char* what;
  std::vector<Row> held;
  std::string newcomer;
  bool relayed;
  DoorBounds bounds;
  Verdict verdict;
  std::size_t place = 0;  // with Take
};

constexpr auto C = Stage::Connecting;
constexpr auto S = Stage::Secured;
constexpr auto I = Stage::Identified;

TEST(Admission, AFullDoorGivesANewcomerThePlaceTheRulesChoose) {
  const Case cases[] = {
      {"room in total and at the source", {{"a", C, 1}, {"a", C, 2}}, "b", false, {4, 2}, Verdict::Room},
      {"a direct source at its own bound is closed, though there is room",
       {{"a", C, 1}, {"a", C, 2}}, "a", false, {4, 2}, Verdict::Closed},
      {"a new source takes from the one that holds the most, not the lone one that got least far",
       {{"b", C, 1}, {"a", I, 2}, {"a", I, 3}, {"a", I, 4}}, "c", false, {4, 4}, Verdict::Take, 1},
      {"among the places of the source that holds the most, the one that got least far goes first",
       {{"a", I, 1}, {"a", S, 2}, {"a", C, 3}, {"b", C, 0}}, "c", false, {4, 4}, Verdict::Take, 2},
      {"and among those that got as far, the one that has waited there longest",
       {{"a", I, 5}, {"a", I, 2}, {"a", I, 9}, {"b", I, 0}}, "c", false, {4, 4}, Verdict::Take, 1},
      {"sources that tie for the most are one pool",
       {{"a", I, 1}, {"a", I, 2}, {"b", S, 7}, {"b", I, 3}}, "c", false, {4, 4}, Verdict::Take, 2},
      {"a source one behind the most does not take from it: that would only turn the two round",
       {{"a", C, 1}, {"a", C, 2}, {"a", C, 3}, {"b", C, 4}, {"b", C, 5}}, "b", false, {5, 5}, Verdict::Closed},
      {"a source two behind does",
       {{"a", C, 1}, {"a", C, 2}, {"a", C, 3}, {"b", C, 4}}, "b", false, {4, 5}, Verdict::Take, 0},
      {"when every source holds one place, a new one takes the place that got least far",
       {{"a", I, 1}, {"b", C, 5}, {"c", I, 0}}, "d", false, {3, 2}, Verdict::Take, 1},
      {"but a source already holding its one place waits its turn",
       {{"a", I, 1}, {"b", C, 5}, {"c", I, 0}}, "b", false, {3, 2}, Verdict::Closed},
      {"a relay at its bound makes room among its own, whoever else holds more",
       {{"x", C, 0}, {"x", C, 0}, {"x", C, 0}, {"relay", I, 1}, {"relay", C, 6}, {"relay", I, 2}},
       "relay", true, {8, 3}, Verdict::Take, 4},
      {"a place handed to a session is never taken",
       {{"a", C, 1, true}, {"a", C, 2}, {"b", I, 3}}, "c", false, {3, 3}, Verdict::Take, 1},
      {"and when only such places are left to take, the newcomer is closed",
       {{"relay", C, 1, true}, {"relay", C, 2, true}}, "relay", true, {8, 2}, Verdict::Closed},
  };
  const auto zero = std::chrono::steady_clock::time_point{};
  for (const auto& c : cases) {
    std::vector<Held> held;
    for (const auto& row : c.held) held.push_back(Held{row.source, row.stage, zero + std::chrono::seconds(row.since), row.kept});
    const DoorChoice choice = choose_place(held, Newcomer{c.newcomer, c.relayed}, c.bounds);
    EXPECT_EQ(choice.verdict, c.verdict) << c.what;
    if (c.verdict == Verdict::Take) {
      EXPECT_EQ(choice.place, c.place) << c.what;
    }
  }
}

}  // namespace
