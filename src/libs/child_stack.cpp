// SPDX-License-Identifier: MIT
#include "child_stack.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>

namespace sysspawn_detail {
namespace {

constexpr size_t kGuard = 4096;  // below the stack, so an overrun faults
constexpr size_t kMapped = kChildStackSize + kGuard;

// At most 32 idle stacks (2.2 MiB of address space, and resident only the few
// pages a child touched): what a burst of exited threads leaves behind stays
// small, and a thread beyond them maps its own as before. Slots, not a linked
// list: an exchange takes a stack whole, so there is no ABA and no lock that a
// fork() could copy held; memory is private, so a forked child's idle stacks
// are its own copies, and a stack in use belongs to a thread it does not have.
constexpr int kPoolSlots = 32;
std::atomic<char*> g_idle[kPoolSlots];  // zero at load: no constructor runs

char* take_idle() {
    for (std::atomic<char*>& slot : g_idle) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (char* top = slot.exchange(nullptr, std::memory_order_acquire)) return top;
    }
    return nullptr;
}

void give_idle(char* top) {
    for (std::atomic<char*>& slot : g_idle) {
        char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, top, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    munmap(top - kMapped, kMapped);
}

// The top of a new mapping, or null with *err set.
char* map_stack(int* err) {
    void* base = mmap(nullptr, kMapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        *err = errno;
        return nullptr;
    }
    char* low = static_cast<char*>(base) + kGuard;
    if (mprotect(low, kChildStackSize, PROT_READ | PROT_WRITE) != 0) {
        *err = errno;
        munmap(base, kMapped);
        return nullptr;
    }
    return low + kChildStackSize;
}

struct ThreadStack {
    char* top = nullptr;
    ThreadStack() = default;
    ~ThreadStack() {
        if (top) give_idle(top);
    }
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;
};
thread_local ThreadStack t_stack;

}  // namespace

char* child_stack_top(int* err) {
    if (!t_stack.top) t_stack.top = take_idle();
    if (!t_stack.top) t_stack.top = map_stack(err);
    return t_stack.top;
}

}  // namespace sysspawn_detail
