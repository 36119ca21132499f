// Views of named file mappings at addresses of the caller's choosing, and the search for a
// free stretch of this process's address space. A view is a second mapping of the object's
// memory, so it stays valid for as long as the view exists, whatever happens to the handle
// through which it was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/kernel_objects.h"

namespace host {

struct MappingView {
    void* base = nullptr;  // what munmap takes
    size_t length = 0;
    void* data = nullptr;  // the first byte of the view
};

// Maps size bytes of the mapping's data from byte offset on (size 0: to the end), readable,
// and writable when asked. With a non-null address the view's pages go exactly there, else
// where the system chooses. False when the range lies outside the mapping or the system
// refuses.
bool MapView(const NamedMapping& mapping, uint64_t offset, size_t size, bool writable,
             void* address, MappingView* out);
// Pages a view of offset/size occupies (for the address search).
size_t ViewFootprint(uint64_t offset, size_t size);
bool UnmapView(const MappingView& view);

// The start of the smallest free stretch of the address space that is strictly larger than
// size bytes (the first on ties), or null when there is none or the memory map cannot be
// read. The stretches just below the stack and just above the heap are left to their growth.
// Reads the process's memory map on every call.
void* FindSmallestFreeStretch(size_t size);

// MapView at the start of the smallest free stretch that holds the view, else where the
// system chooses. The stretches come from a map of the free address space that this layer
// keeps: read from the process's memory map (as FindSmallestFreeStretch does) at the first
// placement, again when a placement finds its stretch taken by other code, and at least once
// a second; between readings the views mapped and unmapped here keep it current. So views
// land where a fresh reading would put them, except that a stretch other code freed since
// the last reading is used only after the next one.
bool MapViewInSmallestStretch(const NamedMapping& mapping, uint64_t offset, size_t size,
                              bool writable, MappingView* out);
// The next placement reads the memory map again (for a caller that has just freed memory
// that views should use at once).
void ForgetFreeStretches();

}  // namespace host
