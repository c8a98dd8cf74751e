// The compiler's search for short lists: perturbed re-placements of the best order found so far,
// within a fixed number of placements, deterministic for a given list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compiler_placement.hpp"

namespace loomwire::detail {

// Lists of more transfers than this keep the passes' own result; the search's placements (below)
// cost about a second of CPU on lists of this size.
inline constexpr std::size_t SEARCH_MAX_TRANSFERS = 5000;
// The rows one walk over orders may place (a transfer placed once places each of its rows once).
inline constexpr std::uint64_t SEARCH_ROW_PLACEMENTS = 3'000'000;
// The rows the restarts of the time-driven order may place.
inline constexpr std::uint64_t SEARCH_RESTART_ROW_PLACEMENTS = 4'000'000;

// Shortens the timetable (`offsets` with horizon `horizon`, valid for `in`) in place when it finds
// a shorter one; leaves both unchanged otherwise. No timetable ends before `bound`: the search
// stops once it is met. Deterministic: the same input gives the same result. Places at most
// SEARCH_RESTART_ROW_PLACEMENTS and twice SEARCH_ROW_PLACEMENTS rows.
void search_schedule(const PlacementInput& in, Cycle bound, std::vector<Cycle>& offsets,
                     Cycle& horizon);

}  // namespace loomwire::detail
