#include "profile/core/profiles_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "platform/dom.h"
#include "platform/lifetime.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "profile/core/profile_lock.h"
#include "profile/core/profiles_backup.h"

namespace tsl {
namespace {

// What the reader compares of the file: which file it is, its size and its two times.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};

    bool operator==(const FileStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileStamp StampOf(const struct stat& st) {
    FileStamp out;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    out.size = st.st_size;
    out.mtime = st.st_mtim;
    out.ctime = st.st_ctim;
    return out;
}

bool TakeStamp(const std::string& host_path, FileStamp& out) {
    struct stat st;
    if (::stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out = StampOf(st);
    return true;
}

// Both times at least a second before `now`: a later change of the file then shows in them,
// whatever the granularity of the file system's clock.
bool Settled(const FileStamp& stamp, const struct timespec& now) {
    auto before = [&](const struct timespec& t) {
        return t.tv_sec < now.tv_sec - 1 ||
               (t.tv_sec == now.tv_sec - 1 && t.tv_nsec <= now.tv_nsec);
    };
    return before(stamp.mtime) && before(stamp.ctime);
}

// True when the file at `host_path` (its target, as the DOM reads it) is a regular file
// holding exactly `expected`, with `st` its status as the descriptor that read it saw it.
bool FileHolds(const std::string& host_path, const std::string& expected, struct stat& st) {
    int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<uint64_t>(st.st_size) == expected.size();
    char piece[65536];
    size_t done = 0;
    while (same) {
        ssize_t n = ::read(fd, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            same = n == 0 && done == expected.size();
            break;
        }
        const size_t k = static_cast<size_t>(n);
        same = k <= expected.size() - done && std::memcmp(piece, expected.data() + done, k) == 0;
        done += k;
    }
    ::close(fd);
    return same;
}

// The kept document (one per process), a heap object: never freed at exit (a reader may still
// hold its handle); an unload by dlclose frees it.
struct KeptDocument {
    std::string host_path;
    FileStamp stamp;
    // The change count when it was parsed; `counted` false when this process had no view of
    // the shared memory then (the file's identity, size and times alone tell a change).
    bool counted = false;
    ProfileChangeCount count;
    Document document;
    // Set while the file's times are too recent to show every later change (a change within
    // the same tick of the file system's clock keeps them): the file's bytes are then compared
    // too, and kept for that.
    bool recent = false;
    std::string bytes;
    // Results derived from this document (see FindDerivedResult), and their size in bytes.
    std::unordered_map<std::string, std::shared_ptr<const DerivedResult>> derived;
    size_t derived_bytes = 0;
};
std::mutex g_kept_mutex;
KeptDocument* g_kept = nullptr;
std::atomic<uint64_t> g_parses{0};

// How much the derived results of the kept document may hold: beyond it they start again.
constexpr size_t kDerivedBudget = size_t{16} << 20;

// The kept document is the one parsed from this file, as it is now. The change count is
// compared when both the kept document and this look have one from the same view.
bool Matches(const KeptDocument* kept, const std::string& host_path, const FileStamp& stamp,
             bool counted, const ProfileChangeCount& count) {
    return kept != nullptr && kept->host_path == host_path && kept->stamp == stamp &&
           (!counted || !kept->counted || kept->count.view != count.view || kept->count == count);
}

void ForgetKept(const std::string* host_path) {
    std::lock_guard<std::mutex> guard(g_kept_mutex);
    if (g_kept != nullptr && (host_path == nullptr || g_kept->host_path == *host_path)) {
        delete g_kept;
        g_kept = nullptr;
    }
}

void ForgetKeptAtUnload() { ForgetKept(nullptr); }

}  // namespace

HRESULT LoadSharedProfilesDocument(const std::string& path, Document& document, bool* loaded) {
    *loaded = false;
    const std::string host_path = host::MapPath(path);
    struct timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ProfileChangeCount count;
    const bool counted = ReadProfileChangeCount(&count);
    FileStamp stamp;
    bool compare_bytes = false;
    if (TakeStamp(host_path, stamp)) {
        std::lock_guard<std::mutex> guard(g_kept_mutex);
        if (Matches(g_kept, host_path, stamp, counted, count)) {
            if (!g_kept->recent) {
                document = g_kept->document;
                *loaded = true;
                return S_OK;
            }
            compare_bytes = true;
        }
    }
    std::string bytes;
    HRESULT hr;
    if (compare_bytes) {
        // Compared a piece at a time, without a copy of the file.
        struct stat st;
        std::lock_guard<std::mutex> guard(g_kept_mutex);
        if (g_kept != nullptr && g_kept->recent && FileHolds(host_path, g_kept->bytes, st)) {
            stamp = StampOf(st);
            const bool settled = Settled(stamp, now);
            if (Matches(g_kept, host_path, stamp, counted, count)) {
                if (settled) {
                    // The bytes are those parsed, and the times will show any later change.
                    g_kept->recent = false;
                    std::string().swap(g_kept->bytes);
                }
                document = g_kept->document;
                *loaded = true;
                return S_OK;
            }
        }
    }
    {
        // Parsed where it was read; its bytes are copied only when its times are too recent
        // to tell a later change (they are compared then).
        struct Recent {
            static bool Wanted(const struct stat& st, void* context) {
                return !Settled(StampOf(st), *static_cast<const struct timespec*>(context));
            }
        };
        struct stat st {};
        hr = document.loadFile(path, loaded, &st, &Recent::Wanted, &now, &bytes);
        if (st.st_ino == 0 && st.st_mode == 0) return hr;  // not read: nothing was parsed
        g_parses.fetch_add(1, std::memory_order_relaxed);
        stamp = StampOf(st);
    }
    const bool settled = Settled(stamp, now);
    if (hr != S_OK || !*loaded) return hr;
    if (!settled && bytes.empty()) return hr;  // recent, without its bytes: not kept
    // Kept only when no writer of the library counted a change while it was read.
    ProfileChangeCount count_after;
    const bool counted_after = ReadProfileChangeCount(&count_after);
    if (counted_after != counted || (counted && !(count_after == count))) return hr;
    auto* kept = new (std::nothrow) KeptDocument;
    if (kept != nullptr) {
        kept->host_path = host_path;
        kept->stamp = stamp;
        kept->counted = counted;
        kept->count = count;
        kept->document = document;
        kept->recent = !settled;
        if (kept->recent) kept->bytes = std::move(bytes);
    }
    host::AtUnload(ForgetKeptAtUnload);  // frees it at dlclose, never at exit
    std::lock_guard<std::mutex> guard(g_kept_mutex);
    delete g_kept;
    g_kept = kept;
    return hr;
}

std::shared_ptr<const DerivedResult> FindDerivedResult(const Document& document,
                                                       const std::string& key) {
    if (!document) return nullptr;
    std::lock_guard<std::mutex> guard(g_kept_mutex);
    if (g_kept == nullptr || !(g_kept->document == document)) return nullptr;
    auto it = g_kept->derived.find(key);
    return it == g_kept->derived.end() ? nullptr : it->second;
}

void KeepDerivedResult(const Document& document, const std::string& key,
                       std::shared_ptr<const DerivedResult> result) {
    if (!document || !result || result->bytes() > kDerivedBudget / 4) return;
    std::lock_guard<std::mutex> guard(g_kept_mutex);
    if (g_kept == nullptr || !(g_kept->document == document)) return;
    if (g_kept->derived_bytes + result->bytes() > kDerivedBudget) {
        g_kept->derived.clear();
        g_kept->derived_bytes = 0;
    }
    auto [it, inserted] = g_kept->derived.emplace(key, nullptr);
    if (!inserted) g_kept->derived_bytes -= it->second->bytes();
    g_kept->derived_bytes += result->bytes();
    it->second = std::move(result);
}

HRESULT SaveProfilesDocument(const Document& document, const std::string& path) {
    HRESULT hr = document.save(path);
    if (SUCCEEDED(hr)) KeepLastGoodCopy(path);
    // Counted whatever the result: a save that failed late may still have replaced the file.
    CountProfileDocumentChange();
    const std::string host_path = host::MapPath(path);
    ForgetKept(&host_path);
    // What writers killed in the middle of a save left beside the document goes now.
    host::RemoveDeadWritersTemps(host_path);
    return hr;
}

int32_t ProfileTimeNow() { return static_cast<int32_t>(std::time(nullptr)); }

}  // namespace tsl

namespace tsl::testing {

uint64_t ProfilesDocumentParses() { return g_parses.load(std::memory_order_relaxed); }

void ForgetProfilesDocument() { ForgetKept(nullptr); }

}  // namespace tsl::testing
