// ClusterSharedFiles.xml from fuzzed bytes: the entry table read within the attribute limits,
// then every entry resolved against directories of the largest size.
#include "profile/cluster/cluster_shared_files.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/fuzz_host.h"

// Prepares the host root once per process and runs `tessel host init` in it, so every input finds
// a typical installation; a failed init exits the process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::PrepareRoot(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fuzzed bytes become the file that the read below names as
    // C:\fuzz\ClusterSharedFiles.xml; a failed write aborts.
    if (!fuzzhost::WriteFile(fuzzhost::At("drives/c/fuzz/ClusterSharedFiles.xml"), data, size))
        std::abort();
    tsl::ClusterSharedFileTable table;
    TSLProfileStatus rc = tsl::ReadClusterSharedFilesXML("C:\\fuzz\\ClusterSharedFiles.xml", table);
    // A failed read must leave the table empty.
    if (rc != 0 && !table.empty()) std::abort();
    auto from = std::make_unique<tsl::ClusterDirectories>();
    auto to = std::make_unique<tsl::ClusterDirectories>();
    for (int i = 0; i < tsl::kClusterDirectoryCount; ++i) {
        // Each source directory is filled to its full size (kClusterDirectorySize - 1 bytes of 'f'
        // and the terminator), so resolving joins the longest directories with each entry's names.
        std::memset(from->directory[i], 'f', tsl::kClusterDirectorySize - 1);
        from->directory[i][tsl::kClusterDirectorySize - 1] = '\0';
        std::strcpy(to->directory[i], "C:\\shared");
    }
    for (auto& entry : table) {
        // Entries read within the limits never exceed 127 bytes for a name or 2047 for a
        // directory.
        if (entry.baseSourceDir.size() > 127 || entry.sourceFile.size() > 127 ||
            entry.sharedFile.size() > 127 || entry.sourceDir.size() > 2047 ||
            entry.sharedDir.size() > 2047)
            std::abort();
        tsl::ResolveClusterSharedFile(*from, *to, entry);
    }
    return 0;
}
