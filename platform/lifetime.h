// The library's state over the life of the process, and what happens to it at unload.
//
// The rule for every object of this library with static storage: none has a destructor that
// runs at exit. Process-wide state lives in heap objects that are never freed (a function-local
// `static T* p = new T`, or a namespace-scope reference bound to `*new T`), so that a thread
// still inside the library, an exit handler that calls the library after the library's own
// exit handlers ran, or a child made by fork never finds it destroyed. A destructor at unload
// never touches memory that another destructor may have unmapped: the only code that runs at
// unload is the hooks below, each of which releases objects of its own unit only.
//
// When the library is unloaded with dlclose and the process goes on, the hooks release
// descriptors, locks and mappings, newest first, so that a process that loads and unloads the
// library again and again does not gather them. At process exit nothing is released: the
// kernel drops descriptors, locks and mappings with the process, and another thread may still
// be using them. A library loaded at start-up, or linked statically, is never unloaded; its
// hooks never run.
//
// A library whose threads registered thread-local destructors stays loaded after dlclose
// until those threads end (the C library defers the unload); it then unloads with them, or
// never, and its state simply stays in use by the next dlopen.
#pragma once

namespace host {

// Registers a hook to run when the library is unloaded (not at exit). A hook registered
// twice runs once. At most 16 hooks; more are ignored (their objects are then only leaked).
void AtUnload(void (*hook)());

// True once the process has begun to exit (the library's exit handler ran).
bool ProcessExiting();

// Called by the library's load and unload functions only.
void MarkProcessExiting();
void RunUnloadHooks();

}  // namespace host
