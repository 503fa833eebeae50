/*
 * Binds threads to processors through the Linux affinity calls, loads processors with busy loops,
 * and times how fast a cache line passes between two of them. The spinners and their pauses share
 * two atomic flags that the loops poll, while the latency probe starts its own two threads and
 * joins them before it reads their timings.
 */
#include "processors.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

namespace bench {

namespace {

bool Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) cpus.push_back(i);
    return cpus;
}

// An empty list is refused before the system is asked, so the current set stays as it was.
bool LimitToCpus(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return !cpus.empty() && sched_setaffinity(0, sizeof set, &set) == 0;
}

std::string CpuList(const std::vector<int>& cpus) {
    std::string s;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) j++;
        if (!s.empty()) s += ", ";
        s += std::to_string(cpus[i]);
        // A run of two is written "3, 4", a longer one "7-9".
        if (j > i) s += (j == i + 1 ? ", " : "-") + std::to_string(cpus[j]);
        i = j + 1;
    }
    return s;
}

Spinners::Spinners(const std::vector<int>& cpus) {
    for (int c : cpus)
        threads_.emplace_back([this, c] {
            Pin(c);
            while (!stop_.load(std::memory_order_relaxed)) {
                // A paused thread still checks stop_ after each 200 us sleep, so the destructor
                // need not resume it first.
                if (paused_.load(std::memory_order_relaxed))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
}

Spinners::~Spinners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
}

Spinners::Pause::Pause(Spinners* s) : s_(s) {
    if (!s_) return;
    s_->paused_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // each sees it and sleeps
}

Spinners::Pause::~Pause() {
    if (s_) s_->paused_ = false;
}

double OneWayLatencyNs(int a, int b) {
    constexpr int kTrips = 2000, kBatches = 9, kWarm = 200;
    // The line the two threads hand back and forth, alone on its cache line.
    struct alignas(64) Line {
        std::atomic<int> turn{0};
    } line;
    std::atomic<bool> pinned[2] = {false, false};
    std::atomic<int> ready{0};
    std::vector<double> ns;
    // Thread 0 writes odd values and waits for the next even one; thread 1 the other way round.
    auto side = [&](int who, int cpu) {
        pinned[who] = Pin(cpu);
        // Counting in after writing pinned lets both sides read both results and take the same
        // decision, so neither waits for a partner that has left.
        ready++;
        while (ready.load() < 2) CpuRelax();
        if (!pinned[0] || !pinned[1]) return;
        int v = 0;  // the last value this side saw or wrote
        // Batch -1 is an unrecorded warm-up. v runs on across batches and ends at 2 * (200 + 9 *
        // 2000) = 36400.
        for (int batch = -1; batch < kBatches; batch++) {
            const int trips = batch < 0 ? kWarm : kTrips;
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < trips; i++) {
                if (who == 0) {
                    line.turn.store(v + 1, std::memory_order_release);
                    while (line.turn.load(std::memory_order_acquire) != v + 2) CpuRelax();
                    v += 2;
                } else {
                    while (line.turn.load(std::memory_order_acquire) != v + 1) CpuRelax();
                    line.turn.store(v + 2, std::memory_order_release);
                    v += 2;
                }
            }
            // A trip is two hand-overs, hence 2 * trips. Thread 0 alone appends, so ns needs no
            // lock.
            if (who == 0 && batch >= 0)
                ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                             (2.0 * trips));
        }
    };
    std::thread t0(side, 0, a), t1(side, 1, b);
    t0.join();
    t1.join();
    if (ns.empty()) return -1;
    std::sort(ns.begin(), ns.end());
    return ns[ns.size() / 2];
}

}  // namespace bench
