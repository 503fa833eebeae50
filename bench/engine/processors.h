// The processors a benchmark runs on: which ones the process may use, limiting the threads it
// starts from now on to some of them, keeping processors busy with spinning threads, and the
// one-way latency of a cache line between two processors. Linux only.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// The processors the calling thread may run on, in ascending order.
std::vector<int> AllowedCpus();

// Limits the calling thread to `cpus`; the threads it starts afterwards (a decoder's workers)
// inherit the set. False when the system refuses.
bool LimitToCpus(const std::vector<int>& cpus);

// "3, 5, 7-9"
std::string CpuList(const std::vector<int>& cpus);

// One spinning thread on each of the given processors, at the normal priority, from construction
// to destruction: a machine whose processors other programs keep busy. Paused() stops them for a
// measurement that must have the processors alone.
class Spinners {
public:
    explicit Spinners(const std::vector<int>& cpus);
    ~Spinners();
    Spinners(const Spinners&) = delete;
    Spinners& operator=(const Spinners&) = delete;

    class Pause {
    public:
        explicit Pause(Spinners* s);
        ~Pause();

    private:
        Spinners* s_;
    };

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::vector<std::thread> threads_;
};

// Nanoseconds a store by one processor takes to be seen by the other: two threads pinned to
// processors a and b hand a cache line back and forth; half the round trip, median of several
// batches. Negative when the threads cannot be pinned there.
double OneWayLatencyNs(int a, int b);

}  // namespace bench
