// Shell folders, the user name, short path names and network shares.
#pragma once

#include <tsc_wintypes.h>

#include <string>

#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023

namespace host {

// Common: %ProgramData% else C:\ProgramData; roaming: %APPDATA% else
// C:\Users\<user>\AppData\Roaming; local: %LOCALAPPDATA% else C:\Users\<user>\AppData\Local.
// With `create` the folder (and its parents) is made when missing; a folder that cannot be
// made is E_FAIL. Without `create` a missing folder gives S_FALSE with the path.
// An unknown csidl is E_INVALIDARG.
HRESULT SHGetFolderPath(int csidl, bool create, std::string& out);
// Login name of the effective user.
std::string GetUserName();
// There are no 8.3 names here: the short form of a path is the path itself.
std::string GetShortPathName(const std::string& path);
// The local path of a share: the value named after it under
// SYSTEM\CurrentControlSet\Services\LanmanServer\Shares (REG_MULTI_SZ or REG_SZ) and its
// entry Path=<path>. ERROR_NET_NAME_NOT_FOUND when there is no such share.
DWORD NetShareGetPath(const char* share, std::string& local_path);

}  // namespace host
