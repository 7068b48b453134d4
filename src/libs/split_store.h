// The splitter's process-wide store, shared with the launchers. Internal: not installed.
#ifndef SYSSPAWN_SPLIT_STORE_H
#define SYSSPAWN_SPLIT_STORE_H

namespace sysspawn_detail {

constexpr int kMaxLength = 1024;
constexpr int kMaxArgs = 300;

// The words of the last split and a launch's pointers to them share one page:
// after a fork each page the parent writes costs it a fault.
struct alignas(4096) SplitStore {
    char text[kMaxLength + 1];
    char* args[kMaxArgs + 1];
};
extern SplitStore split_store;

}  // namespace sysspawn_detail

#endif
