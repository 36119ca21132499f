/* A program that loads the shared library at run time, after the C library: the library's
 * tsc_getopt uses the option variables already in the process, so getopt and tsc_getopt share
 * one optind and optarg; dlsym(RTLD_DEFAULT, ...) finds those same variables; unloading and
 * loading the library again changes nothing.
 * Usage: getopt_dlopen LIBRARY */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef int (*tsc_getopt_fn)(int, char* const[], const char*);

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    for (int round = 0; round < 2; ++round) {
        void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == NULL) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            return 1;
        }
        tsc_getopt_fn parse = (tsc_getopt_fn)(void (*)(void))dlsym(library, "tsc_getopt");
        if (parse == NULL) return 1;
        /* One variable per name: the program's is the one the default scope finds. */
        CHECK(dlsym(RTLD_DEFAULT, "optind") == (void*)&optind);
        CHECK(dlsym(RTLD_DEFAULT, "optarg") == (void*)&optarg);
        CHECK(dlsym(RTLD_DEFAULT, "opterr") == (void*)&opterr);
        CHECK(dlsym(RTLD_DEFAULT, "optopt") == (void*)&optopt);
        /* Loading the library left the values as they were. */
        CHECK(round == 0 ? optind == 1 : optind == 5);
        CHECK(opterr == 1);

        char a0[] = "prog", a1[] = "-o", a2[] = "x", a3[] = "-p", a4[] = "y";
        char* args[] = {a0, a1, a2, a3, a4, NULL};
        optind = 1;
        CHECK(getopt(5, args, "o:p:") == 'o' && strcmp(optarg, "x") == 0);
        /* The library continues where the C library stopped and sets the program's optarg. */
        CHECK(parse(5, args, "o:p:") == 'p' && optarg == args[4] && optind == 5);
        optind = 1;
        CHECK(parse(5, args, "o:p:") == 'o' && optarg == args[2] && optind == 3);
        CHECK(getopt(5, args, "o:p:") == 'p' && optarg == args[4] && optind == 5);
        if (dlclose(library) != 0) {
            fprintf(stderr, "dlclose: %s\n", dlerror());
            return 1;
        }
    }
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("getopt dlopen: ok\n");
    return 0;
}
