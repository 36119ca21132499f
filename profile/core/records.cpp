/*
 * Deep copy and release of the heap buffers a profile owns (the ACL roles, the ACL bytes and the
 * task array), a lookup of the profile's location fields by name, and a swappable allocator used
 * by the copy. CopyProfileStructures byte-copies the whole profile, then replaces each buffer
 * pointer with a fresh allocation from the current allocator, so the destination can be released
 * on its own. FreeTSLProfile and FreeListOfTSLProfiles release with std::free and reset the
 * pointers and counts, so calling either again on the same record frees nothing a second time.
 */
#include <strings.h>
// Profile records: release and deep copy of the library-owned buffers inside them.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "profile/core/profile_internal.h"
#include "profile/core/profile_log.h"

namespace {

void* DefaultAllocate(std::size_t size) { return std::malloc(size); }

// Read with a relaxed load in Allocate and swapped by SetRecordAllocator; only the function
// pointer itself needs to be atomic.
std::atomic<tsl::testing::RecordAllocator> g_allocator{&DefaultAllocate};

void* Allocate(std::size_t size) { return g_allocator.load(std::memory_order_relaxed)(size); }

}  // namespace

namespace tsl::testing {

RecordAllocator SetRecordAllocator(RecordAllocator allocator) {
    // Passing nullptr restores malloc rather than leaving a null allocator to be called; the
    // previous allocator is returned so it can be put back.
    return g_allocator.exchange(allocator != nullptr ? allocator : &DefaultAllocate);
}

}  // namespace tsl::testing

namespace tsl {

TSLProfileStatus CopyProfileStructures(const TSLProfile* source, TSLProfile* destination) {
    TSL_LOG(2, 1, "BEGIN", 0);
    if (source == nullptr || destination == nullptr) {
        TSL_LOG(1, 2, "Invalid pointers", -2000);
        return -2000;
    }
    if (source == destination) {  // a copy onto itself would alias every buffer
        TSL_LOG(1, 2, "Invalid pointers", -2000);
        return -2000;
    }

    std::memcpy(destination, source, sizeof(TSLProfile));
    // The byte copy carries the source's buffer pointers; drop them before anything else, so
    // that the destination never shares a buffer with the source, whatever happens below.
    TSLDatabaseACL& acl = destination->DBProperties.ACL;
    acl.Roles = nullptr;
    acl.ACLBytes = nullptr;
    destination->Tasks = nullptr;

    const TSLDatabaseACL& sourceAcl = source->DBProperties.ACL;
    // Roles are copied only when the count is positive and the pointer is set; otherwise the
    // destination keeps the byte-copied count with a null pointer. The size is RoleCount times
    // sizeof(TSLRoleRights), so 3 roles take three records.
    if (sourceAcl.RoleCount >= 1 && sourceAcl.Roles != nullptr) {
        const std::size_t size =
            static_cast<std::size_t>(sourceAcl.RoleCount) * sizeof(TSLRoleRights);
        auto* roles = static_cast<TSLRoleRights*>(Allocate(size));
        // The counts are zeroed so the destination never claims buffers it does not hold; its
        // pointers are already null.
        if (roles == nullptr) {
            acl.RoleCount = 0;
            acl.ACLLength = 0;
            destination->TaskCount = 0;
            TSL_LOG(1, 3, "malloc failed", -2236);
            return -2236;
        }
        std::memcpy(roles, sourceAcl.Roles, size);
        acl.Roles = roles;
    }

    if (sourceAcl.ACLLength >= 1 && sourceAcl.ACLBytes != nullptr) {
        auto* bytes = static_cast<unsigned char*>(Allocate(sourceAcl.ACLLength));
        // Roles may already be allocated at this point and stay in the destination; ACLLength and
        // TaskCount are zeroed to match their null pointers.
        if (bytes == nullptr) {
            acl.ACLLength = 0;
            destination->TaskCount = 0;
            TSL_LOG(1, 4, "malloc failed", -2285);
            return -2285;
        }
        std::memcpy(bytes, sourceAcl.ACLBytes, sourceAcl.ACLLength);
        acl.ACLBytes = bytes;
    }

    if (source->TaskCount >= 1 && source->Tasks != nullptr) {
        const std::size_t size = static_cast<std::size_t>(source->TaskCount) * sizeof(TSLTask);
        auto* tasks = static_cast<TSLTask*>(Allocate(size));
        // Roles and ACL bytes copied above stay with the destination; only TaskCount is zeroed to
        // match the null task pointer.
        if (tasks == nullptr) {
            destination->TaskCount = 0;
            TSL_LOG(1, 5, "malloc failed", -2132);
            return -2132;
        }
        std::memcpy(tasks, source->Tasks, size);
        destination->Tasks = tasks;
    }

    TSL_LOG(2, 6, "END", 0);
    return 0;
}

// Maps a location name, compared without regard to case, to the profile's text field of that name,
// so "tsldataroot" gives profile->TSLDataRoot; nullptr for an unknown name. The profile must not
// be null, since every row takes its field address up front.
char* LocationField(TSLProfile* profile, const char* name) {
    struct Row {
        const char* name;
        char* field;
    };
    const Row rows[] = {
        {"TSLDataRoot", profile->TSLDataRoot},
        {"TSLRepositoryData", profile->TSLRepositoryData},
        {"QwirlCompressedSource", profile->QwirlCompressedSource},
        {"VireoDataRoot", profile->VireoDataRoot},
        {"TSLGroupFolder", profile->TSLGroupFolder},
        {"TSLHistorianDataRoot", profile->TSLHistorianDataRoot},
        {"TSLHistoryShare", profile->TSLHistoryShare},
    };
    for (const Row& row : rows) {
        if (strcasecmp(row.name, name) == 0) return row.field;
    }
    return nullptr;
}

}  // namespace tsl

extern "C" {

// Only the buffers inside the profile are freed, not the profile itself; a null profile is ignored
// after the BEGIN line is logged.
TSC_API void FreeTSLProfile(TSLProfile* profile) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (profile == nullptr) return;
    TSLDatabaseACL& acl = profile->DBProperties.ACL;
    std::free(acl.ACLBytes);
    acl.ACLBytes = nullptr;
    acl.ACLLength = 0;
    std::free(acl.Roles);
    acl.Roles = nullptr;
    acl.LabelCount = 0;
    acl.RoleCount = 0;
    std::free(profile->Tasks);
    profile->Tasks = nullptr;
    profile->TaskCount = 0;
    TSL_LOG(1, 2, "END", 0);
}

TSC_API void FreeListOfTSLProfiles(TSLProfileList* list) {
    TSL_LOG(1, 1, "BEGIN", 0);
    if (list == nullptr) return;
    // Only the entry array is freed, with one std::free; nothing inside the entries is released
    // here.
    std::free(list->Entries);
    list->Entries = nullptr;
    list->ActiveIndex = -1;
    list->Count = 0;
    TSL_LOG(1, 2, "END", 0);
}

}  // extern "C"
