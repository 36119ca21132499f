/* A program that links the shared library but never names the option variables itself: the
 * C library's getopt and tsc_getopt still share one optind. getopt stops at "--" and leaves
 * optind after it; tsc_getopt then continues from there. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <unistd.h>

#include "tsc_runtime.h"

int main(void) {
    char a0[] = "prog", a1[] = "-a", a2[] = "--", a3[] = "-b";
    char* argv[] = {a0, a1, a2, a3, NULL};
    int first = getopt(4, argv, "ab");
    int end = getopt(4, argv, "ab");
    int next = tsc_getopt(4, argv, "ab");
    int last = tsc_getopt(4, argv, "ab");
    if (first != 'a' || end != -1 || next != 'b' || last != -1) {
        fprintf(stderr, "getopt %d %d, then tsc_getopt %d %d (expected 97 -1 98 -1)\n", first, end,
                next, last);
        return 1;
    }
    printf("getopt library only: ok\n");
    return 0;
}
