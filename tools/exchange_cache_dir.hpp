// Compiled exchanges kept in a directory, so that a later run (or another process) compiling a
// list of the same shape pays a rebind instead of a compile.
//
// Each entry is one file named by the list's structure key (`<16 hex digits>.lwx`): a header
// (format, the library's version, the key, the payload's length and checksum) and the compiled
// exchange in a compact binary form. An entry is written whole to a temporary in the directory,
// flushed to disk and renamed into place, so a reader sees a whole entry or none, and several
// processes may fill one directory at once (the last rename of a key wins; both are whole). An
// entry is never trusted: a short, foreign (another library version or format) or damaged one
// (its checksum) is passed over and compiled again, and a hit is rebound, which checks the list's
// shape against the entry's relocation table and proves the data flow. The directory is kept
// under a size limit by removing the least recently used entries (a hit refreshes an entry's
// modification time). A directory that cannot be made, read or written never changes a result:
// the list is compiled as without the cache and the problem is noted for the caller to print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loomwire/compiler.hpp"
#include "loomwire/exchange.hpp"
#include "loomwire/topology.hpp"

namespace loomwire::tool {

// The size limit of a cache directory unless given: 1 GiB (a whole-die all-to-all's entry is
// about 100 MB).
inline constexpr std::uint64_t DEFAULT_CACHE_LIMIT_BYTES = std::uint64_t{1} << 30;

// The binary form of an entry, and the reading of one back: nothing when `bytes` is not a whole,
// undamaged entry of this format and library version for `key`.
[[nodiscard]] std::string encode_cache_entry(std::uint64_t key, const CompiledExchange& compiled);
[[nodiscard]] std::optional<CompiledExchange> decode_cache_entry(std::string_view bytes,
                                                                 std::uint64_t key);

// What one compile through the directory did.
struct CacheUse {
  bool hit = false;
  std::vector<std::string> problems;  // sentences about the directory, for standard error
};

class ExchangeCacheDir {
 public:
  ExchangeCacheDir(std::string directory, std::uint64_t limit_bytes)
      : directory_(std::move(directory)), limit_bytes_(limit_bytes) {}

  // What compile_exchange(topology, transfers, options) gives, errors included: a rebind of the
  // kept entry when there is one that rebinds (a hit), else a compile, whose result is then
  // stored (a miss). `use` says which, and what went wrong with the directory.
  [[nodiscard]] std::expected<CompiledExchange, CompileError> compile(
      const Topology& topology, std::span<const Transfer> transfers, const CompileOptions& options,
      CacheUse& use) const;

  // The file of `key` in the directory.
  [[nodiscard]] std::string entry_path(std::uint64_t key) const;

  // Stores `compiled` as the entry of `key` (write, flush, rename), then removes the least
  // recently used entries past the limit (never the new one). A sentence when it could not.
  [[nodiscard]] std::optional<std::string> store(std::uint64_t key,
                                                 const CompiledExchange& compiled) const;

 private:
  std::string directory_;
  std::uint64_t limit_bytes_;
};

// `cache: hit` or `cache: miss`, with the directory: the line `compile --cache` prints on
// standard error.
[[nodiscard]] std::string cache_line(const CacheUse& use, std::string_view directory);

}  // namespace loomwire::tool
