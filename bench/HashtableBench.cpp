// Put and get throughput of the agent's chained hash tables against
// std::unordered_map, for 64-bit keys (ids, addresses) and for string keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/Hashtable.h"
#include "runtime/LongHashtable.h"
#include "runtime/String.h"

namespace {

using mervolant::LongHashtable;
using mervolant::String;
using mervolant::StringHashtable;

// The fixed seed gives every benchmark of the same size the same key sequence, so the two tables
// are compared on identical input. Nothing removes duplicates, so a table may end up with fewer
// than n entries.
std::vector<std::int64_t> addressLikeKeys(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::int64_t> keys(n);
  for (std::int64_t& k : keys) {
    // Each key is a multiple of 16 from 0x7f0000000000 up to 0x7f0ffffffff0, so its low four bits
    // are zero, as in aligned addresses. A hash that used only those bits would put all keys in
    // one chain.
    k = static_cast<std::int64_t>(0x7f0000000000ULL + (rng() % (1ULL << 32)) * 16);
  }
  return keys;
}

std::vector<std::string> classNames(std::size_t n) {
  std::vector<std::string> names(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The index at the end makes each name unique while the prefix is shared: i = 100 gives
    // "com/example/app/module3/Class100". Comparing two names therefore has to read well past the
    // start.
    names[i] = "com/example/app/module" + std::to_string(i % 97) + "/Class" + std::to_string(i);
  }
  return names;
}

// String keys viewing the names (which must outlive them).
std::vector<String> stringKeys(const std::vector<std::string>& names) {
  std::vector<String> keys;
  keys.reserve(names.size());
  for (const std::string& n : names) {
    keys.emplace_back(n.data(), static_cast<std::int32_t>(n.size()));
  }
  return keys;
}

void BM_LongHashtablePut(benchmark::State& state) {
  const auto keys = addressLikeKeys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The table is built and destroyed inside the timed loop, so growth from empty and teardown
    // count towards the put cost. Only the key generation stays outside.
    LongHashtable<std::int64_t> table;
    for (std::int64_t k : keys) {
      // Keys are even, so k | 1 is k + 1: a nonzero value that differs from its key.
      table.put(k, k | 1);
    }
    benchmark::DoNotOptimize(table.count());
  }
  // Reports keys per second rather than passes: 10 iterations over 1000 keys count as 10000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapPutLong(benchmark::State& state) {
  const auto keys = addressLikeKeys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<std::int64_t, std::int64_t> map;
    for (std::int64_t k : keys) {
      map[k] = k | 1;
    }
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LongHashtableGet(benchmark::State& state) {
  const auto keys = addressLikeKeys(static_cast<std::size_t>(state.range(0)));
  // Filled once before the timed loop, so only lookups are measured, and every one of them hits.
  LongHashtable<std::int64_t> table;
  for (std::int64_t k : keys) {
    table.put(k, k | 1);
  }
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t k : keys) {
      sum += table.get(k);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapGetLong(benchmark::State& state) {
  const auto keys = addressLikeKeys(static_cast<std::size_t>(state.range(0)));
  std::unordered_map<std::int64_t, std::int64_t> map;
  for (std::int64_t k : keys) {
    map[k] = k | 1;
  }
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::int64_t k : keys) {
      auto it = map.find(k);
      // Using find keeps the map unchanged during the timed loop, where operator[] would insert on
      // a miss.
      sum += it != map.end() ? it->second : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Refilling a cleared table reuses its entries, as the registries do.
void BM_StringHashtableRefill(benchmark::State& state) {
  const auto names = classNames(static_cast<std::size_t>(state.range(0)));
  std::vector<String> keys = stringKeys(names);
  StringHashtable<std::intptr_t> table;
  for (auto _ : state) {
    table.clear();
    for (String& k : keys) {
      // The table is given the address of the vector's element, so keys must not be resized while
      // the table is in use. The same key objects are put again on every pass.
      table.put(&k, 1);
    }
    benchmark::DoNotOptimize(table.count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapRefillString(benchmark::State& state) {
  const auto names = classNames(static_cast<std::size_t>(state.range(0)));
  // The map's keys only view the characters in names, which must stay alive and unmodified as long
  // as the map.
  std::unordered_map<std::string_view, std::intptr_t> map;
  for (auto _ : state) {
    map.clear();
    for (const std::string& n : names) {
      map[n] = 1;
    }
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Lookups with a fresh key object each time (no cached hash), as a class
// load's name lookup does.
void BM_StringHashtableGet(benchmark::State& state) {
  const auto names = classNames(static_cast<std::size_t>(state.range(0)));
  std::vector<String> keys = stringKeys(names);
  StringHashtable<std::intptr_t> table;
  for (String& k : keys) {
    table.put(&k, 1);
  }
  for (auto _ : state) {
    std::intptr_t sum = 0;
    for (const std::string& n : names) {
      // The probe is a different object from the stored key, so a match has to come from the
      // contents, not the address. Building it is part of the measured time.
      String probe(n.data(), static_cast<std::int32_t>(n.size()));
      sum += table.get(&probe);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UnorderedMapGetString(benchmark::State& state) {
  const auto names = classNames(static_cast<std::size_t>(state.range(0)));
  std::unordered_map<std::string_view, std::intptr_t> map;
  for (const std::string& n : names) {
    map[n] = 1;
  }
  for (auto _ : state) {
    std::intptr_t sum = 0;
    for (const std::string& n : names) {
      auto it = map.find(std::string_view(n));
      sum += it != map.end() ? it->second : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each Arg becomes range(0) of a separate run. Both sides of a comparison need the same sizes for
// their rates to be comparable.
BENCHMARK(BM_LongHashtablePut)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapPutLong)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LongHashtableGet)->Arg(1000)->Arg(100000);
BENCHMARK(BM_UnorderedMapGetLong)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StringHashtableRefill)->Arg(1000)->Arg(20000);
BENCHMARK(BM_UnorderedMapRefillString)->Arg(1000)->Arg(20000);
BENCHMARK(BM_StringHashtableGet)->Arg(1000)->Arg(20000);
BENCHMARK(BM_UnorderedMapGetString)->Arg(1000)->Arg(20000);

} // namespace

// Expands to main, so it has to stand outside the anonymous namespace.
BENCHMARK_MAIN();
