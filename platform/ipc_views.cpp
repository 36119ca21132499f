#include "platform/ipc_views.h"

#include <errno.h>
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

namespace {

// Reads a hexadecimal number at p; p moves past it.
uintptr_t Hex(const char*& p, const char* end) {
    uintptr_t v = 0;
    for (; p < end; ++p) {
        char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        v = v << 4 | d;
    }
    return v;
}

bool EndsWith(const char* line, size_t length, const char* suffix) {
    size_t n = std::strlen(suffix);
    return length >= n && std::memcmp(line + length - n, suffix, n) == 0;
}

}  // namespace

void* FindSmallestFreeStretch(size_t size) {
    if (size == 0) return nullptr;
    // Read with plain system calls and parsed by hand: the search runs on every attach.
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const uintptr_t granularity = PageSize();
    uintptr_t free_start = kLowest;
    uintptr_t best = 0, best_size = 0;
    bool found = false;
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
    bool done = false;
    // One line of the map: "start-end perms offset dev inode   path".
    auto line = [&](const char* text, size_t length) {
        const char* p = text;
        const char* end = text + length;
        uintptr_t start = Hex(p, end);
        if (p == end || *p != '-') return;
        ++p;
        uintptr_t stop = Hex(p, end);
        if (start >= kHighest) {
            done = true;
            return;
        }
        bool stack = EndsWith(text, length, "[stack]");
        uintptr_t gap_start = free_start;
        if (after_heap) gap_start = free_start + kHeapReserve;
        uintptr_t gap_end = start;
        if (stack) gap_end = start > kStackReserve ? start - kStackReserve : 0;
        if (gap_end > gap_start) consider(gap_start, gap_end);
        if (stop > free_start) free_start = stop;
        after_heap = EndsWith(text, length, "[heap]");
        if (kHighest - free_start <= size) done = true;
    };
    char buf[8192];
    size_t have = 0;
    bool overlong = false;  // within a line longer than the buffer: its start was used
    while (!done) {
        ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (have > 0 && !overlong) line(buf, have);
            break;
        }
        have += static_cast<size_t>(n);
        size_t from = 0;
        for (;;) {
            auto* nl = static_cast<char*>(std::memchr(buf + from, '\n', have - from));
            if (nl == nullptr) break;
            size_t length = static_cast<size_t>(nl - (buf + from));
            if (!overlong) line(buf + from, length);
            overlong = false;
            from += length + 1;
            if (done) break;
        }
        std::memmove(buf, buf + from, have - from);
        have -= from;
        if (have == sizeof buf) {  // a line longer than the buffer: its start tells enough
            line(buf, have);
            overlong = true;
            have = 0;
        }
    }
    ::close(fd);
    if (free_start < kHighest && kHighest - free_start > size) consider(free_start, kHighest);
    return found ? reinterpret_cast<void*>(best) : nullptr;
}

}  // namespace host
