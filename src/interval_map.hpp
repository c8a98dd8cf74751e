// Stretches of a line of words (a tile's memory, counted in words), each with a value: what the
// checker knows of each stretch of a tile's memory, judged by time or followed for provenance.
// Stretches never overlap; words outside every stretch hold nothing yet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>

namespace loomwire::detail {

// `Value::from(offset)` is the value of the part of a stretch that starts `offset` words into it:
// the value itself when it is the same all along, or one that counts along the words (an origin
// address, say).
template <class Value>
class IntervalMap {
 public:
  struct Stretch {
    std::uint64_t last = 0;  // one past its last word
    Value value{};
  };
  using Map = std::map<std::uint64_t, Stretch>;  // by first word
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  [[nodiscard]] bool empty() const noexcept { return map_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  iterator begin() noexcept { return map_.begin(); }
  iterator end() noexcept { return map_.end(); }
  const_iterator begin() const noexcept { return map_.begin(); }
  const_iterator end() const noexcept { return map_.end(); }

  // Makes `at` the first word of a stretch, when a stretch runs across it.
  void split(std::uint64_t at) {
    auto it = map_.upper_bound(at);
    if (it == map_.begin()) return;
    --it;
    if (it->first < at && it->second.last > at) {
      const Stretch tail{it->second.last, it->second.value.from(at - it->first)};
      it->second.last = at;
      map_.emplace_hint(std::next(it), at, tail);
    }
  }

  // Makes [first, last) covered by stretches that start and end on its bounds, the words that
  // held nothing with `fill`; returns the first of them (the end when first == last).
  iterator cover(std::uint64_t first, std::uint64_t last, const Value& fill) {
    split(first);
    split(last);
    std::uint64_t at = first;
    auto it = map_.lower_bound(first);
    while (at < last) {
      if (it == map_.end() || it->first > at) {
        const std::uint64_t gap_end = it == map_.end() ? last : std::min(last, it->first);
        it = map_.emplace_hint(it, at, Stretch{gap_end, fill});
      }
      at = it->second.last;
      ++it;
    }
    return map_.find(first);
  }

  // Makes [first, last) one stretch of `value` (nothing when first == last).
  void assign(std::uint64_t first, std::uint64_t last, const Value& value) {
    if (first >= last) return;
    split(first);
    split(last);
    map_.erase(map_.lower_bound(first), map_.lower_bound(last));
    map_.emplace(first, Stretch{last, value});
  }

  // Calls `visit(at, end, value)` for consecutive pieces of [first, last) in order: `value`
  // points at the value of the piece (from its own first word), or is null where nothing is.
  template <class Visit>
  void read(std::uint64_t first, std::uint64_t last, Visit&& visit) const {
    std::uint64_t at = first;
    auto it = map_.upper_bound(first);
    if (it != map_.begin() && std::prev(it)->second.last > first) --it;
    while (at < last) {
      if (it == map_.end() || it->first > at) {
        const std::uint64_t end = it == map_.end() ? last : std::min(last, it->first);
        visit(at, end, static_cast<const Value*>(nullptr));
        at = end;
        continue;
      }
      const std::uint64_t end = std::min(last, it->second.last);
      const Value value = it->second.value.from(at - it->first);
      visit(at, end, &value);
      at = end;
      ++it;
    }
  }

 private:
  Map map_;
};

}  // namespace loomwire::detail
