#include "platform/ipc_views.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace host {
namespace {

size_t PageSize() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Lowest and highest addresses that mappings may use.
constexpr uintptr_t kLowest = 0x10000;
constexpr uintptr_t kHighest = 0x7ffffffff000ull;

// Room left for the stack and the heap to grow.
constexpr uintptr_t kStackReserve = 64ull << 20;
constexpr uintptr_t kHeapReserve = 64ull << 20;

}  // namespace

size_t ViewFootprint(uint64_t offset, size_t size) {
    // The object's data starts behind a header of less than one page (see MapView).
    return size + static_cast<size_t>(offset % PageSize()) + PageSize();
}

bool MapView(const NamedMapping& mapping, uint64_t offset, size_t size, bool writable,
             void* address, MappingView* out) {
    if (out == nullptr || offset > mapping.size()) return false;
    if (size == 0) size = mapping.size() - static_cast<size_t>(offset);
    if (size == 0 || size > mapping.size() - offset) return false;
    // The data fills the file behind the object's header. The handle's own descriptor is
    // mapped, so the view shows the very object the handle holds.
    uint64_t file_offset = NamedMapping::data_offset() + offset;
    uint64_t aligned = file_offset - file_offset % PageSize();
    size_t delta = static_cast<size_t>(file_offset - aligned);
    size_t length = delta + size;
    int flags = MAP_SHARED;
    if (address != nullptr) flags |= MAP_FIXED_NOREPLACE;
    void* p = ::mmap(address, length, writable ? PROT_READ | PROT_WRITE : PROT_READ, flags,
                     mapping.descriptor(), static_cast<off_t>(aligned));
    if (p == MAP_FAILED) return false;
    if (address != nullptr && p != address) {  // kernels that ignore MAP_FIXED_NOREPLACE
        ::munmap(p, length);
        return false;
    }
    out->base = p;
    out->length = length;
    out->data = static_cast<char*>(p) + delta;
    return true;
}

bool UnmapView(const MappingView& view) {
    if (view.base == nullptr) return false;
    return ::munmap(view.base, view.length) == 0;
}

void* FindSmallestFreeStretch(size_t size) {
    if (size == 0) return nullptr;
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return nullptr;
    const uintptr_t granularity = PageSize();
    uintptr_t free_start = kLowest;
    uintptr_t best = 0, best_size = 0;
    bool found = false;
    char line[512];
    auto consider = [&](uintptr_t start, uintptr_t end) {
        start = (start + granularity - 1) / granularity * granularity;
        if (end <= start) return;
        uintptr_t length = end - start;
        if (length > size && (!found || length < best_size)) {
            best = start;
            best_size = length;
            found = true;
        }
    };
    bool after_heap = false;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long lo = 0, hi = 0;
        if (std::sscanf(line, "%llx-%llx", &lo, &hi) != 2) continue;
        uintptr_t start = static_cast<uintptr_t>(lo), end = static_cast<uintptr_t>(hi);
        if (start >= kHighest) break;
        bool stack = std::strstr(line, "[stack]") != nullptr;
        uintptr_t gap_start = free_start;
        if (after_heap) gap_start = free_start + kHeapReserve;
        uintptr_t gap_end = start;
        if (stack) gap_end = start > kStackReserve ? start - kStackReserve : 0;
        if (gap_end > gap_start) consider(gap_start, gap_end);
        if (end > free_start) free_start = end;
        after_heap = std::strstr(line, "[heap]") != nullptr;
        if (kHighest - free_start <= size) break;
    }
    std::fclose(maps);
    if (free_start < kHighest && kHighest - free_start > size) consider(free_start, kHighest);
    return found ? reinterpret_cast<void*>(best) : nullptr;
}

}  // namespace host
