// What the parser and the rest of the registry text code share.
#pragma once

#include <tsc_wintypes.h>

#include <string_view>

namespace host::regfile::detail {

// The root key's name in key paths, and its short form (accepted on input only).
constexpr char kRootName[] = "HKEY_LOCAL_MACHINE";
constexpr char kRootShort[] = "HKLM";

// Types whose data the text form writes and reads as text.
inline bool IsTextType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

}  // namespace host::regfile::detail
