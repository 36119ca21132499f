// Process helpers: set-up, process id, short sleeps and the exit-handler hook.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "runtime/setup.h"
#include "tsc_runtime.h"

// The option variables are initialised statically when the library is loaded, so set-up has
// nothing to reset; in particular it never rewinds optind under a parse in progress (a
// program may call tsc_getpid from inside its own getopt loop).
int tsc_win_setup(void) { return tsc::WinSetup(); }

int tsc_getpid(void) {
    if (tsc_win_setup() != 0) return -1;
    return static_cast<int>(::getpid());
}

void tsc_nap(int32_t microseconds) {
    int32_t milliseconds = microseconds / 1000;
    if (milliseconds < 1) milliseconds = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void tsc_exit_handler(int /*code*/) {}
