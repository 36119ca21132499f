// `tessel error CODE`: the message of a profile status code.
#include <charconv>
#include <cstdint>
#include <iostream>

#include "tessel/command.h"
#include "tsc_profile.h"

namespace {

int Run(const tessel::Args& args) {
    if (args.size() != 1) return tessel::usage_error("error", "expected one status code");
    const std::string& word = args[0];
    int32_t code = 0;
    const char* first = word.data();
    const char* last = word.data() + word.size();
    if (!word.empty() && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, code);
    if (word.empty() || ec != std::errc() || end != last)
        return tessel::usage_error("error", "not a status code: '" + word + "'");

    char message[2048];
    uint32_t length = sizeof message;
    GetTSLProfileErrorMessage(code, message, &length);
    std::cout << message << "\n";
    return 0;
}

const tessel::Registrar registrar{
    {"error", "print the message of a profile status code", "tessel error CODE", Run}};

}  // namespace
