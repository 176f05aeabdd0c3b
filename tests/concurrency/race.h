/* Many threads calling the exports at once.
 *
 * Each thread owns a job: its own input, its own parameters and a fresh
 * output array per call.  The job's result is first computed on this
 * thread alone; then kThreads threads are released together and each
 * repeats its job kRounds times, comparing every result with its own
 * sequential one bit for bit.  A kernel with hidden state (a static
 * buffer, a cached parameter, a changed floating-point mode) shows up as a
 * mismatch, and under ThreadSanitizer as a data race. */
#ifndef IMAGECUBE_TESTS_CONCURRENCY_RACE_H
#define IMAGECUBE_TESTS_CONCURRENCY_RACE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bits.h"
#include "random_cube.h"

namespace ictest {

const int kThreads = 12;
const int kRounds = 40;

/* The result of thread t's job, as 32-bit patterns. */
typedef std::function<std::vector<std::uint32_t>(int t)> Job;

inline std::vector<std::uint32_t> patterns(const std::vector<float> &v)
{
    std::vector<std::uint32_t> p(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        p[i] = bits_of(v[i]);
    return p;
}

inline void expect_same_as_alone(const Job &job)
{
    std::vector<std::vector<std::uint32_t>> alone(kThreads);
    for (int t = 0; t < kThreads; ++t)
        alone[t] = job(t);

    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return go; });
            }
            for (int k = 0; k < kRounds; ++k)
                mismatches[t] += job(t) != alone[t];
        });
    }
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(0, mismatches[t]) << "thread " << t << " of " << kThreads;
}

} // namespace ictest

#endif
