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

    // Codes the library passes on from its installation lookups have words of the command's
    // own (library_message); any other code without a message is not one.
    const std::string library = tessel::library_message(code);
    if (library.rfind("unknown error", 0) == 0)
        return tessel::failure("no status code " + word + " (" + library + ")");
    const std::string& text = library;
    if (tessel::json_output()) {
        tessel::print_json({{"code", code}, {"message", text}});
    } else {
        std::cout << text << "\n";
    }
    return 0;
}

const tessel::Registrar registrar{
    {"error", "print the message of a profile status code",
     "tessel error CODE [--json]\n\nprints the message of a status code that the library returns; "
     "a number that is\nnot one exits with status 1",
     Run}};

}  // namespace
