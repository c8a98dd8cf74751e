// The compiler's search for short lists: perturbed re-placements of the best order found so far,
// within a fixed number of placements, deterministic for a given list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "compiler_bound.hpp"
#include "compiler_order.hpp"
#include "compiler_timelines.hpp"

namespace loomwire::detail {

// Lists of more transfers than this keep the passes' own result; the search's placements (below)
// cost about a second of CPU on lists of this size.
inline constexpr std::size_t SEARCH_MAX_TRANSFERS = 5000;
// The rows one search may place (a transfer placed once places each of its rows once).
inline constexpr std::uint64_t SEARCH_ROW_PLACEMENTS = 3'000'000;

struct SearchInput {
  std::span<const RowSpan> spans;           // every row's busy span, relative to offset 0
  std::span<const std::uint32_t> first_row;  // rows of transfer t: first_row[t] .. [t + 1]
  std::span<const std::uint32_t> send_start;
  std::span<const std::uint32_t> end;        // each transfer's span: its latest row's end
  const Adjacency* preds = nullptr;
  const Adjacency* succs = nullptr;
  std::size_t tiles = 0;
  Cycle bound = 0;  // no timetable ends earlier: the search stops once it is met
};

// Shortens the timetable (`offsets` with horizon `horizon`, valid for `in`) in place when it finds
// a shorter one; leaves both unchanged otherwise. Deterministic: the same input gives the same
// result. Places at most SEARCH_ROW_PLACEMENTS rows.
void search_schedule(const SearchInput& in, std::vector<Cycle>& offsets, Cycle& horizon);

}  // namespace loomwire::detail
