#include "platform/lifetime.h"

#include <atomic>

namespace host {
namespace {

constexpr int kMaxHooks = 16;

// Trivially destructible, so that nothing here is torn down before the hooks run.
std::atomic<void (*)()> g_hooks[kMaxHooks];
std::atomic<int> g_hook_count{0};
std::atomic<bool> g_exiting{false};

}  // namespace

void AtUnload(void (*hook)()) {
    if (hook == nullptr) return;
    for (;;) {
        int n = g_hook_count.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) {
            if (g_hooks[i].load(std::memory_order_acquire) == hook) return;
        }
        if (n >= kMaxHooks) return;
        void (*expected)() = nullptr;
        if (g_hooks[n].compare_exchange_strong(expected, hook)) {
            g_hook_count.fetch_add(1, std::memory_order_release);
            return;
        }
        // Another thread took slot n: wait for its count and look again.
        while (g_hook_count.load(std::memory_order_acquire) == n) {
        }
    }
}

bool ProcessExiting() { return g_exiting.load(std::memory_order_acquire); }

void MarkProcessExiting() { g_exiting.store(true, std::memory_order_release); }

void RunUnloadHooks() {
    if (ProcessExiting()) return;
    for (int i = g_hook_count.load(std::memory_order_acquire) - 1; i >= 0; --i) {
        void (*hook)() = g_hooks[i].exchange(nullptr);
        if (hook != nullptr) hook();
    }
}

}  // namespace host
