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
#include "platform/files.h"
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

}  // namespace

// The outermost look scope of the thread (a plain pointer: nothing to destroy at thread exit).
thread_local DocumentLookScope* t_looks = nullptr;

struct DocumentLooks {
    // The look of this hold at `host_path`, when there is one.
    static DocumentLookScope* Current(const std::string& host_path) {
        DocumentLookScope* s = t_looks;
        if (s == nullptr || s->hold_ == 0 || s->hold_ != ProfileLockHold() ||
            s->host_path_ != host_path) {
            return nullptr;
        }
        return s;
    }
    // Records a look at `host_path` in the scope, while the lock is held.
    static void Record(const std::string& host_path, int error, const struct stat& st,
                       bool verified) {
        DocumentLookScope* s = t_looks;
        if (s == nullptr) return;
        s->hold_ = ProfileLockHold();
        s->host_path_ = host_path;
        s->error_ = error;
        s->status_ = st;
        s->verified_ = s->hold_ != 0 && verified;
    }
    // True when this hold already found the kept document to be the file's content.
    static bool Verified(const std::string& host_path) {
        const DocumentLookScope* s = Current(host_path);
        return s != nullptr && s->verified_;
    }
    static void Forget() {
        if (DocumentLookScope* s = t_looks) {
            s->hold_ = 0;
            s->verified_ = false;
        }
    }
    // The status of the file at `host_path` (its target): errno, or 0 with `st`.
    static int Look(const std::string& host_path, struct stat& st) {
        if (DocumentLookScope* s = Current(host_path)) {
            st = s->status_;
            return s->error_;
        }
        int error = ::stat(host_path.c_str(), &st) == 0 ? 0 : errno;
        Record(host_path, error, st, false);
        return error;
    }
};

DocumentLookScope::DocumentLookScope() {
    outermost_ = t_looks == nullptr;
    if (outermost_) t_looks = this;
}

DocumentLookScope::~DocumentLookScope() {
    if (outermost_) t_looks = nullptr;
}

bool ProfilesDocumentExists(const std::string& path) {
    if (path.empty() || t_looks == nullptr || ProfileLockHold() == 0)
        return host::CheckFileExistence(path.c_str());
    struct stat st;
    const int error = DocumentLooks::Look(host::MapPath(path), st);
    return error != ENOENT && error != ENOTDIR;
}

namespace {

bool TakeStamp(const std::string& host_path, FileStamp& out) {
    struct stat st;
    if (DocumentLooks::Look(host_path, st) != 0 || !S_ISREG(st.st_mode)) return false;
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
        // Compared already in this hold of the lock: the kept document is the file's content.
        const bool verified = DocumentLooks::Verified(host_path);
        std::lock_guard<std::mutex> guard(g_kept_mutex);
        if (Matches(g_kept, host_path, stamp, counted, count)) {
            if (!g_kept->recent || verified) {
                document = g_kept->document;
                *loaded = true;
                return S_OK;
            }
            compare_bytes = true;
        }
    }
    std::string bytes;
    HRESULT hr;
    struct stat read_status {};
    if (compare_bytes) {
        // Compared a piece at a time, without a copy of the file.
        struct stat st;
        std::lock_guard<std::mutex> guard(g_kept_mutex);
        if (g_kept != nullptr && g_kept->recent && FileHolds(host_path, g_kept->bytes, st)) {
            stamp = StampOf(st);
            const bool settled = Settled(stamp, now);
            if (Matches(g_kept, host_path, stamp, counted, count)) {
                DocumentLooks::Record(host_path, 0, st, true);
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
    // The kept document is not the file's content now: it goes before the new parse, which
    // then reuses its memory instead of holding a second document's worth of fresh pages.
    ForgetKept(&host_path);
    {
        // Parsed where it was read; its bytes are copied only when its times are too recent
        // to tell a later change (they are compared then).
        struct Recent {
            static bool Wanted(const struct stat& st, void* context) {
                return !Settled(StampOf(st), *static_cast<const struct timespec*>(context));
            }
        };
        hr = document.loadFile(path, loaded, &read_status, &Recent::Wanted, &now, &bytes);
        // Not read: nothing was parsed.
        if (read_status.st_ino == 0 && read_status.st_mode == 0) return hr;
        g_parses.fetch_add(1, std::memory_order_relaxed);
        stamp = StampOf(read_status);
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
        // The rest of this hold uses the file as it was read.
        DocumentLooks::Record(host_path, 0, read_status, true);
    }
    host::AtUnload(ForgetKeptAtUnload);  // frees it at dlclose, never at exit
    std::lock_guard<std::mutex> guard(g_kept_mutex);
    delete g_kept;
    g_kept = kept;
    return hr;
}

bool TakeKeptDocument(const Document& document) {
    if (!document) return false;
    {
        std::lock_guard<std::mutex> guard(g_kept_mutex);
        if (g_kept != nullptr && g_kept->document == document) {
            delete g_kept;
            g_kept = nullptr;
            DocumentLooks::Forget();
        }
    }
    return document.holders() == 1;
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
    DocumentLooks::Forget();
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

void ForgetProfilesDocument() {
    ForgetKept(nullptr);
    DocumentLooks::Forget();
}

}  // namespace tsl::testing
