#include "interval_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace loomwire::detail {
namespace {

// A value that counts along its stretch (an origin address, say), with a tag to tell writes apart.
struct Counted {
  std::uint32_t tag = 0;
  std::uint64_t base = 0;  // the value of the stretch's first word
  Counted from(std::uint64_t offset) const { return {tag, base + offset}; }
  friend bool operator==(const Counted&, const Counted&) = default;
};

constexpr std::uint64_t LINE = 96;

// The same line kept word by word.
using Model = std::vector<std::optional<Counted>>;

// Every word of the map against the model, read in one piece and in pieces of random bounds;
// stretches never overlap.
void expect_same(const IntervalMap<Counted>& map, const Model& model, std::mt19937& random) {
  std::uint64_t previous_end = 0;
  for (const auto& [first, stretch] : map) {
    ASSERT_LT(first, stretch.last);
    ASSERT_LE(previous_end, first);
    previous_end = stretch.last;
  }
  std::uniform_int_distribution<std::uint64_t> bound(0, LINE);
  for (int k = 0; k < 4; ++k) {
    std::uint64_t first = bound(random), last = bound(random);
    if (k == 0) first = 0, last = LINE;
    if (first > last) std::swap(first, last);
    std::uint64_t at_expected = first;
    map.read(first, last, [&](std::uint64_t at, std::uint64_t end, const Counted* value) {
      ASSERT_EQ(at, at_expected);
      ASSERT_LT(at, end);
      for (std::uint64_t w = at; w < end; ++w) {
        if (value == nullptr) {
          ASSERT_FALSE(model[w]) << "word " << w;
        } else {
          ASSERT_EQ(model[w], value->from(w - at)) << "word " << w;
        }
      }
      at_expected = end;
    });
    ASSERT_EQ(at_expected, last);
  }
}

TEST(IntervalMapTest, AgreesWithAWordByWordModelOverRandomOperations) {
  std::mt19937 random(71);
  std::uniform_int_distribution<std::uint64_t> bound(0, LINE);
  std::uniform_int_distribution<int> operation(0, 2);
  for (int run = 0; run < 40; ++run) {
    IntervalMap<Counted> map;
    Model model(LINE);
    for (std::uint32_t step = 1; step <= 60; ++step) {
      std::uint64_t first = bound(random), last = bound(random);
      if (first > last) std::swap(first, last);
      const Counted value{step, 1000 * std::uint64_t{step}};
      switch (operation(random)) {
        case 0:  // assign
          map.assign(first, last, value);
          for (std::uint64_t w = first; w < last; ++w) model[w] = value.from(w - first);
          break;
        case 1: {  // cover: gaps take the fill from their own first word
          const auto it = map.cover(first, last, value);
          std::uint64_t at = first;
          for (auto s = it; at < last; ++s) {
            ASSERT_NE(s, map.end());
            ASSERT_EQ(s->first, at);
            at = s->second.last;
          }
          ASSERT_EQ(at, last);
          for (std::uint64_t w = first; w < last;) {
            if (model[w]) {
              ++w;
              continue;
            }
            const std::uint64_t gap = w;
            for (; w < last && !model[w]; ++w) model[w] = value.from(w - gap);
          }
          break;
        }
        default:  // split changes no word
          map.split(first);
          break;
      }
      SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(step));
      expect_same(map, model, random);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace loomwire::detail
