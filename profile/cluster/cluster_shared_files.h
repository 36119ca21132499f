// The files a node needs on the cluster's shared disk: the installation ships their list,
// ClusterSharedFiles.xml, in its database configuration directory, and the start of sharing
// copies them there.
//
//   <KestrelClusterSharedFiles>
//     <KestrelClusterSharedFile BaseSourceDir="TSL_DATA_ROOT" RelativeSourceDir="group200"
//         SourceFile="*.cfg" BaseSharedDir="TSL_DATA_ROOT" RelativeSharedDir="group200"
//         SharedFile="" ForceCopy="NO"/>
//   </KestrelClusterSharedFiles>
//
// Each base keyword selects one of nine directory pairs ("from" for the source, "to" for the
// destination) that the caller has worked out; see ClusterDirectory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tsc_profile.h"

namespace tsl {

// The indices of the two directory arrays, and the keyword that selects each.
enum ClusterDirectory : int {
    kClusterInstallRoot = 0,        // "KESTRELROOT"
    kClusterSharedDirectory = 1,    // empty keyword: the destination is the shared directory,
                                    // the source the relative directory as it stands
    kClusterDataRoot = 2,           // "TSL_DATA_ROOT"
    kClusterCompressSource = 3,     // "COMPRESS_SOURCE"
    kClusterVireoDataRoot = 4,      // "VIREODATAROOT"
    kClusterGroupFolder = 5,        // "ORBIS_GROUP_FOLDER_NAME"
    kClusterHistorianDataRoot = 6,  // "TSL_HISTORIAN_DATA_ROOT"
    kClusterRepositoryPath = 7,     // "TSL_REPOSITORY_PATH"
    kClusterRepositoryDat = 8,      // "TSL_REPOSITORY_DAT"
    kClusterDirectoryCount = 9,
};
constexpr std::size_t kClusterDirectorySize = 2048;
// One side of the directory pairs: nine directory texts of 2048 bytes, by ClusterDirectory.
struct ClusterDirectories {
    char directory[kClusterDirectoryCount][kClusterDirectorySize];
};

// One entry of the list. Read with the attribute limits of the file format (127 characters
// for keywords and file names, 2047 for directories and ForceCopy); the directories are
// relative until ResolveClusterSharedFile makes them full.
struct ClusterSharedFileEntry {
    std::string baseSourceDir;
    std::string sourceDir;
    std::string sourceFile;  // a file name, or a pattern containing '*'
    std::string baseSharedDir;
    std::string sharedDir;
    std::string sharedFile;  // not used with a pattern
    int32_t forceCopy = 1;   // 0 only for ForceCopy "NO" (any case)
};
using ClusterSharedFileTable = std::vector<ClusterSharedFileEntry>;

// "<installation root>\Tessel\tsdb\etc\ClusterSharedFiles.xml". 0; 14 when it does not fit
// (*length in: capacity; out: characters); -2000; or the root lookup's result (1, -1).
TSLProfileStatus GetClusterSharedFilesXML(char* path, uint32_t* length);

// Parses the list at `path` into `table` (replaced), holding the profile lock (holder 13).
// Entries that cannot be read completely are skipped and logged. 0; -2000 null path; -2358
// no such file; -2048; -2359 not loadable; -2360 no document element; -2361 no entries;
// -2075 out of memory; -2362 unexpected error. After a failure the table is empty.
TSLProfileStatus ReadClusterSharedFilesXML(const char* path, ClusterSharedFileTable& table);

// Makes the entry's directories full by its keywords: "<base>\<relative>", or the relative
// directory unchanged where the keyword selects none.
void ResolveClusterSharedFile(const ClusterDirectories& from, const ClusterDirectories& to,
                              ClusterSharedFileEntry& entry);

// Reads the list and copies its files from the "from" directories to the "to" directories,
// creating missing destination directories. A file is copied when its source exists and
// either the destination does not or the entry forces the copy. 0, also when single files
// fail (they are logged); -2000 null arrays; the failure of finding or reading the list.
// The entry table lives only for this call.
TSLProfileStatus CopyAllClusterSharedFiles(const ClusterDirectories* from,
                                           const ClusterDirectories* to);

// Copies one file over its destination, clearing a read-only destination first. Non-zero on
// success; 0 with the platform's last error, whose text is logged.
int MyCopyFile(const char* source, const char* destination);

}  // namespace tsl
