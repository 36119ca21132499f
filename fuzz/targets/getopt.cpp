// tsc_getopt over an argument vector made from the input: the first line is the option
// string, every further line one argument. optind only moves forward and stays within argc,
// and optarg points into the argument vector.
#include <tsc_runtime.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= in.size() && lines.size() < 64) {
        size_t end = in.find('\n', start);
        if (end == std::string::npos) end = in.size();
        lines.push_back(in.substr(start, end - start));
        start = end + 1;
    }
    std::string optstring = lines[0];
    lines[0] = "prog";
    std::vector<char*> argv;
    for (auto& l : lines) argv.push_back(l.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(lines.size());
    optind = 1;
    optarg = nullptr;
    for (int steps = 0; steps <= argc; ++steps) {
        int before = optind;
        int c = tsc_getopt(argc, argv.data(), optstring.c_str());
        if (c == -1) break;
        if (optind <= before || optind > argc) std::abort();
        if (optarg != nullptr) {
            bool inside = false;
            for (int i = 1; i < argc; ++i)
                if (optarg >= argv[i] && optarg <= argv[i] + lines[i].size()) inside = true;
            if (!inside) std::abort();
        }
        optarg = nullptr;
    }
    if (optind < argc) std::abort();  // every argument was examined
    optind = 1;
    return 0;
}
