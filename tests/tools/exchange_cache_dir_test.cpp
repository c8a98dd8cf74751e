// The cache directory of compiled exchanges: its entries read back whole or not at all, and
// `compile --cache` never prints other than a compile would, whatever the directory holds.
#include "exchange_cache_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loomwire/formats.hpp"
#include "loomwire/loomwire.hpp"
#include "tools/tool_run.hpp"

namespace {

using loomwire::tool_test::contains;
using loomwire::tool_test::loomwire;
using loomwire::tool_test::shell;
using loomwire::tool_test::ToolRun;
using namespace loomwire;
using loomwire::tool::CacheUse;
using loomwire::tool::decode_cache_entry;
using loomwire::tool::encode_cache_entry;
using loomwire::tool::ExchangeCacheDir;
namespace fs = std::filesystem;

std::string fresh_dir(const std::string& name) {
  const std::string path = ::testing::TempDir() + "cache_" + std::to_string(getpid()) + "_" + name;
  fs::remove_all(path);
  return path;
}

std::vector<Transfer> random_list(std::uint32_t seed, std::uint32_t count = 60) {
  return make_pattern(Topology::t1472(), PatternRequest{.kind = PatternKind::Random,
                                                        .first = 0,
                                                        .last = 31,
                                                        .words = 3,
                                                        .transfers = count,
                                                        .seed = seed})
      .value();
}

// Every address moved by `step` bytes, up when the highest buffer leaves room, else down.
std::vector<Transfer> moved(std::vector<Transfer> transfers, std::uint32_t step) {
  std::uint64_t top = 0;
  for (const Transfer& t : transfers) {
    top = std::max<std::uint64_t>(top, t.source_address + 4ULL * t.words);
    for (const TransferReceiver& r : t.receivers) {
      top = std::max<std::uint64_t>(top, r.address + 4ULL * t.words);
    }
  }
  const bool up = top + step <= TILE_MEMORY_BYTES;
  const auto move = [&](std::uint32_t& address) { address = up ? address + step : address - step; };
  for (Transfer& t : transfers) {
    move(t.source_address);
    for (TransferReceiver& r : t.receivers) move(r.address);
  }
  return transfers;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> entries(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& item : fs::directory_iterator(dir)) out.push_back(item.path());
  return out;
}

// An entry reads back as what was stored; every shorter prefix of it, and every change of one
// byte (header or payload), reads as no entry; so does the entry under another key.
TEST(ExchangeCacheDirTest, EntriesReadBackWholeOrNotAtAll) {
  const std::vector<Transfer> list = random_list(3, 12);
  const auto compiled = compile_exchange(Topology::t1472(), list);
  ASSERT_TRUE(compiled);
  const std::string bytes = encode_cache_entry(77, *compiled);
  const auto back = decode_cache_entry(bytes, 77);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == *compiled);
  EXPECT_FALSE(decode_cache_entry(bytes, 78));
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_FALSE(decode_cache_entry(std::string_view(bytes).substr(0, length), 77)) << length;
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ (1 << (at % 8)));
    EXPECT_FALSE(decode_cache_entry(changed, 77)) << "byte " << at;
  }
  EXPECT_FALSE(decode_cache_entry(bytes + "x", 77));
}

// A miss stores, a hit rebinds: both give what compile_exchange gives, for lists of the same
// shape with other addresses; past the limit the least recently used entry goes.
TEST(ExchangeCacheDirTest, HitsRebindAndTheLeastRecentlyUsedEntryGoes) {
  const std::string dir = fresh_dir("lru");
  const std::vector<std::vector<Transfer>> lists = {random_list(1), random_list(2), random_list(4)};
  std::vector<std::uint64_t> sizes;
  for (const auto& list : lists) {
    sizes.push_back(
        encode_cache_entry(0, compile_exchange(Topology::t1472(), list).value()).size());
  }
  // Room for two entries, not three.
  const ExchangeCacheDir cache(dir, sizes[0] + sizes[1] + sizes[2] - 1);
  CacheUse use;
  const auto compile_and_compare = [&](const std::vector<Transfer>& list) {
    const auto got = cache.compile(Topology::t1472(), list, {}, use);
    const auto fresh = compile_exchange(Topology::t1472(), list);
    EXPECT_TRUE(got && fresh && *got == *fresh);
    EXPECT_TRUE(use.problems.empty()) << use.problems.front();
    return use.hit;
  };
  EXPECT_FALSE(compile_and_compare(lists[0]));
  EXPECT_FALSE(compile_and_compare(lists[1]));
  EXPECT_TRUE(compile_and_compare(moved(lists[0], 4)));  // list 0 is now the most recent
  EXPECT_FALSE(compile_and_compare(lists[2]));           // list 1 goes
  const auto key = [](const std::vector<Transfer>& list) {
    return structure_key(Topology::t1472(), list).value();
  };
  EXPECT_TRUE(fs::exists(cache.entry_path(key(lists[0]))));
  EXPECT_FALSE(fs::exists(cache.entry_path(key(lists[1]))));
  EXPECT_TRUE(fs::exists(cache.entry_path(key(lists[2]))));
  EXPECT_TRUE(compile_and_compare(moved(lists[2], 8)));
  EXPECT_EQ(entries(dir).size(), 2U) << "no temporaries left behind";
}

// What `compile --cache` prints is what `compile` prints, byte for byte, whatever the entry
// holds: kept and good (a hit), truncated, of another version, damaged, or the directory
// unusable (a warning, then the compile).
TEST(ExchangeCacheDirTest, CompileWithCachePrintsWhatCompilePrints) {
  const std::string dir = fresh_dir("tool");
  const std::string list_path = dir + "_list.json";
  const std::string moved_path = dir + "_moved.json";
  {
    std::string text;
    write_transfer_list(text, random_list(9));
    std::ofstream(list_path) << text;
    text.clear();
    write_transfer_list(text, moved(random_list(9), 16));
    std::ofstream(moved_path) << text;
  }
  const ToolRun expected = loomwire("compile " + moved_path + " --json");
  ASSERT_EQ(expected.status, 0);
  const auto run = [&](const std::string& cache) {
    return loomwire("compile " + moved_path + " --json --cache " + cache);
  };
  ASSERT_EQ(loomwire("compile " + list_path + " --json --cache " + dir).status, 0);
  ASSERT_EQ(entries(dir).size(), 1U);
  const std::string entry = entries(dir).front().string();
  const std::string good = read_file(entry);

  ToolRun hit = run(dir);
  EXPECT_EQ(hit.status, 0);
  EXPECT_TRUE(hit.out == expected.out);
  EXPECT_TRUE(contains(hit.err, "cache: 1 hit, 0 misses")) << hit.err;

  struct Damage {
    const char* name;
    std::string bytes;
  };
  std::string other_version = good;
  other_version[other_version.find(LOOMWIRE_VERSION_STRING)] ^= 1;
  std::string flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  const std::vector<Damage> damages = {
      {"truncated", good.substr(0, good.size() - 5)},
      {"empty", ""},
      {"other_version", other_version},
      {"flipped", flipped},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << d.bytes;
    const ToolRun miss = run(dir);
    EXPECT_EQ(miss.status, 0);
    EXPECT_TRUE(miss.out == expected.out);
    EXPECT_TRUE(contains(miss.err, "0 hits, 1 miss")) << miss.err;
    EXPECT_TRUE(read_file(entry) != d.bytes) << "the entry is written again";
  }

  // A cache path that is a file, and one under it: the compile goes on, with a warning.
  const std::string file = dir + "_file";
  std::ofstream(file) << "not a directory";
  for (const std::string& bad : {file, file + "/sub"}) {
    const ToolRun warned = run(bad);
    EXPECT_EQ(warned.status, 0);
    EXPECT_TRUE(warned.out == expected.out);
    EXPECT_TRUE(contains(warned.err, "warning: cache: could not")) << warned.err;
  }
  // A directory that cannot be written (unless the tests run with the power to write anyway).
  const std::string read_only = fresh_dir("read_only");
  fs::create_directory(read_only);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  const ToolRun refused = run(read_only);
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.out == expected.out);
  if (entries(read_only).empty()) {
    EXPECT_TRUE(contains(refused.err, "warning: cache:")) << refused.err;
  }
  fs::permissions(read_only, fs::perms::owner_all);
}

// Several processes filling one directory at once: every output is the compile's, and the
// directory ends with whole entries only, each of which a later run rebinds.
TEST(ExchangeCacheDirTest, ProcessesFillingOneDirectoryAtOnce) {
  const std::string dir = fresh_dir("shared");
  std::vector<std::string> lists, expected;
  for (std::uint32_t seed = 20; seed < 24; ++seed) {
    std::string text;
    write_transfer_list(text, seed % 2 == 0 ? random_list(seed) : moved(random_list(seed - 1), 8));
    lists.push_back(dir + "_list" + std::to_string(seed) + ".json");
    std::ofstream(lists.back()) << text;
    expected.push_back(loomwire("compile " + lists.back() + " --json").out);
  }
  // Each list twice (two lists share each shape), all eight processes at once.
  std::string command;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      command += std::string(LOOMWIRE_TOOL) + " compile " + lists[i] + " --json --cache " + dir +
                 " > " + dir + "_out" + std::to_string(round) + std::to_string(i) +
                 " 2>/dev/null & ";
    }
  }
  ASSERT_EQ(shell(command + "wait").status, 0);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      EXPECT_TRUE(read_file(dir + "_out" + std::to_string(round) + std::to_string(i)) ==
                  expected[i])
          << round << " " << i;
    }
  }
  for (const fs::path& entry : entries(dir)) {
    EXPECT_EQ(entry.extension(), ".lwx") << entry;
  }
  EXPECT_EQ(entries(dir).size(), 2U);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const ToolRun again = loomwire("compile " + lists[i] + " --json --cache " + dir);
    EXPECT_TRUE(again.out == expected[i]);
    EXPECT_TRUE(contains(again.err, "1 hit")) << again.err;
  }
}

}  // namespace
