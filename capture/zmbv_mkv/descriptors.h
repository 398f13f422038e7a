// Descriptor housekeeping of the forked processes.
#pragma once

#include <initializer_list>

// Closes every descriptor in [from, table) except those in keep (-1 entries
// are ignored). Gaps between kept descriptors go in one close_range call each,
// so a large descriptor table costs a few system calls instead of one per slot;
// a kernel without close_range gets the plain loop.
void CloseAllExcept(int from, int table, std::initializer_list<int> keep);
