// Test support: writing registry values under HKEY_LOCAL_MACHINE in the test's host root.
// Each helper opens (creating) the key, fails the test when the registry refuses, and closes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace tsctest {

// The opened key, created when missing (null after a reported failure); the caller closes it.
inline HKEY CreateKey(const std::string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

inline void SetValue(const std::string& path, const char* name, DWORD type,
                     const std::string& data) {
    HKEY key = CreateKey(path);
    ASSERT_EQ(host::RegSetValueEx(key, name, type, reinterpret_cast<const uint8_t*>(data.data()),
                                  static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    host::RegCloseKey(key);
}

// A REG_SZ value, stored with its terminator.
inline void SetSz(const std::string& path, const char* name, const std::string& text) {
    SetValue(path, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

inline void SetDword(const std::string& path, const char* name, uint32_t value) {
    SetValue(path, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
}

inline void DeleteValue(const std::string& path, const char* name) {
    HKEY key = CreateKey(path);
    ASSERT_EQ(host::RegDeleteValue(key, name), ERROR_SUCCESS);
    host::RegCloseKey(key);
}

// Deletes the key with everything below it; a missing key is no failure.
inline void DeleteKey(const std::string& path) {
    host::RegDeleteKey(HKEY_LOCAL_MACHINE, path.c_str());
}

}  // namespace tsctest
