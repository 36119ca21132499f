// `tessel host`: creates a host root with a typical installation and edits its registry.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include "platform/dom.h"
#include "platform/files.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/reg_file.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/text_out.h"
#include "tessel/command.h"
#include "tessel/host_commands.h"

namespace {

using host::regfile::Hive;
using host::regfile::Node;
using tessel::Args;

// The long help text registered for `host` together with host_main at the bottom of this file.
const char kUsage[] =
    "tessel host init [--group NAME] [--version V] [--force]\n"
    "       tessel host reg import [--strict] FILE|-\n"
    "       tessel host reg export [--utf16] [KEY] [--json]\n"
    "       tessel host reg query KEY [VALUE] [--json]\n"
    "       tessel host reg set KEY NAME TYPE DATA...\n"
    "       tessel host reg delete KEY [NAME]\n"
    "       tessel host hold NAME [SIZE]\n"
    "       tessel host backup [--force] FILE\n"
    "       tessel host restore FILE\n"
    "\n"
    "init     creates $TSC_HOST_ROOT with a typical installation (default group200, 17.0);\n"
    "         an existing installation is kept unless --force is given, which keeps it in\n"
    "         a backup in $TSC_HOST_ROOT/backups/ and replaces the registry, the profiles\n"
    "         document and the snapshot list; run as root on a host root owned by another\n"
    "         account, what it makes goes to that account\n"
    "import   applies a registry file (\"-\" reads standard input), including [-KEY] and\n"
    "         \"name\"=- deletions; a line that cannot be read is skipped and reported with\n"
    "         its number (exit 1) while the others are applied; --strict applies nothing\n"
    "         unless every line can be read\n"
    "export   prints the whole hive, or KEY and everything below it (UTF-8), as the\n"
    "         registry editor exports: values in the order they were set, a string up to\n"
    "         its first NUL, a blank line at the end; --utf16 writes UTF-16LE with a\n"
    "         byte-order mark and CRLF line ends; --json keeps every byte\n"
    "query    prints the values of KEY (or the one value VALUE) in registry file syntax\n"
    "set      TYPE is sz, expand_sz, dword (decimal or 0x hex), qword (decimal, negative\n"
    "         decimal or 0x hex), binary (hex bytes, e.g. 0a,1b,ff or 0a1bff; an odd count\n"
    "         of digits gets a 0 before the first) or multi_sz\n"
    "         (one DATA argument per string; one empty string is an empty list entry);\n"
    "         NAME @ is the key's default value\n"
    "delete   removes KEY with everything below it, or only its value NAME\n"
    "hold     creates (or opens) the named file mapping and keeps it until terminated or\n"
    "         until standard input closes\n"
    "backup   writes the registry, the profiles document and the group's snapshot list\n"
    "         into FILE (a tar archive, mode 0600); an existing FILE is replaced only with\n"
    "         --force\n"
    "restore  puts them back, also into an emptied host root; refused while the database\n"
    "         server, the IPC server or the group's task service runs; the state it\n"
    "         replaces is first kept as a backup in $TSC_HOST_ROOT/backups/\n"
    "\n"
    "KEY is HKEY_LOCAL_MACHINE\\... or HKLM\\...";

// The table of `host` subcommands that HostRegistrar objects in other files fill, such as `hold`.
// It is a function-local static so it is built on first use. A registrar's constructor can
// therefore run before this file's globals and still find the map ready.
std::map<std::string, std::function<int(const Args&)>>& host_subcommands() {
    static std::map<std::string, std::function<int(const Args&)>> table;
    return table;
}

// usage_error already gets "host" as the command, so a leading "host " is cut from the message.
// For example, "host reg set: needs KEY NAME TYPE DATA" becomes "reg set: needs KEY NAME TYPE
// DATA".
int usage(const std::string& msg) {
    return tessel::usage_error("host", msg.rfind("host ", 0) == 0 ? msg.substr(5) : msg);
}

// ERROR_BADDB gives the parser's own message alone, and a missing key or value gives fixed words.
// Any other code gives the platform text, then the hive path when access was denied, then any
// parse message in parentheses.
std::string reg_error(LONG r) {
    if (r == ERROR_BADDB) return host::RegLastParseError();
    if (r == ERROR_FILE_NOT_FOUND) return "no such key or value";
    std::string m = host::RegLastParseError();
    std::string text = tessel::windows_error_text(static_cast<uint32_t>(r));
    if (r == ERROR_ACCESS_DENIED) text += " on " + host::RegHivePath();
    return text + (m.empty() ? "" : " (" + m + ")");
}

// "HKLM\A\B" or "HKEY_LOCAL_MACHINE\A\B" -> "A\B"; false for another root.
bool relative_key(const std::string& key, std::string& out) {
    // Without a '\' the whole key is the root name and out becomes empty, meaning the hive's root.
    // For example, "HKLM" gives "", "HKLM\A\B" gives "A\B", and "HKCU\A" returns false.
    size_t sep = key.find('\\');
    std::string first = key.substr(0, sep);
    if (!host::regfile::NameEquals(first, "HKLM") &&
        !host::regfile::NameEquals(first, "HKEY_LOCAL_MACHINE"))
        return false;
    out = sep == std::string::npos ? "" : key.substr(sep + 1);
    return true;
}

// ---- the typical installation ----

void sz(Node* n, const std::string& name, const std::string& text) {
    // String data is stored with its terminating NUL, the way reg_set stores sz values too.
    n->values().Set({name, REG_SZ, text + std::string(1, '\0')});
}
void dword(Node* n, const std::string& name, uint32_t v) {
    // The four bytes of v in the host's byte order, as they lie in memory.
    n->values().Set({name, REG_DWORD, std::string(reinterpret_cast<const char*>(&v), 4)});
}
void binary(Node* n, const std::string& name, const std::string& bytes) {
    n->values().Set({name, REG_BINARY, bytes});
}
void multi(Node* n, const std::string& name, const std::vector<std::string>& items) {
    // Each string ends in its own NUL and one more NUL ends the list. For example, {"a","b"} is
    // "a\0b\0\0", and an empty list is a single NUL.
    std::string d;
    for (const auto& s : items) d += s + std::string(1, '\0');
    d += '\0';
    n->values().Set({name, REG_MULTI_SZ, d});
}
// Splits the path at '\' and creates each missing key along it in the in-memory hive, returning
// the deepest one.
Node* key(Hive& h, const std::string& path) {
    std::vector<std::string> p;
    host::regfile::SplitKeyPath(path, p);
    return h.Create(p);
}

// Appends v's four bytes in host byte order, the building block of the access-list bytes below.
void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// A role identifier in the structure layout of a GUID.
std::string guid_bytes(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t d4[8]) {
    // Gives 16 bytes: d1 as 4 bytes, d2 and d3 as 2 bytes each in host byte order, then the eight
    // d4 bytes as given.
    std::string s;
    put32(s, d1);
    s.append(reinterpret_cast<const char*>(&d2), 2);
    s.append(reinterpret_cast<const char*>(&d3), 2);
    s.append(reinterpret_cast<const char*>(d4), 8);
    return s;
}

// Each role carries its identifier twice. The braced text names the role's key, and the numeric
// fields go into the access-list bytes, so the two must describe the same identifier. mask is
// written as given into the role's access-list entry.
struct Role {
    const char* text;
    uint32_t d1;
    uint16_t d2, d3;
    uint8_t d4[8];
    const char* name;
    uint32_t mask;
};
// Two roles, each becoming one key under Security\Roles and one 32-byte entry in the access list.
const Role kRoles[] = {
    {"{6B1A2C3D-0E4F-4A5B-8C6D-7E8F90A1B2C3}",
     0x6B1A2C3D,
     0x0E4F,
     0x4A5B,
     {0x8C, 0x6D, 0x7E, 0x8F, 0x90, 0xA1, 0xB2, 0xC3},
     "Administrators",
     0x10080 | 0x1100 | 0x40000},
    {"{1F2E3D4C-5B6A-4978-8695-A4B3C2D1E0F9}",
     0x1F2E3D4C,
     0x5B6A,
     0x4978,
     {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF9},
     "Operators",
     0x1 | 0x2 | 0x4},
};

// One registered task. order is stored as a decimal string, while affinity and priority are stored
// as dwords.
struct Task {
    const char* name;
    const char* exe;
    const char* params;
    uint32_t order;
    uint32_t affinity;
    uint32_t priority;
};

// Fills only the in-memory hive h; nothing reaches disk until run_init writes h.Write() to the
// hive file.
void build_installation(Hive& h, const std::string& group, const std::string& version) {
    const std::string root64 = "C:\\Program Files\\Norvane";
    const std::string root32 = "C:\\Program Files (x86)\\Norvane";
    const std::string data_root = "C:\\ProgramData\\Norvane\\Tessel";
    const std::string bin = root64 + "\\Tessel\\bin";

    Node* setup = key(h, "SOFTWARE\\Norvane\\Setup");
    sz(setup, "KESTRELROOT64", root64);
    Node* setup32 = key(h, "SOFTWARE\\Wow6432Node\\Norvane\\Setup");
    sz(setup32, "KESTRELROOT64", root64);
    sz(setup32, "KESTRELROOT", root32);

    Node* product = key(h, "SOFTWARE\\Norvane\\Tessel");
    sz(product, "Version", version);

    // The group's key sits below the product key, first by version and then by group. With the
    // defaults this is "...\Tessel\17.0\group200".
    const std::string vg = "SOFTWARE\\Norvane\\Tessel\\" + version + "\\" + group;
    Node* g = key(h, vg);
    sz(g, "ORBIS_GROUP_NAME", group);
    dword(g, "LegacyPath", 0);
    dword(g, "AUDIT_TRAIL_GENERATION", 0);
    dword(g, "SYSTEM_21CFR11_ENABLE_TIME", 0);
    dword(g, "MAXIMUM_POINTCOUNT", 66000);
    sz(g, "AUTO_START", "TRUE");
    sz(g, "TESSEL_SYSTEM_ACCOUNT", "tessel");
    dword(g, "TSL_PROCESS_PRIORITY_SWITCH", 1);
    sz(g, "SecurityRepository", "TesselDB");

    // Every task below gets the same set of values at 331–349; only the name, program, parameters,
    // order, affinity and priority differ.
    const Task tasks[] = {
        {"TSK_DBCLOCK", "dbclock.exe", "", 10, 0, 1},
        {"TSK_TSH_PRIME", "tshprime.exe", "", 20, 0xFFFFFFFFu, 2},
        {"TSK_ALARM", "alarmsrv.exe", "-q", 30, 0xFFFFFFFFu, 1},
    };
    for (const Task& t : tasks) {
        Node* k = key(h, vg + "\\RegisteredTasks\\" + t.name);
        std::string params = t.params;
        // Only TSK_DBCLOCK gets parameters built from the group, namely `-g GROUP
        // SNAPSHOT="<data_root>\GROUP\Tessel.snp"`; the others keep their fixed params.
        if (std::strcmp(t.name, "TSK_DBCLOCK") == 0)
            params = "-g " + group + " SNAPSHOT=\"" + data_root + "\\" + group + "\\Tessel.snp\"";
        // These value names really begin with a backslash; the name is stored exactly as written.
        sz(k, "\\CWD", data_root + "\\" + group);
        sz(k, "\\ERR", std::string(t.name) + ".ERR");
        sz(k, "\\EXE", bin + "\\" + t.exe);
        sz(k, "\\INP", "");
        sz(k, "\\OUT", std::string(t.name) + ".OUT");
        sz(k, "\\PAR", params);
        dword(k, "AutoRestart", 1);
        sz(k, "external", "FALSE");
        dword(k, "FirstRestart", 0);
        dword(k, "LastRestart", 0);
        dword(k, "MaxRetries", 3);
        sz(k, "order", std::to_string(t.order));
        dword(k, "RestartInterval", 60);
        dword(k, "RetryCount", 0);
        dword(k, "SkipDuringStartup", 0);
        sz(k, "SubSystem", "Tessel");
        dword(k, "WaitForInitTime", 5);
        dword(k, "ProcessorAffinity", t.affinity);
        dword(k, "ProcessPriority", t.priority);
    }

    // The database's access list in the security repository, and the framework's role cache.
    std::string acl;
    // A header dword holding the byte size of the entries that follow, which is 32 per role, so 64
    // for two roles. Each entry is 4 + 16 + 4 + 4 + 4 = 32 bytes, so the whole value is 68 bytes.
    put32(acl, static_cast<uint32_t>(32 * std::size(kRoles)));
    for (const Role& r : kRoles) {
        put32(acl, 0);
        acl += guid_bytes(r.d1, r.d2, r.d3, r.d4);
        put32(acl, 1);
        put32(acl, r.mask);
        put32(acl, 0);
        // The role's key is named by its braced text and holds its display name.
        sz(key(h, std::string("SOFTWARE\\Norvane\\Security\\Roles\\") + r.text), "Name", r.name);
    }
    // The key and value names match the SecurityRepository value set on the group key above.
    binary(key(h, "SOFTWARE\\Norvane\\Security\\Registry Security Server\\TesselDB"), "TesselDB",
           acl);

    // A program path with a space is quoted so that it reads as one path and not as a program
    // followed by arguments.
    std::string image = host::TaskServiceProgram();
    if (image.find(' ') != std::string::npos) image = "\"" + image + "\"";
    // One service key per group, such as OrbTskSrvgroup200. In the platform's service-key values,
    // Start 2 means automatic start and Type 0x10 means a service in its own process.
    Node* svc = key(h, "SYSTEM\\CurrentControlSet\\Services\\OrbTskSrv" + group);
    sz(svc, "ImagePath", image);
    sz(svc, "DisplayName", "Tessel task service (" + group + ")");
    dword(svc, "Start", 2);
    dword(svc, "Type", 0x10);

    // Each share is a multi_sz of "Field=value" strings built by multi() above.
    Node* shares = key(h, "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares");
    multi(shares, "TesselData",
          {"CSCFlags=0", "MaxUses=4294967295", "Path=" + data_root, "Permissions=0",
           "Remark=", "ShareName=TesselData", "Type=0"});
    multi(shares, "NorvaneApps",
          {"CSCFlags=0", "MaxUses=4294967295", "Path=" + root64, "Permissions=0",
           "Remark=", "ShareName=NorvaneApps", "Type=0"});
}

// Handles `host init`: it parses the options, keeps and clears a previous installation when
// --force is given, creates the directories and then writes the new hive file.
int run_init(const Args& a) {
    std::string group = "group200", version = "17.0";
    bool force = false;
    // Options can come in any order. A --group or --version with nothing after it falls to the
    // else branch and is reported as an unexpected argument.
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == "--force") {
            force = true;
        } else if ((a[i] == "--group" || a[i] == "--version") && i + 1 < a.size()) {
            (a[i] == "--group" ? group : version) = a[i + 1];
            ++i;
        } else {
            return usage("host init: unexpected argument '" + a[i] + "'");
        }
    }
    // Both become parts of paths and registry keys: one plain name each.
    if (!host::IsSafePathComponent(group) || !host::IsSafePathComponent(version))
        return usage(
            "host init: the group and the version must be plain names (not empty, '.' or '..', "
            "without '\\', '/', ':' or control characters)");
    // An existing hive file is what counts as an installation; without --force it stops init
    // before anything is changed.
    std::string file = host::RegHivePath();
    if (!force && ::access(file.c_str(), F_OK) == 0)
        return tessel::failure(file + " exists; use --force to replace the installation");
    // --force replaces the whole installation: the registry and the documents made from it
    // (profiles, snapshot list), after keeping them in a backup.
    std::string kept;
    if (force) {
        std::string error;
        std::vector<std::string> documents;
        // Returns the backup's path and lists the documents to delete afterwards. An empty path
        // with an empty error means nothing was kept, and init goes on.
        kept = tessel::keep_installation("before-init", error, &documents);
        if (kept.empty() && !error.empty())
            return tessel::failure("cannot keep the installation before replacing it: " + error +
                                   "; nothing changed");
        // A document that is already gone (ENOENT) is fine, but any other unlink failure stops
        // init, and the message names the backup to recover from.
        for (const auto& d : documents) {
            if (::unlink(d.c_str()) != 0 && errno != ENOENT)
                return tessel::failure("cannot remove " + d + ": " + std::strerror(errno) +
                                       "; the previous installation is in " + kept);
        }
    }

    std::string root = host::root();
    // Creates the host root itself (the "" entry), then its drive and UNC folders; a folder that
    // already exists is accepted.
    for (const char* d : {"", "/drives", "/drives/c", "/unc"}) {
        std::string p = root + d;
        int r = host::SHCreateDirectoryEx(p.c_str());
        if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS)
            return tessel::failure("cannot create " + p + ": " + tessel::windows_error_text(r));
    }
    // These are platform paths; SHCreateDirectoryEx places them under the host root, and the error
    // message shows the mapped location through MapPath.
    const std::string dirs[] = {"C:\\ProgramData\\Norvane\\Tessel\\" + group,
                                // the group folder of the server's data (snapshot list)
                                "C:\\ProgramData\\Norvane\\Tessel\\tsdb\\" + group,
                                "C:\\Program Files\\Norvane\\Tessel\\bin",
                                "C:\\Program Files (x86)\\Norvane\\Vireo"};
    for (const auto& d : dirs) {
        int r = host::SHCreateDirectoryEx(d.c_str());
        if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS)
            return tessel::failure("cannot create " + d + " (" + host::MapPath(d) +
                                   "): " + tessel::windows_error_text(r));
    }
    Hive h;
    build_installation(h, group, version);
    std::string error;
    // The new hive replaces the file's whole content; a failure leaves the backup, if one was
    // made, as the way back.
    LONG wr = host::RegReplaceText(h.Write(), file, error);
    if (wr != ERROR_SUCCESS) return tessel::failure("cannot write " + file + ": " + reg_error(wr));
    // Per the usage text, when run as root on a root owned by another account, this hands what
    // init made to that account.
    tessel::keep_host_root_owner();
    if (!kept.empty()) {
        // Standard output is flushed first so that the note on standard error comes after anything
        // already printed.
        std::cout.flush();
        std::cerr << "tessel: the previous installation is kept in " << kept
                  << " (`tessel host restore` puts it back)\n";
    }
    return 0;
}

// ---- reg ----

// Registry text (as exported, or one key's section of it) as JSON: every key with its values,
// each value's data by type.
bool print_reg_json(const std::string& text, bool single_key) {
    // Parses the text back into edits and builds one JSON object per created key, with that key's
    // set values attached.
    std::vector<host::regfile::Edit> edits;
    std::string error;
    // Query output has no file header, so one is put in front for Parse to accept it; exported
    // text already starts with it.
    const std::string full = text.rfind(host::regfile::kHeader, 0) == 0
                                 ? text
                                 : std::string(host::regfile::kHeader) + "\n\n" + text;
    if (!host::regfile::Parse(full, "export", edits, error)) return false;
    // Names and string data are taken as Latin-1 bytes and converted to UTF-8 so that the JSON
    // stays valid.
    auto latin1 = [](const std::string& s) { return host::dom::Latin1ToUtf8(s); };
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& e : edits) {
        if (e.kind == host::regfile::Edit::kCreateKey) {
            keys.push_back(
                {{"key", latin1("HKEY_LOCAL_MACHINE\\" + host::regfile::JoinKeyPath(e.path))},
                 {"values", nlohmann::ordered_json::array()}});
            continue;
        }
        // Deletions and values that come before any key header have no key object to go into and
        // are skipped.
        if (e.kind != host::regfile::Edit::kSetValue || keys.empty()) continue;
        const host::regfile::Value& v = e.value;
        nlohmann::ordered_json value = {{"name", latin1(v.name)}};
        const std::string& d = v.data;
        if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ)) {
            value["type"] = v.type == REG_SZ ? "sz" : "expand_sz";
            // The string is cut at its first NUL, and data without a NUL is taken whole.
            value["data"] = latin1(std::string(d.c_str(), strnlen(d.data(), d.size())));
        } else if (v.type == REG_DWORD && d.size() == 4) {
            uint32_t n;
            std::memcpy(&n, d.data(), 4);
            value["type"] = "dword";
            value["data"] = n;
        } else if (v.type == REG_QWORD && d.size() == 8) {
            uint64_t n;
            std::memcpy(&n, d.data(), 8);
            value["type"] = "qword";
            value["data"] = n;
        } else if (v.type == REG_MULTI_SZ) {
            value["type"] = "multi_sz";
            value["data"] = nlohmann::ordered_json::array();
            // Stops at an empty string, which is the double NUL ending the list. For example,
            // "a\0b\0\0" gives ["a","b"], and a last string without a NUL is still taken.
            for (size_t i = 0; i < d.size() && d[i] != '\0';) {
                size_t end = d.find('\0', i);
                if (end == std::string::npos) end = d.size();
                value["data"].push_back(latin1(d.substr(i, end - i)));
                i = end + 1;
            }
        } else {
            // Binary data and any other type become lowercase-free hex from BytesToHex; an unnamed
            // type is labelled with its number, such as "type 11".
            value["type"] = v.type == REG_BINARY ? "binary" : "type " + std::to_string(v.type);
            value["data"] =
                host::BytesToHex(reinterpret_cast<const unsigned char*>(d.data()), d.size());
        }
        keys.back()["values"].push_back(value);
    }
    // For query, this prints the one key's object, or {} when the text held no key.
    if (single_key) {
        tessel::print_json(keys.empty() ? nlohmann::ordered_json::object() : keys[0]);
    } else {
        tessel::print_json(keys);
    }
    return true;
}

// Decimal (leading zeros stay decimal) or 0x hex; with `negative`, also -N, stored as its
// two's complement in 64 bits.
bool parse_number(const std::string& s, uint64_t max, bool negative, uint64_t& out) {
    // "0x" alone has no digits and is rejected. A lone "-" is not read as negative, and its digit
    // check fails. "010" is ten.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    bool minus = !hex && negative && s.size() > 1 && s[0] == '-';
    std::string digits = s.substr(hex ? 2 : minus ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") !=
                              std::string::npos)
        return false;
    errno = 0;
    // strtoull sets errno to ERANGE when the digits exceed 64 bits, which rejects the input.
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno) return false;
    if (minus) {
        // -N is accepted for N from 1 to 2^63. For example, -1 is stored as 0xFFFFFFFFFFFFFFFF and
        // -9223372036854775808 as 0x8000000000000000; "-0" is rejected.
        if (v == 0 || v > (1ull << 63)) return false;
        out = ~static_cast<uint64_t>(v) + 1;
        return true;
    }
    // The limit applies only to non-negative values: UINT32_MAX for dword and UINT64_MAX for
    // qword.
    if (v > max) return false;
    out = v;
    return true;
}

// A key below HKEY_LOCAL_MACHINE (not the hive's root) without an empty name; one '\' at the
// end is taken, as the platform's tool takes it.
bool valid_key_for_write(std::string rel) {
    // Only one trailing '\' is dropped. "A\\" still ends in '\' after that and is refused, as is a
    // leading '\'.
    if (!rel.empty() && rel.back() == '\\') rel.pop_back();
    if (rel.empty() || rel.front() == '\\' || rel.back() == '\\') return false;
    std::vector<std::string> parts;
    // SplitKeyPath has the last word, refusing a path it cannot split, such as one with an empty
    // name between separators.
    return host::regfile::SplitKeyPath(rel, parts) && !parts.empty();
}

// Hex digits, with ',', ' ' or ':' between bytes allowed. An odd count of digits is read as
// the platform's tool reads it, with a 0 before the first: "DeAdBeEf0DD" is 0d,ea,db,ee,f0,dd.
bool parse_hex_bytes(const std::string& s, std::string& out) {
    std::string digits;
    for (char c : s) {
        if (c == ',' || c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    // "abc" becomes "0abc", giving bytes 0a,bc.
    if (digits.size() % 2) digits.insert(digits.begin(), '0');
    for (size_t i = 0; i < digits.size(); i += 2)
        out += static_cast<char>(std::stoul(digits.substr(i, 2), nullptr, 16));
    return true;
}

// Handles `host reg set`: it checks the key, turns TYPE and DATA into the value's type and bytes,
// then creates the key if needed and sets the value.
int reg_set(const Args& a) {
    if (a.size() < 4) return usage("host reg set: needs KEY NAME TYPE DATA");
    std::string rel;
    if (!relative_key(a[0], rel))
        return usage("host reg set: KEY must be under HKEY_LOCAL_MACHINE");
    if (!valid_key_for_write(rel))
        return usage("host reg set: '" + a[0] +
                     "' is not a key below HKEY_LOCAL_MACHINE (no value is set at the hive's "
                     "root; a key path has no empty name)");
    // "@" names the key's default value, which the registry calls stores under an empty name.
    std::string name = a[1] == "@" ? "" : a[1];
    const std::string& type = a[2];
    Args data(a.begin() + 3, a.end());
    DWORD t;
    std::string bytes;
    if (type == "sz" || type == "expand_sz") {
        if (data.size() != 1) return usage("host reg set: " + type + " takes one DATA argument");
        t = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
        bytes = data[0] + std::string(1, '\0');
    } else if (type == "dword" || type == "qword") {
        uint64_t v;
        bool q = type == "qword";
        // Only qword takes negative numbers; a dword of -1 fails parse_number because `negative`
        // is false.
        if (data.size() != 1 || !parse_number(data[0], q ? UINT64_MAX : UINT32_MAX, q, v))
            return usage("host reg set: " + type +
                         (q ? " needs one number: decimal, negative decimal or 0x hex"
                            : " needs one unsigned number: decimal or 0x hex"));
        t = q ? REG_QWORD : REG_DWORD;
        if (q) {
            // The eight bytes of v in host byte order; a dword keeps only the low 32 bits, which
            // parse_number has already limited.
            bytes.assign(reinterpret_cast<const char*>(&v), 8);
        } else {
            uint32_t d = static_cast<uint32_t>(v);
            bytes.assign(reinterpret_cast<const char*>(&d), 4);
        }
    } else if (type == "binary") {
        t = REG_BINARY;
        // Each DATA argument may carry several bytes, and the arguments are joined. For example,
        // "0a,1b" then "ff" gives 0a 1b ff.
        for (const auto& d : data)
            if (!parse_hex_bytes(d, bytes)) return usage("host reg set: bad hex bytes '" + d + "'");
    } else if (type == "multi_sz") {
        t = REG_MULTI_SZ;
        // One empty string alone is a list of one empty entry; inside a longer list an empty
        // string would end the list early.
        for (const auto& d : data) {
            if (d.empty() && data.size() > 1)
                return usage("host reg set: multi_sz strings of a list cannot be empty");
            // A single empty argument gives "\0\0", the list of one empty entry.
            bytes += d + std::string(1, '\0');
        }
        bytes += '\0';
    } else {
        return usage("host reg set: unknown TYPE '" + type + "'");
    }
    HKEY k;
    // Creates every missing key along rel before the value is set.
    LONG r = host::RegCreateKeyEx(HKEY_LOCAL_MACHINE, rel.c_str(), KEY_WRITE, &k, nullptr);
    if (r != ERROR_SUCCESS) return tessel::failure(a[0] + ": " + reg_error(r));
    r = host::RegSetValueEx(k, name.c_str(), t, reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<DWORD>(bytes.size()));
    // The key is closed whether or not the set succeeded, and the result is checked after.
    host::RegCloseKey(k);
    if (r != ERROR_SUCCESS) return tessel::failure(a[0] + ": " + reg_error(r));
    return 0;
}

// Handles `host reg query`: it exports KEY with everything below it, then keeps only the first
// section, either all of its value lines or the one line for VALUE.
int reg_query(const Args& a) {
    if (a.empty() || a.size() > 2) return usage("host reg query: needs KEY [VALUE]");
    std::string rel;
    if (!relative_key(a[0], rel))
        return usage("host reg query: KEY must be under HKEY_LOCAL_MACHINE");
    std::string text;
    // The export covers KEY and all its subkeys; only the first section, KEY's own, is used below.
    LONG r = host::RegExportText(rel, text);
    if (r != ERROR_SUCCESS) return tessel::failure(a[0] + ": " + reg_error(r));
    // The key's own section: its header line and its value lines, up to the next key.
    std::istringstream in(text);
    std::string line, out;
    int section = 0;
    bool found = a.size() == 1;
    std::string current;  // a value line with its continuation lines
    // Handles one complete value line, with its continuation lines, once the next line shows that
    // it has ended.
    auto flush = [&]() {
        if (current.empty()) return;
        if (a.size() == 1) {
            out += current;
        } else {
            bool match;
            // "@" or an empty name selects the default value, whose line starts with "@=".
            if (a[1] == "@" || a[1].empty()) {
                match = current.compare(0, 2, "@=") == 0;
            } else {
                // The name is escaped as the file syntax writes it, so a"b matches the line
                // beginning "a\"b"=.
                std::string esc;
                for (char c : a[1]) {
                    if (c == '\\' || c == '"') esc += '\\';
                    esc += c;
                }
                std::string head = "\"" + esc + "\"=";
                match = current.size() >= head.size() &&
                        host::regfile::NameEquals(current.substr(0, head.size()), head);
            }
            if (match) {
                out += current;
                found = true;
            }
        }
        current.clear();
    };
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            flush();
            // The second header belongs to the first subkey, so reading stops there.
            if (++section > 1) break;
            out += line + "\n";
            continue;
        }
        if (section != 1 || line.empty()) continue;
        // Lines starting with a space continue the previous value, as long hex data does.
        if (line[0] == ' ')
            current += line + "\n";
        else {
            flush();
            current = line + "\n";
        }
    }
    flush();
    // With KEY alone, found is already true, so a[1] is never read here.
    if (!found && (a[1] == "@" || a[1].empty())) {
        // A key without a default value: reported, not an error.
        std::cout << out << "; @ (Default): (value not set)\n";
        return 0;
    }
    if (!found) return tessel::failure(a[0] + ": no value '" + a[1] + "'");
    // If the section cannot be parsed back, JSON output falls back to the text.
    if (tessel::json_output() && print_reg_json(out, true)) return 0;
    std::cout << out;
    return 0;
}

// Dispatches `host reg` subcommands after checking the host root; import and export are handled
// inline here.
int reg_main(const Args& a) {
    if (a.empty()) return usage("host reg: needs import, export, query, set or delete");
    // A nonzero result from the host-root check is returned as the exit status before any
    // subcommand runs.
    if (int rc = tessel::need_host_root(false)) return rc;
    const std::string& sub = a[0];
    Args rest(a.begin() + 1, a.end());
    if (sub == "import") {
        // --strict is recognised only as the first argument after import; anywhere else it counts
        // as a file name.
        bool strict = !rest.empty() && rest[0] == "--strict";
        if (strict) rest.erase(rest.begin());
        if (rest.size() != 1) return usage("host reg import: needs [--strict] FILE or -");
        std::string text, label = rest[0];
        if (rest[0] == "-") {
            text.assign(std::istreambuf_iterator<char>(std::cin), {});
            label = "<stdin>";
        } else if (!host::ReadWholeFile(rest[0].c_str(), text)) {
            return tessel::failure("cannot read " + rest[0] + ": " +
                                   tessel::windows_error_text(host::GetLastError()));
        }
        std::string error;
        if (strict) {
            LONG r = host::RegImportText(text, label, error);
            if (r != ERROR_SUCCESS)
                return tessel::failure(r == ERROR_BADDB ? error + " (nothing imported)"
                                                        : reg_error(r));
            return 0;
        }
        std::vector<std::string> skipped;
        // The lenient import applies what it can read and returns the lines it skipped, each
        // reported on standard error.
        LONG r = host::RegImportTextLenient(text, label, skipped, error);
        if (r != ERROR_SUCCESS) return tessel::failure(r == ERROR_BADDB ? error : reg_error(r));
        for (const auto& s : skipped) std::cerr << "tessel: " << s << " (line skipped)\n";
        if (!skipped.empty())
            return tessel::failure(std::to_string(skipped.size()) +
                                   " line(s) skipped; every other line was imported");
        return 0;
    }
    if (sub == "export") {
        // --utf16 is recognised only as the first argument.
        bool utf16 = !rest.empty() && rest[0] == "--utf16";
        if (utf16) rest.erase(rest.begin());
        if (rest.size() > 1) return usage("host reg export: takes [--utf16] and at most one KEY");
        std::string rel;
        if (!rest.empty() && !relative_key(rest[0], rel))
            return usage("host reg export: KEY must be under HKEY_LOCAL_MACHINE");
        std::string text;
        // JSON carries every byte; the text is what the registry editor would export.
        const bool json = tessel::json_output();
        // An empty rel exports the whole hive.
        LONG r = host::RegExportText(rel, text, !json);
        if (r != ERROR_SUCCESS)
            return tessel::failure((rest.empty() ? "" : rest[0] + ": ") + reg_error(r));
        if (json && print_reg_json(text, false)) return 0;
        // Only the text form is converted; JSON output returns before this line, so --utf16 has no
        // effect on it.
        if (utf16) text = host::regfile::ToUtf16File(text);
        std::cout << text;
        return 0;
    }
    if (sub == "query") return reg_query(rest);
    if (sub == "set") return reg_set(rest);
    if (sub == "delete") {
        if (rest.empty() || rest.size() > 2) return usage("host reg delete: needs KEY [NAME]");
        std::string rel;
        // A value at the hive's root (set by an earlier build) can still be deleted.
        if (!relative_key(rest[0], rel) || (rel.empty() && rest.size() == 1))
            return usage("host reg delete: KEY must be a key below HKEY_LOCAL_MACHINE");
        LONG r;
        if (rest.size() == 1) {
            // Deletes the key together with all keys below it.
            r = host::RegDeleteKey(HKEY_LOCAL_MACHINE, rel.c_str());
        } else {
            HKEY k;
            r = host::RegOpenKeyEx(HKEY_LOCAL_MACHINE, rel.c_str(), 0, KEY_WRITE, &k);
            if (r == ERROR_SUCCESS) {
                // "@" deletes the default value, which has the empty name.
                r = host::RegDeleteValue(k, rest[1] == "@" ? "" : rest[1].c_str());
                host::RegCloseKey(k);
            }
        }
        if (r != ERROR_SUCCESS) return tessel::failure(rest[0] + ": " + reg_error(r));
        return 0;
    }
    return usage("host reg: unknown subcommand '" + sub + "'");
}

// Handles `init` and `reg` directly; any other name is looked up in the table filled by
// HostRegistrar objects, such as `hold`.
int host_main(const Args& a) {
    if (a.empty()) return usage("needs a subcommand");
    // Help is checked only after a subcommand is known to be present.
    if (tessel::wants_help(a)) return tessel::print_usage("host");
    Args rest(a.begin() + 1, a.end());
    if (a[0] == "init") return run_init(rest);
    if (a[0] == "reg") return reg_main(rest);
    auto it = host_subcommands().find(a[0]);
    if (it != host_subcommands().end()) return it->second(rest);
    return usage("unknown subcommand '" + a[0] + "'");
}

}  // namespace

// Each registrar adds its subcommand when it is constructed; a second registration under the same
// name replaces the first.
tessel::HostRegistrar::HostRegistrar(HostSubcommand c) {
    host_subcommands()[c.name] = std::move(c.run);
}

namespace {
// Registers `host` with its summary, the usage text above and host_main.
tessel::Registrar r{{"host", "create a host root; edit its registry", kUsage, host_main}};

}  // namespace
