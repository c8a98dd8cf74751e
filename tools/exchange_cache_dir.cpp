/*
 * Keeps compiled exchanges as files in one directory and turns a later transfer list with the same
 * structure key into a result by rebinding the kept one. A compile request derives the key, reads
 * and decodes the entry of that name, and on success rebinds it and renews its modification time.
 * Otherwise it compiles, encodes the result, places it through a temporary file and a rename, then
 * evicts old entries down to the size limit. Cache trouble is collected as text beside the result
 * and does not replace it. Encoder and decoder share one field order, which has to change on both
 * sides together.
 */
#include "exchange_cache_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "loomwire/rebind.hpp"
#include "loomwire/version.hpp"

namespace loomwire::tool {
namespace {

// Cache entries - The binary form

// The first bytes of every entry, and the version of the form after them.
constexpr std::string_view MAGIC = "loomwire exchange\n";
// Fields carry no tags, so a reader can't notice a changed order or width by itself. Raise this
// number whenever put_payload and get_payload change, or old entries would be read with the wrong
// meaning.
constexpr std::uint32_t FORMAT_VERSION = 1;
// Written in the machine's own byte order; an entry of another order reads as foreign.
constexpr std::uint32_t BYTE_ORDER_MARK = 0x01020304;

// A 64-bit checksum of the payload: every 8 bytes mixed into the running value, so a changed,
// missing or moved byte changes it (not a defence against a forger: a hit is proven anyway).
std::uint64_t checksum(std::string_view bytes) {
  // Seeding with the length separates inputs that differ only in trailing zero bytes: the tail
  // below is padded with zeros, so "a" and "a" plus a zero byte would otherwise give the same sum.
  std::uint64_t sum = 0x6C6F6F6D77697265ULL ^ bytes.size();
  // Each step of this mixer can be undone, so two different inputs give two different outputs. A
  // change confined to one 8-byte word therefore can't cancel out in the words after it.
  const auto mix = [](std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
  };
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    // The copy through memcpy allows any alignment of the text; reading the bytes through a 64-bit
    // pointer would not.
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    sum = mix(sum ^ word);
  }
  // Takes the 0 to 7 bytes left over. With 11 bytes, the loop mixes bytes 0 to 7 and this word
  // holds the last three; with 16 it stays zero and is still mixed in.
  std::uint64_t last = 0;
  if (i < bytes.size()) std::memcpy(&last, bytes.data() + i, bytes.size() - i);
  return mix(sum ^ last ^ 0xFF);
}

// Appends values to a string owned by the caller, which has to outlive the writer. There is no
// padding between values.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // Callers name T explicitly, as in put<std::uint64_t>(size), because T alone decides how many
  // bytes go out. Leaving it to deduction would tie the form to the type of the argument.
  template <class T>
    requires std::is_trivially_copyable_v<T>
  void put(T value) {
    const auto* bytes = reinterpret_cast<const char*>(&value);  // NOLINT(*-reinterpret-cast)
    out_.append(bytes, sizeof value);
  }
  // The prefix counts elements, not bytes: three 32-bit values take 8 + 12 = 20 bytes. Elements go
  // out as they lie in memory, so changing the layout of a struct such as AddressSite changes the
  // form too.
  template <class T>
  void put_all(std::span<const T> values) {
    put<std::uint64_t>(values.size());
    const auto* bytes = reinterpret_cast<const char*>(values.data());  // NOLINT(*-reinterpret-cast)
    out_.append(bytes, values.size_bytes());
  }
  void put_text(std::string_view text) {
    put<std::uint64_t>(text.size());
    out_.append(text);
  }

 private:
  std::string& out_;
};

// Reads back what Writer wrote; any read past the end fails the whole reading.
class Reader {
 public:
  // Holds only a view, so the bytes must stay alive while reading. Vectors and strings that are
  // read out are copies.
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool at_end() const { return ok_ && bytes_.empty(); }

  // Failure sticks: after one short read each later get returns a zero value and consumes nothing.
  // This lets the callers read a whole run of fields and test the outcome once at the end.
  template <class T>
    requires std::is_trivially_copyable_v<T>
  T get() {
    T value{};
    if (!ok_ || sizeof value > bytes_.size()) {
      ok_ = false;
      return value;
    }
    bytes_.copy(reinterpret_cast<char*>(&value), sizeof value);  // NOLINT(*-reinterpret-cast)
    take(sizeof value);
    return value;
  }
  template <class T>
  void get_all(std::vector<T>& out) {
    const auto count = get<std::uint64_t>();
    // Dividing the rest avoids the overflow that count * sizeof(T) could have with a damaged
    // count, and the test comes before resize so that such a count can't ask for a huge
    // allocation.
    if (!ok_ || count > bytes_.size() / sizeof(T)) {
      ok_ = false;
      return;
    }
    out.resize(count);
    // NOLINTNEXTLINE(*-reinterpret-cast)
    bytes_.copy(reinterpret_cast<char*>(out.data()), count * sizeof(T));
    take(count * sizeof(T));
  }
  void get_text(std::string& out) {
    const auto count = get<std::uint64_t>();
    if (!ok_ || count > bytes_.size()) {
      ok_ = false;
      return;
    }
    out.assign(bytes_.substr(0, count));
    take(count);
  }
  // A count of items of at least `least_bytes` each that the rest can hold; 0 and failed if not.
  std::size_t count(std::size_t least_bytes) {
    const auto n = get<std::uint64_t>();
    if (!ok_ || n > bytes_.size() / least_bytes) {
      ok_ = false;
      return 0;
    }
    return n;
  }

 private:
  // Moves past n bytes already copied out. The test repeats the callers' own, since remove_prefix
  // has undefined behaviour beyond the end of the view.
  bool take(std::size_t n) {
    if (!ok_ || n > bytes_.size()) {
      ok_ = false;
      return false;
    }
    bytes_.remove_prefix(n);
    return true;
  }
  std::string_view bytes_;
  bool ok_ = true;
};

// Writes the fields in the exact order get_payload reads them. An optional becomes a flag byte and
// a value that is written even when absent, so the width is fixed and an absent horizon (0, 0)
// differs from a horizon of zero (1, 0).
void put_payload(Writer& w, const CompiledExchange& c) {
  const ProgramSet& set = c.programs;
  w.put<std::uint8_t>(set.horizon ? 1 : 0);
  w.put<std::uint32_t>(set.horizon.value_or(0));
  w.put<std::uint64_t>(set.programs.size());
  for (const TileProgram& program : set.programs) {
    w.put<std::uint16_t>(program.physical);
    w.put<std::uint8_t>(program.logical ? 1 : 0);
    w.put<std::uint16_t>(program.logical.value_or(0));
    w.put_all<Word>(program.words);
    w.put_text(program.role);
    w.put_text(program.description);
  }
  w.put_text(set.title);
  w.put<std::uint64_t>(set.stored.size());
  for (const StoredWords& stored : set.stored) {
    w.put_text(stored.what);
    w.put<std::uint16_t>(stored.physical);
    w.put<std::uint32_t>(stored.address);
    w.put_all<Word>(stored.words);
  }
  w.put<std::uint64_t>(c.placements.size());
  for (const TransferPlacement& p : c.placements) {
    w.put<std::uint32_t>(p.offset);
    w.put<std::uint32_t>(p.send_start);
    w.put<std::uint32_t>(p.send_end);
    w.put_all<std::uint32_t>(p.receiver_ends);
  }
  const ExchangeFigures& f = c.figures;
  w.put<std::uint32_t>(f.lower_bound);
  w.put<double>(f.ratio);
  w.put<std::uint64_t>(f.total_words);
  w.put<std::uint64_t>(f.largest_program_words);
  w.put<std::uint8_t>(f.optimal ? 1 : 0);
  w.put<std::uint16_t>(f.bottleneck_tile);
  w.put<double>(f.bottleneck_busy);
  w.put_all<std::uint32_t>(f.binding_chain);
  w.put<std::uint16_t>(f.largest_program_tile);
  const Relocations& r = c.relocations;
  w.put<std::uint8_t>(static_cast<std::uint8_t>(r.scheduler));
  w.put_all<std::uint32_t>(r.order);
  w.put_all<std::uint32_t>(r.words);
  w.put_all<std::uint32_t>(r.first_site);
  w.put_all<AddressSite>(r.sites);
  w.put_all<std::uint16_t>(r.tiles);
  w.put_all<std::uint32_t>(r.first_after);
  w.put_all<std::uint32_t>(r.after);
}

bool get_payload(Reader& r, CompiledExchange& c) {
  ProgramSet& set = c.programs;
  const bool has_horizon = r.get<std::uint8_t>() != 0;
  const auto horizon = r.get<std::uint32_t>();
  if (has_horizon) set.horizon = horizon;
  // The least size of one program: three 8-byte length prefixes (words, role, description) and 5
  // bytes for the physical tile, the flag and the logical tile, 29 in all. With 100 bytes left, a
  // count above 3 fails, and resize gets 0.
  set.programs.resize(r.count(8 + 8 + 8 + 5));
  for (TileProgram& program : set.programs) {
    program.physical = r.get<std::uint16_t>();
    const bool has_logical = r.get<std::uint8_t>() != 0;
    const auto logical = r.get<std::uint16_t>();
    if (has_logical) program.logical = logical;
    r.get_all(program.words);
    r.get_text(program.role);
    r.get_text(program.description);
  }
  r.get_text(set.title);
  // At least 22 bytes each: the text's length, the tile, the address and the length of the words.
  set.stored.resize(r.count(8 + 2 + 4 + 8));
  for (StoredWords& stored : set.stored) {
    r.get_text(stored.what);
    stored.physical = r.get<std::uint16_t>();
    stored.address = r.get<std::uint32_t>();
    r.get_all(stored.words);
  }
  // At least 20 bytes each: three 32-bit values and the length of receiver_ends.
  c.placements.resize(r.count(12 + 8));
  for (TransferPlacement& p : c.placements) {
    p.offset = r.get<std::uint32_t>();
    p.send_start = r.get<std::uint32_t>();
    p.send_end = r.get<std::uint32_t>();
    r.get_all(p.receiver_ends);
  }
  ExchangeFigures& f = c.figures;
  f.lower_bound = r.get<std::uint32_t>();
  f.ratio = r.get<double>();
  f.total_words = r.get<std::uint64_t>();
  f.largest_program_words = r.get<std::uint64_t>();
  f.optimal = r.get<std::uint8_t>() != 0;
  f.bottleneck_tile = r.get<std::uint16_t>();
  f.bottleneck_busy = r.get<double>();
  r.get_all(f.binding_chain);
  f.largest_program_tile = r.get<std::uint16_t>();
  Relocations& l = c.relocations;
  const auto scheduler = r.get<std::uint8_t>();
  // Checked before the cast, so that a number beyond the named schedulers is refused here. A
  // failed read yields 0 and passes this test; at_end below catches it.
  if (scheduler >= enum_names(Scheduler{}).size()) return false;
  l.scheduler = static_cast<Scheduler>(scheduler);
  r.get_all(l.order);
  r.get_all(l.words);
  r.get_all(l.first_site);
  r.get_all(l.sites);
  r.get_all(l.tiles);
  r.get_all(l.first_after);
  r.get_all(l.after);
  // True only if no read failed and no byte is left over, so a payload with extra bytes at its end
  // is refused as well.
  return r.at_end();
}

// The header: magic, form, byte order, the compiled exchange's version, the library's version,
// the key, then the payload's length and checksum.
std::string header(std::uint64_t key, std::string_view payload) {
  // Apart from the version text, the fields have fixed widths: 18 bytes of magic, three 4-byte
  // numbers, the text's 8-byte length and three 8-byte numbers, 62 bytes plus the text.
  // decode_cache_entry relies on this to find where the payload starts.
  std::string out;
  Writer w(out);
  out.append(MAGIC);
  w.put<std::uint32_t>(FORMAT_VERSION);
  w.put<std::uint32_t>(BYTE_ORDER_MARK);
  w.put<std::uint32_t>(COMPILED_EXCHANGE_VERSION);
  w.put_text(LOOMWIRE_VERSION_STRING);
  w.put<std::uint64_t>(key);
  w.put<std::uint64_t>(payload.size());
  w.put<std::uint64_t>(checksum(payload));
  return out;
}

// Cache entries - The directory

std::string system_reason(int error) {
  return std::strerror(error);  // NOLINT(concurrency-mt-unsafe)
}

// Writes all of `bytes` to `fd`; false (errno set) when it cannot.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may accept fewer bytes than asked, so the loop goes on with the remainder; an
    // interrupted call is simply repeated.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The whole file at `path`, or nothing when it is absent or unreadable (a missing entry).
std::optional<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info{};
  std::optional<std::string> out;
  // Directories, pipes and other things that aren't regular files count as absent.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        failed = got < 0;
        break;
      }
      done += static_cast<std::size_t>(got);
    }
    // If the file got shorter after fstat, only the bytes really read are returned. The length
    // check in decode_cache_entry then refuses the entry.
    bytes.resize(done);
    if (!failed) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Sixteen digits with leading zeros, lowest digit placed last: 0x1f gives 000000000000001f. evict
// recognises entries by this fixed length.
std::string hex_key(std::uint64_t key) {
  static constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string out(16, '0');
  for (std::size_t i = 0; i < 16; ++i) out[15 - i] = DIGITS[(key >> (4 * i)) & 0xF];
  return out;
}

constexpr std::string_view ENTRY_SUFFIX = ".lwx";
constexpr std::string_view TEMPORARY_PREFIX = ".tmp-";
// A temporary this old is left by a process that ended while writing it.
constexpr std::time_t STALE_TEMPORARY_SECONDS = 3600;

// Removes the least recently used entries until the directory holds at most `limit` bytes of
// entries, never `keep`; and temporaries left by ended processes.
void evict(const std::string& directory, std::uint64_t limit, const std::string& keep) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  struct Entry {
    struct timespec used{};
    std::uint64_t bytes = 0;
    std::string path;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  const std::time_t now = std::time(nullptr);
  while (const dirent* item = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one stream
    const std::string_view name = item->d_name;
    const std::string path = directory + "/" + std::string(name);
    struct stat info{};
    // lstat doesn't follow symbolic links, so a link is skipped and neither counted nor removed.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (name.starts_with(TEMPORARY_PREFIX)) {
      if (now - info.st_mtim.tv_sec > STALE_TEMPORARY_SECONDS) ::unlink(path.c_str());
      continue;
    }
    // Only names of 16 characters plus the suffix, 20 in all, are candidates, which leaves other
    // files in the directory alone.
    if (!name.ends_with(ENTRY_SUFFIX) || name.size() != 16 + ENTRY_SUFFIX.size()) continue;
    const auto bytes = static_cast<std::uint64_t>(info.st_size);
    // The kept entry counts towards the total but isn't listed for removal. With a limit of 100, a
    // kept entry of 40 and others of 30 (oldest) and 50, the total is 120; removing the 30 gives
    // 90 and the loop below stops.
    total += bytes;
    if (path != keep) entries.push_back({info.st_mtim, bytes, path});
  }
  ::closedir(dir);
  // Oldest modification time first. A hit in compile renews that time, which makes this the order
  // of last use rather than of creation.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                          : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const Entry& entry : entries) {
    if (total <= limit) break;
    // Another process may have removed it first: the bytes are gone either way.
    ::unlink(entry.path.c_str());
    total -= entry.bytes;
  }
}

}  // namespace

// The payload is built first because the header holds its length and checksum.
std::string encode_cache_entry(std::uint64_t key, const CompiledExchange& compiled) {
  std::string payload;
  Writer w(payload);
  put_payload(w, compiled);
  return header(key, payload) + payload;
}

// Returns nothing for any mismatch, be it in magic, versions, byte order, key, length, checksum or
// fields. The caller treats them all alike and compiles again.
std::optional<CompiledExchange> decode_cache_entry(std::string_view bytes, std::uint64_t key) {
  if (!bytes.starts_with(MAGIC)) return std::nullopt;
  Reader r(bytes.substr(MAGIC.size()));
  std::string version;
  const auto form = r.get<std::uint32_t>();
  const auto order = r.get<std::uint32_t>();
  const auto compiled_version = r.get<std::uint32_t>();
  r.get_text(version);
  const auto entry_key = r.get<std::uint64_t>();
  const auto length = r.get<std::uint64_t>();
  const auto sum = r.get<std::uint64_t>();
  // The header's length once its version text is known to be this library's.
  const std::size_t head = header(key, {}).size();
  // The order matters: head is compared with the size before the subtraction, which would wrap
  // around for a short input. The length must match exactly, so both a cut and an extended file
  // are refused.
  if (!r.ok() || form != FORMAT_VERSION || order != BYTE_ORDER_MARK ||
      compiled_version != COMPILED_EXCHANGE_VERSION || version != LOOMWIRE_VERSION_STRING ||
      entry_key != key || head > bytes.size() || length != bytes.size() - head) {
    return std::nullopt;
  }
  const std::string_view payload = bytes.substr(head);
  if (checksum(payload) != sum) return std::nullopt;
  Reader p(payload);
  CompiledExchange compiled;
  if (!get_payload(p, compiled)) return std::nullopt;
  return compiled;
}

std::string ExchangeCacheDir::entry_path(std::uint64_t key) const {
  return directory_ + "/" + hex_key(key) + std::string(ENTRY_SUFFIX);
}

// Returns nothing on success and otherwise a message for the user.
std::optional<std::string> ExchangeCacheDir::store(std::uint64_t key,
                                                   const CompiledExchange& compiled) const {
  const std::string bytes = encode_cache_entry(key, compiled);
  const auto problem = [&](std::string_view what, int error) {
    return "cache: could not " + std::string(what) + " in " + directory_ + " (" +
           system_reason(error) + "); the result is compiled, not stored";
  };
  // Tested before the directory is touched. An entry past this point fits the limit by itself, so
  // evict can keep it and still reach the limit by removing others.
  if (bytes.size() > limit_bytes_) {
    return "cache: the compiled exchange (" + std::to_string(bytes.size()) +
           " bytes) is larger than the cache limit; it is not stored";
  }
  // An existing directory is the usual case and no error. Only the last part of the path is made;
  // a missing parent is reported.
  if (::mkdir(directory_.c_str(), 0777) != 0 && errno != EEXIST) {
    return problem("make the directory", errno);
  }
  // A name no other process or call uses: the process, a counter and the clock.
  static std::atomic<std::uint64_t> counter{0};
  struct timespec now{};
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  // The temporary lies in the same directory as the entry, so the rename stays within one file
  // system and replaces an older entry in a single step. Readers see the old file or the complete
  // new one.
  const std::string temporary = directory_ + "/" + std::string(TEMPORARY_PREFIX) + hex_key(key) +
                                "-" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter.fetch_add(1)) + "-" +
                                std::to_string(now.tv_nsec);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return problem("create an entry", errno);
  // The data is forced to disk before the rename; otherwise a crash could leave the final name on
  // a file whose contents were not yet written.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return problem("write an entry", error);
  }
  // close can report a write error that was delayed until now, so its failure also discards the
  // temporary.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return problem("write an entry", error);
  }
  const std::string path = entry_path(key);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return problem("place an entry", error);
  }
  // Runs after the rename so that the new entry is included in the total.
  evict(directory_, limit_bytes_, path);
  return std::nullopt;
}

std::expected<CompiledExchange, CompileError> ExchangeCacheDir::compile(
    const Topology& topology, std::span<const Transfer> transfers, const CompileOptions& options,
    CacheUse& use) const {
  // Clears what an earlier call left in the caller's object.
  use = CacheUse{};
  const auto key = structure_key(topology, transfers, options);
  // Without a key nothing can be looked up or stored: the list is compiled directly, and use stays
  // a miss without problems.
  if (!key) return compile_exchange(topology, transfers, options);
  const std::string path = entry_path(*key);
  // An absent file is an ordinary miss and adds no message. An entry that decodes but can't be
  // rebound to these transfers is also passed over silently, and the store below then replaces it.
  if (const std::optional<std::string> bytes = read_file(path)) {
    std::optional<CompiledExchange> kept = decode_cache_entry(*bytes, *key);
    if (!kept) {
      use.problems.push_back("cache: the entry " + path +
                             " is damaged or of another version; compiled again");
    } else if (auto rebound = rebind(topology, *kept, transfers)) {
      use.hit = true;
      // The entry's modification time is its last use, for the eviction's order.
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
      return *std::move(rebound);
    }
  }
  auto compiled = compile_exchange(topology, transfers, options);
  // A compile error goes back to the caller and is not kept, so the same list is tried afresh next
  // time. A failed store only adds a message.
  if (compiled) {
    if (auto problem = store(*key, *compiled)) use.problems.push_back(*std::move(problem));
  }
  return compiled;
}

// Everything that isn't a hit reads as one miss, including a list that has no key.
std::string cache_line(const CacheUse& use, std::string_view directory) {
  return std::string("cache: ") + (use.hit ? "1 hit, 0 misses" : "0 hits, 1 miss") + " in " +
         std::string(directory);
}

}  // namespace loomwire::tool
