// Fixed-size block allocator: serves the small nodes of the quantizer's ordered
// sets and maps and of the colour k-d tree from pools of fixed-size units
// carved out of 512-unit blocks, instead of the general heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

// Alignment every unit keeps. 32-bit words suffice where pointers are 32 bits
// wide; with 64-bit pointers (and doubles) the units are padded to a multiple
// of 8 bytes so that every element stays aligned.
inline constexpr std::size_t kFSBUnitAlign = alignof(void*) > alignof(double) ? alignof(void*)
                                                                              : alignof(double);

// The pool for elements of ElemSize bytes; one per size for the whole process,
// shared by every element type of that size. Single-threaded, no locking.
template <std::size_t ElemSize>
class FSBAllocator_ElemAllocator {
 public:
  using Data = uint32_t;
  static constexpr Data kNone = ~Data(0);
  static constexpr Data kUnitsPerBlock = 512;
  static constexpr std::size_t kAlignWords = kFSBUnitAlign > sizeof(Data)
                                                 ? kFSBUnitAlign / sizeof(Data)
                                                 : 1;
  // The element's words, then the block index word last, padded to kAlignWords.
  static constexpr Data unit_words =
      Data(((ElemSize + sizeof(Data) - 1) / sizeof(Data) + 1 + kAlignWords - 1) / kAlignWords *
           kAlignWords);

  // One block: its storage, the head of its free list, its allocated units and
  // where its never-used storage begins (word indices within `units`).
  struct MemBlock {
    Data* units;
    Data free_head;
    Data used_count;
    Data carved_end;
  };

  // Every block record ever created; only appended, so block indices never change.
  static std::vector<MemBlock>* blocksVector;
  // Blocks the next allocations are served from (last one first); never a full block.
  static inline std::vector<unsigned> blocksWithFree;

  // Returns one unit of storage for an element of ElemSize bytes.
  static void* allocate() {
    if (!blocksVector) CreateBlocksVector();
    if (blocksWithFree.empty()) {
      blocksWithFree.push_back(unsigned(blocksVector->size()));
      blocksVector->push_back(MemBlock{nullptr, kNone, 0, 0});
    }
    const unsigned i = blocksWithFree.back();
    MemBlock& b = (*blocksVector)[i];
    Data* unit;
    if (b.free_head == kNone) {
      if (!b.units) {
        b.units = new Data[std::size_t(kUnitsPerBlock) * unit_words];
        unit = b.units;
        b.carved_end = unit_words;
      } else {
        unit = b.units + b.carved_end;
        b.carved_end += unit_words;
      }
      unit[unit_words - 1] = i;
    } else {
      unit = b.units + b.free_head;
      b.free_head = unit[0];
    }
    if (++b.used_count == kUnitsPerBlock) blocksWithFree.pop_back();
    return unit;
  }

  // Gives back a unit returned by allocate(); releases the block's storage when
  // it was the block's last allocated unit.
  static void deallocate(void* p) {
    Data* unit = static_cast<Data*>(p);
    const Data i = unit[unit_words - 1];
    MemBlock& b = (*blocksVector)[i];
    if (b.used_count == kUnitsPerBlock) blocksWithFree.push_back(i);
    unit[0] = b.free_head;
    b.free_head = Data(unit - b.units);
    if (--b.used_count == 0) {
      delete[] b.units;
      b.units = nullptr;
      b.free_head = kNone;
    }
  }

 private:
  // Creates the record array once, with room for 1024 records. Also called from
  // allocate() so that a static container filled before this pool's own static
  // initialisation still finds it; the initialiser then keeps the same array.
  static std::vector<MemBlock>* CreateBlocksVector() {
    if (!blocksVector) {
      blocksVector = new std::vector<MemBlock>;
      blocksVector->reserve(1024);
    }
    return blocksVector;
  }
};

template <std::size_t ElemSize>
std::vector<typename FSBAllocator_ElemAllocator<ElemSize>::MemBlock>*
    FSBAllocator_ElemAllocator<ElemSize>::blocksVector =
        FSBAllocator_ElemAllocator<ElemSize>::CreateBlocksVector();

// Stateless allocator for node-based standard containers and the k-d tree:
// single elements come from the pool of their size.
template <class T>
class FSBAllocator {
 public:
  using value_type = T;

  FSBAllocator() noexcept = default;
  template <class U>
  FSBAllocator(const FSBAllocator<U>&) noexcept {}

  // Room for n elements; single elements come from the pool.
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= kFSBUnitAlign,
                  "element needs a wider alignment than the pool units");
    if (n == 1) return static_cast<T*>(FSBAllocator_ElemAllocator<sizeof(T)>::allocate());
    // No user asks for several elements at once; serve such a request from the
    // general heap so that it still works rather than corrupting a pool unit.
    return std::allocator<T>().allocate(n);
  }

  // Gives back what allocate(n) returned.
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1)
      FSBAllocator_ElemAllocator<sizeof(T)>::deallocate(p);
    else
      std::allocator<T>().deallocate(p, n);
  }
};

// All instances are interchangeable.
template <class T, class U>
bool operator==(const FSBAllocator<T>&, const FSBAllocator<U>&) noexcept {
  return true;
}
