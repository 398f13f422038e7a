// Pool allocation order, reuse and release of the fixed-size block allocator.
#include "capture/quant/fsballocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "capture/quant/palette_state.h"

namespace {

// Element types of sizes no other user of the pools in this program has, so
// each test starts from a pool in its initial state.
template <std::size_t N>
struct Blob {
  unsigned char bytes[N];
};

template <std::size_t N>
using Pool = FSBAllocator_ElemAllocator<N>;

template <std::size_t N>
std::vector<Blob<N>*> AllocateMany(std::size_t count) {
  std::vector<Blob<N>*> v;
  FSBAllocator<Blob<N>> a;
  for (std::size_t i = 0; i < count; ++i) v.push_back(a.allocate(1));
  return v;
}

TEST(FSBAllocator, FillsBlockZeroThenCreatesBlockOne) {
  constexpr std::size_t N = 44;
  using P = Pool<N>;
  ASSERT_EQ(P::blocksVector->size(), 0u);
  EXPECT_GE(P::blocksVector->capacity(), 1024u);
  EXPECT_EQ(P::unit_words % 2, 0u) << "units keep 8-byte alignment";
  EXPECT_GE(P::unit_words, 44u / 4 + 1);

  auto units = AllocateMany<N>(512);
  ASSERT_EQ(P::blocksVector->size(), 1u);
  const auto& b0 = (*P::blocksVector)[0];
  EXPECT_EQ(b0.used_count, 512u);
  EXPECT_TRUE(P::blocksWithFree.empty()) << "a full block is not served from";
  // Units are carved in order from word 0, each carrying its block index last.
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto* w = reinterpret_cast<uint32_t*>(units[i]);
    EXPECT_EQ(w, b0.units + i * P::unit_words);
    EXPECT_EQ(w[P::unit_words - 1], 0u);
  }

  Blob<N>* extra = FSBAllocator<Blob<N>>().allocate(1);
  ASSERT_EQ(P::blocksVector->size(), 2u);
  const auto& b1 = (*P::blocksVector)[1];
  EXPECT_EQ(reinterpret_cast<uint32_t*>(extra), b1.units);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(extra)[P::unit_words - 1], 1u);
  EXPECT_EQ(P::blocksWithFree, std::vector<unsigned>{1});
  EXPECT_EQ(b1.carved_end, P::unit_words);
}

TEST(FSBAllocator, FreedUnitOfFullBlockIsServedNext) {
  constexpr std::size_t N = 84;
  using P = Pool<N>;
  FSBAllocator<Blob<N>> a;
  auto units = AllocateMany<N>(513);  // block 0 full, block 1 holds one
  ASSERT_EQ(P::blocksWithFree, std::vector<unsigned>{1});
  Blob<N>* victim = units[200];
  a.deallocate(victim, 1);
  EXPECT_EQ(P::blocksWithFree, (std::vector<unsigned>{1, 0}));
  EXPECT_EQ(a.allocate(1), victim);
  EXPECT_EQ(P::blocksWithFree, std::vector<unsigned>{1}) << "block 0 full again";
}

TEST(FSBAllocator, MostRecentlyFreedUnitComesBackFirst) {
  constexpr std::size_t N = 92;
  FSBAllocator<Blob<N>> a;
  auto units = AllocateMany<N>(10);
  Blob<N>* x = units[3];
  Blob<N>* y = units[7];
  a.deallocate(x, 1);
  a.deallocate(y, 1);
  EXPECT_EQ(a.allocate(1), y);
  EXPECT_EQ(a.allocate(1), x);
  // With the free list empty, carving goes on after the last carved unit.
  auto* next = reinterpret_cast<uint32_t*>(a.allocate(1));
  EXPECT_EQ(next, reinterpret_cast<uint32_t*>(units[9]) + Pool<N>::unit_words);
}

TEST(FSBAllocator, EmptyBlockReleasesStorageAndStartsAfresh) {
  constexpr std::size_t N = 100;
  using P = Pool<N>;
  FSBAllocator<Blob<N>> a;
  auto units = AllocateMany<N>(5);
  for (auto* u : units) a.deallocate(u, 1);
  const auto& b0 = (*P::blocksVector)[0];
  EXPECT_EQ(b0.units, nullptr);
  EXPECT_EQ(b0.used_count, 0u);
  EXPECT_EQ(b0.free_head, P::kNone);
  EXPECT_EQ(P::blocksWithFree, std::vector<unsigned>{0}) << "the record stays in use";
  Blob<N>* again = a.allocate(1);
  ASSERT_NE(b0.units, nullptr);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(again), b0.units) << "fresh storage, first unit";
  EXPECT_EQ(b0.carved_end, P::unit_words);
  EXPECT_EQ(P::blocksVector->size(), 1u);
  a.deallocate(again, 1);
}

TEST(FSBAllocator, PoolsAreSharedBySizeOnly) {
  struct A {
    uint32_t v[29];
  };
  struct B {
    unsigned char c[116];
  };
  static_assert(sizeof(A) == sizeof(B));
  FSBAllocator<A> aa;
  FSBAllocator<B> ab;
  FSBAllocator<Blob<124>> other;
  A* p = aa.allocate(1);
  B* q = ab.allocate(1);
  Blob<124>* r = other.allocate(1);
  // A and B come from one block, one unit apart; the 124-byte pool is separate.
  EXPECT_EQ(reinterpret_cast<uint32_t*>(q), reinterpret_cast<uint32_t*>(p) + Pool<116>::unit_words);
  EXPECT_EQ(Pool<116>::blocksVector->size(), 1u);
  EXPECT_EQ(Pool<124>::blocksVector->size(), 1u);
  EXPECT_NE((*Pool<116>::blocksVector)[0].units, (*Pool<124>::blocksVector)[0].units);
  EXPECT_TRUE(aa == ab);
  aa.deallocate(p, 1);
  ab.deallocate(q, 1);
  other.deallocate(r, 1);
}

TEST(FSBAllocator, ArrayRequestsUseTheHeap) {
  FSBAllocator<Blob<132>> a;
  Blob<132>* arr = a.allocate(8);
  arr[0].bytes[0] = 1;  // the whole array is writable
  arr[7].bytes[131] = 1;
  EXPECT_EQ(Pool<132>::blocksVector->size(), 0u) << "no pool block for a multi-element request";
  a.deallocate(arr, 8);
}

// The containers of the quantizer keep working through many inserts and erases,
// and every node they get is 8-byte aligned.
TEST(FSBAllocator, BacksOrderedContainers) {
  std::mt19937 rng(7);
  PaletteState::CandMap pooled;
  std::map<uint32_t, PaletteState::ncand> plain;
  std::set<uint32_t, std::less<uint32_t>, FSBAllocator<uint32_t>> set;
  std::set<uint32_t> plain_set;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t k = rng() % 3000;
    if (rng() % 3 == 0) {
      pooled.erase(k);
      plain.erase(k);
      set.erase(k);
      plain_set.erase(k);
    } else {
      PaletteState::ncand c;
      for (int i = 0; i < 16; ++i) c.cand[i] = (unsigned char)(k + i);
      pooled.emplace(k, c);
      plain.emplace(k, c);
      set.insert(k);
      plain_set.insert(k);
      // The element sits after the node's pointers, so an 8-aligned node puts it on 8 too.
      const auto& stored = *pooled.find(k);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(&stored) % alignof(void*), 0u);
    }
  }
  ASSERT_EQ(pooled.size(), plain.size());
  auto it = plain.begin();
  for (const auto& [k, c] : pooled) {
    ASSERT_EQ(k, it->first);
    ASSERT_EQ(0, std::memcmp(c.cand, it->second.cand, 16));
    ++it;
  }
  EXPECT_TRUE(std::equal(set.begin(), set.end(), plain_set.begin(), plain_set.end()));
}

}  // namespace
