// The calling process's and thread's kernel ids, cached so that a hot path (taking a mutex,
// sending a message) makes no system call for them. Both caches are dropped in the child of a
// fork, whose only thread has new ids; a thread made with a raw clone() and no fork handlers is
// not supported.
#pragma once

#include <sys/types.h>

namespace host {

// getpid(), cached per process.
pid_t ThisProcessId();
// gettid(), cached per thread.
pid_t ThisThreadId();

}  // namespace host
