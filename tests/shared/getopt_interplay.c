/* A program that links the shared library and uses both the C library's getopt and
 * tsc_getopt: both parsers and the program must see one optind, optarg, opterr and optopt. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tsc_runtime.h"

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

int main(void) {
    /* The initial values are the C library's. */
    CHECK(optind == 1);
    CHECK(optarg == NULL);
    CHECK(opterr == 1);
    CHECK(optopt == '?');

    /* The C library's getopt on a typical command line, with a library call in the middle of
     * the parse: it must not rewind the parse. */
    char a0[] = "prog", a1[] = "-v", a2[] = "-o", a3[] = "out.txt", a4[] = "-n5", a5[] = "rest";
    char* argv1[] = {a0, a1, a2, a3, a4, a5, NULL};
    int verbose = 0, pid = 0;
    const char* output = NULL;
    const char* count = NULL;
    int c;
    opterr = 0;
    while ((c = getopt(6, argv1, "vo:n:")) != -1) {
        switch (c) {
            case 'v':
                verbose = 1;
                pid = tsc_getpid();
                break;
            case 'o':
                output = optarg;
                break;
            case 'n':
                count = optarg;
                break;
            default:
                CHECK(!"unexpected option");
        }
    }
    CHECK(verbose == 1);
    CHECK(pid == (int)getpid());
    CHECK(output != NULL && strcmp(output, "out.txt") == 0);
    CHECK(count != NULL && strcmp(count, "5") == 0);
    CHECK(optind == 5); /* the operand "rest" is next */
    CHECK(strcmp(argv1[optind], "rest") == 0);

    /* An unknown option reported by the C library lands in the shared optopt. */
    char b0[] = "prog", b1[] = "-z";
    char* argv2[] = {b0, b1, NULL};
    optind = 1;
    CHECK(getopt(2, argv2, "a") == '?');
    CHECK(optopt == 'z');

    /* tsc_getopt on another vector after the usual reset. */
    char d0[] = "prog", d1[] = "-f", d2[] = "cfg.ini", d3[] = "file", d4[] = "-x", d5[] = "-q";
    char* argv3[] = {d0, d1, d2, d3, d4, d5, NULL};
    optind = 1;
    CHECK(tsc_getopt(6, argv3, "f:q") == 'f');
    CHECK(optarg != NULL && strcmp(optarg, "cfg.ini") == 0);
    CHECK(optind == 3);
    CHECK(tsc_getopt(6, argv3, "f:q") == '?'); /* operand skipped */
    CHECK(tsc_getopt(6, argv3, "f:q") == '?'); /* unknown letter */
    CHECK(tsc_getopt(6, argv3, "f:q") == 'q');
    CHECK(tsc_getopt(6, argv3, "f:q") == -1);
    CHECK(optind == 6);

    /* And the C library's getopt again afterwards. */
    char e0[] = "prog", e1[] = "-a", e2[] = "x";
    char* argv4[] = {e0, e1, e2, NULL};
    optind = 1;
    CHECK(getopt(3, argv4, "a:") == 'a');
    CHECK(optarg == argv4[2]);
    CHECK(getopt(3, argv4, "a:") == -1);

    if (failures == 0) printf("getopt interplay: ok\n");
    return failures == 0 ? 0 : 1;
}
