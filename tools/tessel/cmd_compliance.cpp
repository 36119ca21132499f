// `tessel compliance make on|off` and `tessel compliance read HEX`: make a compliance key as
// 86 hexadecimal digits, or tell whether a key says on or off.
#include <iostream>

#include "platform/text_out.h"
#include "profile/service/compliance_key.h"
#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

// Serves both as the registered command name and as the prefix of every usage error.
constexpr char kName[] = "compliance";

int Make(const tessel::Args& args) {
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off"))
        return tessel::usage_error(kName, "make expects on or off");
    unsigned char key[tsl::kComplianceKeySize];
    // The flag is 1 for "on" and 0 for "off". The key fills the whole kComplianceKeySize buffer,
    // and all of it is printed as hex, two digits per byte.
    if (TSLEncryptComplianceKey(args[1] == "on" ? 1 : 0, key, sizeof key) != 0)
        return tessel::failure("cannot make a compliance key");
    if (tessel::json_output()) {
        // JSON echoes the requested state next to the key, so a script need not remember which one
        // it asked for.
        tessel::print_json({{"key", host::BytesToHex(key, sizeof key)}, {"on", args[1] == "on"}});
    } else {
        std::cout << host::BytesToHex(key, sizeof key) << "\n";
    }
    return 0;
}

int Read(const tessel::Args& args) {
    if (args.size() != 2) return tessel::usage_error(kName, "read expects one key");
    const std::string& hex = args[1];
    unsigned char key[tsl::kComplianceKeySize];
    std::size_t length = 0;
    // The length check runs first, so a key of the wrong length is rejected before it is decoded.
    // Only the first 100 characters are echoed, which bounds the message for a long argument.
    if (hex.size() != 2 * sizeof key || tsl::HexToBytes(hex, key, sizeof key, &length) != 0)
        return tessel::usage_error(
            kName, "a compliance key is 86 hexadecimal digits, got '" + hex.substr(0, 100) + "'");
    int32_t on = 0;
    // A key that decodes sets `on`, and any non-zero value reads as on.
    if (TSLDecryptComplianceKey(&on, key, sizeof key) != 0)
        return tessel::failure("the compliance key does not decode");
    if (tessel::json_output()) {
        tessel::print_json({{"on", on != 0}});
    } else {
        std::cout << (on != 0 ? "on" : "off") << "\n";
    }
    return 0;
}

int Run(const tessel::Args& args) {
    if (args.empty()) return tessel::usage_error(kName, "expected make or read");
    if (args[0] == "make") return Make(args);
    if (args[0] == "read") return Read(args);
    // Any other first word, including a bare key without "read", is a usage error.
    return tessel::usage_error(kName, "unknown action '" + args[0] + "'");
}

const tessel::Registrar registrar{
    {kName, "make or read a compliance key",
     "tessel compliance make on|off [--json]\n"
     "tessel compliance read HEX [--json]\n"
     "\n"
     "make  prints a new compliance key (86 hexadecimal digits) that says on or off\n"
     "read  prints on or off for a key",
     Run}};

}  // namespace
