#pragma once

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// Takes a mutex that is only ever held for a few microseconds (a cache probe, one line of
// output): it is tried for a moment before the thread sleeps on it, since sleeping and being
// woken again cost two system calls and a switch of threads, far longer than the wait. Returns
// the mutex, for std::lock_guard's std::adopt_lock.
inline std::mutex& lockBriefly(std::mutex& mutex) {
    constexpr int kTries = 256;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (mutex.try_lock()) {
            return mutex;
        }
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
    mutex.lock();
    return mutex;
}
