#pragma once

// Folder permissions as they hold for any user but root. Tests run as root,
// whose file-access override reads any folder; these drop that override
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) while they live, so a folder made
// unreadable with chmod stays unreadable to the code under test.

#include "Platform/Foundation/Dispatch.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace testsupport {

class FolderPermissionsHold {
public:
    // With `pool`, every worker of the global dispatch pool too (work that
    // the code under test runs there); else the calling thread alone.
    explicit FolderPermissionsHold(bool pool = false) : pool_(pool) {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        held_ = apply(lowered);
    }
    ~FolderPermissionsHold() {
        if (held_) apply(saved_);
    }
    FolderPermissionsHold(const FolderPermissionsHold&) = delete;
    FolderPermissionsHold& operator=(const FolderPermissionsHold&) = delete;
    bool held() const { return held_; }

private:
    bool apply(const __user_cap_data_struct* data) {
        __user_cap_header_struct header = header_;
        __user_cap_data_struct copy[2] = {data[0], data[1]};
        bool ok = ::syscall(SYS_capset, &header, copy) == 0;
        if (!pool_) return ok;
        // A thread changes only its own capabilities: one block per possible
        // worker waits until all of them have run, each on a thread of its own.
        constexpr int kWorkers = 128;  // the pool's thread limit
        auto arrived = std::make_shared<std::atomic<int>>(0);
        auto failed = std::make_shared<std::atomic<bool>>(false);
        for (int i = 0; i < kWorkers; ++i)
            fw::DispatchQueue::global(fw::QoS::UserInitiated).async([arrived, failed, header, copy]() mutable {
                if (::syscall(SYS_capset, &header, copy) != 0) *failed = true;
                ++*arrived;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (*arrived < kWorkers && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (*arrived < kWorkers && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ok && *arrived == kWorkers && !*failed;
    }

    bool pool_;
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool held_ = false;
};

}  // namespace testsupport
