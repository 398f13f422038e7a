// Descriptor housekeeping of the forked processes.
#include "capture/zmbv_mkv/descriptors.h"

#include <unistd.h>

void CloseAllExcept(int from, int table, std::initializer_list<int> keep) {
  int lo = from;
  while (lo < table) {
    int next = table;  // the lowest kept descriptor at or above lo
    for (int k : keep)
      if (k >= lo && k < next) next = k;
    if (next > lo) {
      if (close_range(unsigned(lo), unsigned(next - 1), 0) != 0) {
        for (int fd = lo; fd < next; ++fd) close(fd);
      }
    }
    lo = next + 1;
  }
}
