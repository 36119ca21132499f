#include "platform/ipc_views.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/hex.h"
#include "platform/lifetime.h"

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

// Whether offset and *size (0: the rest of the mapping, filled in) make a view of at least one
// byte inside the mapping.
bool ViewFits(const NamedMapping& mapping, uint64_t offset, size_t* size) {
    if (offset > mapping.size()) return false;
    if (*size == 0) *size = mapping.size() - static_cast<size_t>(offset);
    return *size != 0 && *size <= mapping.size() - offset;
}

}  // namespace

size_t ViewFootprint(uint64_t offset, size_t size) {
    // The object's data starts behind a header of less than one page (see MapView).
    return size + static_cast<size_t>(offset % PageSize()) + PageSize();
}

bool MapView(const NamedMapping& mapping, uint64_t offset, size_t size, bool writable,
             void* address, MappingView* out) {
    if (out == nullptr || !ViewFits(mapping, offset, &size)) return false;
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

namespace {

// Reads a hexadecimal number at p; p moves past it.
uintptr_t Hex(const char*& p, const char* end) {
    uintptr_t v = 0;
    for (int d; p < end && (d = HexDigit(*p)) >= 0; ++p) v = v << 4 | static_cast<unsigned>(d);
    return v;
}

bool EndsWith(const char* line, size_t length, const char* suffix) {
    size_t n = std::strlen(suffix);
    return length >= n && std::memcmp(line + length - n, suffix, n) == 0;
}

}  // namespace

namespace {

struct Stretch {
    uintptr_t start;
    uintptr_t end;  // one past the last byte
};

// Reads the memory map of this process and calls gap(start, end) for each free stretch in
// ascending order (page-aligned; the room the stack and the heap grow into left out) until
// gap returns false. False when the map cannot be read.
template <typename Gap>
bool WalkFreeStretches(Gap&& gap) {
    // Read with plain system calls and parsed by hand.
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const uintptr_t granularity = PageSize();
    uintptr_t free_start = kLowest;
    bool stop = false;
    auto consider = [&](uintptr_t start, uintptr_t end) {
        start = (start + granularity - 1) / granularity * granularity;
        if (end > start && !gap(start, end)) stop = true;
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
        uintptr_t stop_at = Hex(p, end);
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
        if (stop_at > free_start) free_start = stop_at;
        after_heap = EndsWith(text, length, "[heap]");
        if (stop) done = true;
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
    if (!stop && free_start < kHighest) consider(free_start, kHighest);
    return true;
}

// The smallest stretch strictly larger than size (the lowest on ties), or null.
template <typename Range>
void* Smallest(const Range& stretches, size_t size) {
    uintptr_t best = 0, best_size = 0;
    bool found = false;
    for (const Stretch& s : stretches) {
        uintptr_t length = s.end - s.start;
        if (length > size && (!found || length < best_size)) {
            best = s.start;
            best_size = length;
            found = true;
        }
    }
    return found ? reinterpret_cast<void*>(best) : nullptr;
}

// The free stretches of this process as this layer knows them: read from the memory map,
// then kept current by the views placed and unmapped here. Other code of the process maps
// and unmaps too: a stretch it took is found out when a view placed there fails (the map
// is read again), and one it freed is seen at the next reading, at most a second later.
class FreeMap {
  public:
    // Takes footprint bytes at the start of the smallest free stretch strictly larger than
    // footprint; null when there is none.
    void* Take(size_t footprint) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto now = std::chrono::steady_clock::now();
        if (!valid_ || now - read_at_ > std::chrono::seconds(1)) Read(now);
        void* at = Smallest(stretches_, footprint);
        if (at != nullptr) Remove(reinterpret_cast<uintptr_t>(at), footprint);
        return at;
    }

    // The stretch [start, start + length) is free again.
    void Give(uintptr_t start, size_t length) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!valid_ || length == 0) return;
        uintptr_t end = start + length;
        if (start < kLowest || end > kHighest || end < start) return;
        auto it = std::lower_bound(stretches_.begin(), stretches_.end(), start,
                                   [](const Stretch& s, uintptr_t v) { return s.start < v; });
        // Joined with the stretches it touches; one it overlaps means the map is out of date.
        if (it != stretches_.end() && it->start <= end) {
            if (it->start < end) {
                valid_ = false;
                return;
            }
            end = it->end;
            it = stretches_.erase(it);
        }
        if (it != stretches_.begin()) {
            auto before = std::prev(it);
            if (before->end > start) {
                valid_ = false;
                return;
            }
            if (before->end == start) {
                before->end = end;
                return;
            }
        }
        stretches_.insert(it, Stretch{start, end});
    }

    // The next Take reads the memory map again.
    void Forget() {
        std::lock_guard<std::mutex> guard(mutex_);
        valid_ = false;
    }

  private:
    void Read(std::chrono::steady_clock::time_point now) {
        stretches_.clear();
        valid_ = WalkFreeStretches([this](uintptr_t start, uintptr_t end) {
            stretches_.push_back(Stretch{start, end});
            return true;
        });
        read_at_ = now;
    }

    // Takes [start, start + length) out of the stretch that begins at start.
    void Remove(uintptr_t start, size_t length) {
        auto it = std::lower_bound(stretches_.begin(), stretches_.end(), start,
                                   [](const Stretch& s, uintptr_t v) { return s.start < v; });
        if (it == stretches_.end() || it->start != start) return;
        if (it->end - it->start <= length)
            stretches_.erase(it);
        else
            it->start += length;
    }

    std::mutex mutex_;
    std::vector<Stretch> stretches_;
    bool valid_ = false;
    std::chrono::steady_clock::time_point read_at_{};
};

// Never destroyed at exit (views may be unmapped while the process exits); freed by a dlclose.
FreeMap* g_free_map = nullptr;
void FreeMapAtUnload() {
    delete g_free_map;
    g_free_map = nullptr;
}
FreeMap& Free() {
    static FreeMap* map = (AtUnload(FreeMapAtUnload), g_free_map = new FreeMap());
    return *map;
}

uintptr_t PageCeil(uintptr_t v) { return (v + PageSize() - 1) / PageSize() * PageSize(); }

}  // namespace

void ForgetFreeStretches() { Free().Forget(); }

void* FindSmallestFreeStretch(size_t size) {
    if (size == 0) return nullptr;
    std::vector<Stretch> stretches;
    if (!WalkFreeStretches([&](uintptr_t start, uintptr_t end) {
            stretches.push_back(Stretch{start, end});
            return kHighest - end > size;  // nothing larger can follow otherwise
        }))
        return nullptr;
    return Smallest(stretches, size);
}

bool MapViewInSmallestStretch(const NamedMapping& mapping, uint64_t offset, size_t size,
                              bool writable, MappingView* out) {
    if (out == nullptr || !ViewFits(mapping, offset, &size)) return false;
    size_t footprint = ViewFootprint(offset, size);
    FreeMap& free = Free();
    for (int attempt = 0; attempt < 2; ++attempt) {
        void* at = free.Take(footprint);
        if (at == nullptr) break;
        if (MapView(mapping, offset, size, writable, at, out)) {
            // The part of the footprint the view does not use stays free.
            uintptr_t used = PageCeil(reinterpret_cast<uintptr_t>(out->base) + out->length);
            uintptr_t taken = reinterpret_cast<uintptr_t>(at) + footprint;
            if (taken > used) free.Give(used, taken - used);
            return true;
        }
        // Something else lives there now: read the memory map again.
        free.Forget();
    }
    // No stretch found, or taken twice: the system's choice.
    return MapView(mapping, offset, size, writable, nullptr, out);
}

bool UnmapView(const MappingView& view) {
    if (view.base == nullptr) return false;
    if (::munmap(view.base, view.length) != 0) return false;
    Free().Give(reinterpret_cast<uintptr_t>(view.base),
                PageCeil(reinterpret_cast<uintptr_t>(view.base) + view.length) -
                    reinterpret_cast<uintptr_t>(view.base));
    return true;
}

}  // namespace host
