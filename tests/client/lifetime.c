/* A client that loads the shared library with dlopen, as a plugin host or a language's FFI
 * does, and ends in each of the ways the C runtime allows. Usage: lifetime MODE LIBRARY
 *
 *   cycle N     N rounds of dlopen, use (profile list and one profile, one environment
 *               variable, an IPC segment when an IPC server runs, the profile lock's holder
 *               record), dlclose; the process's descriptors must not grow with the rounds
 *   thread      exits while another thread is inside profile operations
 *   fork        uses the library, forks, uses it in the child, which exits; then again here
 *   atexit      an exit handler registered before the library was loaded calls it
 *
 * TSC_HOST_ROOT names an initialised host root. Prints "MODE: ok" and exits 0 on success. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tsc_ipc.h"
#include "tsc_profile.h"
#include "tsc_runtime.h"

#define FAIL(...)                                  \
    do {                                           \
        fprintf(stderr, "lifetime: " __VA_ARGS__); \
        fprintf(stderr, "\n");                     \
        exit(1);                                   \
    } while (0)

/* The functions a round uses, looked up after each dlopen. */
struct api {
    void* library;
    TSLProfileStatus (*list)(TSLProfileList*);
    void (*free_list)(TSLProfileList*);
    TSLProfileStatus (*get)(TSLProfile*);
    void (*free_profile)(TSLProfile*);
    char* (*getenv)(const char*);
    TSLProfileStatus (*lock_info)(uint32_t*, uint32_t*, uint32_t*, uint32_t*);
    TSLProfileStatus (*open_lock_memory)(void);
    int (*connect)(void);
    void (*disconnect)(void);
    int (*createm)(int32_t*, int32_t);
    int (*attachm)(int32_t, void**);
    int (*detachm)(void*);
    int (*deletem)(int32_t);
};

static const char* g_library;

static void* symbol(void* library, const char* name) {
    void* p = dlsym(library, name);
    if (p == NULL) FAIL("%s: %s", name, dlerror());
    return p;
}

static struct api load(void) {
    struct api a;
    a.library = dlopen(g_library, RTLD_NOW | RTLD_LOCAL);
    if (a.library == NULL) FAIL("dlopen: %s", dlerror());
    *(void**)&a.list = symbol(a.library, "GetListOfTSLProfiles");
    *(void**)&a.free_list = symbol(a.library, "FreeListOfTSLProfiles");
    *(void**)&a.get = symbol(a.library, "GetTSLProfile");
    *(void**)&a.free_profile = symbol(a.library, "FreeTSLProfile");
    *(void**)&a.getenv = symbol(a.library, "tsc_getenv");
    *(void**)&a.lock_info = symbol(a.library, "GetTSLProfileLockInfo");
    *(void**)&a.open_lock_memory = symbol(a.library, "OpenTSLProfileSharedMemory");
    *(void**)&a.connect = symbol(a.library, "tsc_win_connect");
    *(void**)&a.disconnect = symbol(a.library, "tsc_win_disconnect");
    *(void**)&a.createm = symbol(a.library, "tsc_createm");
    *(void**)&a.attachm = symbol(a.library, "tsc_attachm");
    *(void**)&a.detachm = symbol(a.library, "tsc_detachm");
    *(void**)&a.deletem = symbol(a.library, "tsc_deletem");
    return a;
}

/* The profile store (list and the active profile) and the profile lock's holder record. */
static void use_profiles(const struct api* a) {
    TSLProfileList list;
    memset(&list, 0, sizeof list);
    TSLProfileStatus rc = a->list(&list);
    if (rc != 0 || list.Count < 1) FAIL("GetListOfTSLProfiles: %d, %d profiles", rc, list.Count);
    a->free_list(&list);
    TSLProfile* profile = calloc(1, sizeof *profile);
    if (profile == NULL) FAIL("out of memory");
    profile->ActiveRequested = 1;
    rc = a->get(profile);
    if (rc != 0 || profile->Name[0] == '\0') FAIL("GetTSLProfile: %d", rc);
    a->free_profile(profile);
    free(profile);
    uint32_t pid, tid, code, previous;
    a->open_lock_memory(); /* the profile operations above opened it already: -2379 is fine */
    if (a->lock_info(&pid, &tid, &code, &previous) != 0) FAIL("GetTSLProfileLockInfo");
    if (code != 0) FAIL("the profile lock is still held (holder %u)", code);
}

static void use_environment(const struct api* a) {
    const char* v = a->getenv("TSL_DATA_ROOT");
    if (v == NULL || *v == '\0') FAIL("tsc_getenv(TSL_DATA_ROOT) is empty");
}

/* An IPC segment, when an IPC server runs on the host root (returns 1 then). */
static int use_segment(const struct api* a) {
    if (a->connect() != 0) return 0;
    int32_t id = 0;
    void* address = NULL;
    if (a->createm(&id, 4096) != 0) FAIL("tsc_createm");
    if (a->attachm(id, &address) != 0 || address == NULL) FAIL("tsc_attachm");
    memset(address, 0x5a, 4096);
    if (a->detachm(address) != 0) FAIL("tsc_detachm");
    if (a->deletem(id) != 0) FAIL("tsc_deletem");
    /* Every other round leaves the connection open: the unload closes it. */
    static int round;
    if (++round % 2 == 0) a->disconnect();
    return 1;
}

static int open_descriptors(void) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == NULL) return -1;
    while (readdir(d) != NULL) ++n;
    closedir(d);
    return n;
}

/* Whether a library of this file name is still mapped. */
static int library_mapped(void) {
    const char* base = strrchr(g_library, '/');
    base = base != NULL ? base + 1 : g_library;
    FILE* maps = fopen("/proc/self/maps", "re");
    if (maps == NULL) return -1;
    char line[4096];
    int found = 0;
    while (!found && fgets(line, sizeof line, maps) != NULL) found = strstr(line, base) != NULL;
    fclose(maps);
    return found;
}

static int cycle(int rounds) {
    int first = -1, segments = 0, unloaded = 0;
    for (int i = 0; i < rounds; ++i) {
        struct api a = load();
        use_profiles(&a);
        use_environment(&a);
        segments += use_segment(&a);
        if (dlclose(a.library) != 0) FAIL("dlclose: %s", dlerror());
        unloaded += library_mapped() == 0;
        int now = open_descriptors();
        if (i == 1) first = now;
        /* A leak of one descriptor a round shows within the rounds; a few may come and go. */
        if (i > 1 && now > first + 4)
            FAIL("round %d: %d descriptors open, %d after round 2", i, now, first);
    }
    printf("cycle: %d rounds, %d with an IPC segment, %d unloaded\n", rounds, segments, unloaded);
    return 0;
}

static void* busy(void* arg) {
    struct api* a = arg;
    for (;;) use_profiles(a);
    return NULL;
}

static int thread_exit(void) {
    static struct api a;
    a = load();
    pthread_t t[2];
    for (int i = 0; i < 2; ++i) {
        if (pthread_create(&t[i], NULL, busy, &a) != 0) FAIL("pthread_create");
    }
    usleep(200 * 1000);
    printf("thread: exiting while 2 threads are inside profile operations\n");
    fflush(stdout);
    exit(0); /* the threads are still running */
}

static int fork_child(void) {
    struct api a = load();
    use_profiles(&a);
    use_environment(&a);
    for (int i = 0; i < 3; ++i) {
        pid_t pid = fork();
        if (pid < 0) FAIL("fork");
        if (pid == 0) {
            use_profiles(&a);
            use_environment(&a);
            use_segment(&a);
            exit(0);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) FAIL("waitpid");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            FAIL("child ended with status %#x", status);
        use_profiles(&a);
    }
    printf("fork: ok\n");
    return 0;
}

static struct api g_atexit_api;

static void late_handler(void) {
    /* Registered before dlopen: runs after the library's own exit handlers. */
    use_profiles(&g_atexit_api);
    use_environment(&g_atexit_api);
    use_segment(&g_atexit_api);
    printf("atexit: ok\n");
    fflush(stdout);
}

static void early_handler(void) {
    /* Registered after dlopen: runs before the library's own exit handlers. */
    use_profiles(&g_atexit_api);
}

static int exit_handler(void) {
    atexit(late_handler);
    g_atexit_api = load();
    use_profiles(&g_atexit_api);
    atexit(early_handler);
    return 0;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc < 3) {
        fprintf(stderr, "usage: lifetime cycle N LIBRARY | thread|fork|atexit LIBRARY\n");
        return 2;
    }
    const char* mode = argv[1];
    if (strcmp(mode, "cycle") == 0) {
        if (argc != 4) return 2;
        g_library = argv[3];
        return cycle(atoi(argv[2]));
    }
    g_library = argv[2];
    if (strcmp(mode, "thread") == 0) return thread_exit();
    if (strcmp(mode, "fork") == 0) return fork_child();
    if (strcmp(mode, "atexit") == 0) return exit_handler();
    fprintf(stderr, "lifetime: unknown mode %s\n", mode);
    return 2;
}
