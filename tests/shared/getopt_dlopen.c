/* A program that loads the shared library at run time, after the C library: the library's
 * option variables resolve to the ones already in the process, so getopt and tsc_getopt share
 * one optind and optarg. Usage: getopt_dlopen LIBRARY */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

typedef int (*tsc_getopt_fn)(int, char* const[], const char*);

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    tsc_getopt_fn parse = (tsc_getopt_fn)(void (*)(void))dlsym(library, "tsc_getopt");
    if (parse == NULL) return 1;

    char a0[] = "prog", a1[] = "-o", a2[] = "x", a3[] = "-p", a4[] = "y";
    char* args[] = {a0, a1, a2, a3, a4, NULL};
    optind = 1;
    int failures = 0;
    if (getopt(5, args, "o:p:") != 'o' || strcmp(optarg, "x") != 0) ++failures;
    /* The library continues where the C library stopped and sets the program's optarg. */
    if (parse(5, args, "o:p:") != 'p' || optarg != args[4] || optind != 5) ++failures;
    optind = 1;
    if (parse(5, args, "o:p:") != 'o' || optarg != args[2] || optind != 3) ++failures;
    if (getopt(5, args, "o:p:") != 'p' || optarg != args[4]) ++failures;
    /* The library stays loaded until the process ends, as in a program that loads it. */
    (void)library;
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("getopt dlopen: ok\n");
    return 0;
}
