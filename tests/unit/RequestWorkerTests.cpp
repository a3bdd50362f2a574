// The worker on which a run's requests wait: one at a time and in order, off the thread that
// hands them over; a request handed over by a request runs at once; a stop waits for the one
// under way and makes no other.

#include "download/RequestWorker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace
{
    /** What the requests of a test did, in the order they did it, from whichever thread. */
    struct Journal
    {
        // Appends the value and the calling thread under one lock, so entries[k] and threads[k]
        // always describe the same call.
        void note (int what)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            entries.push_back (what);
            threads.push_back (std::this_thread::get_id());
        }

        // Returns a copy taken under the lock, so callers can compare it while requests keep
        // writing.
        std::vector<int> read() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return entries;
        }

        std::vector<std::thread::id> readThreads() const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return threads;
        }

        mutable std::mutex mutex;
        std::vector<int> entries;
        std::vector<std::thread::id> threads;
    };

    // Polls the condition about once a millisecond and gives false once timeoutMs (5000 by
    // default) has passed, so a stuck worker fails the test instead of hanging it.
    bool waitFor (const std::function<bool()>& condition, int timeoutMs = 5000)
    {
        const auto start = std::chrono::steady_clock::now();

        while (! condition())
        {
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds (timeoutMs))
                return false;

            juce::Thread::sleep (1);
        }

        return true;
    }

    TEST (RequestWorker, MakesRequestsOneAtATimeInOrderOffTheCallersThread)
    {
        Journal journal;
        std::atomic<int> running { 0 }, mostAtOnce { 0 };
        velm::RequestWorker worker;

        for (int i = 0; i < 20; ++i)
        {
            ASSERT_TRUE (worker.post ([&, i]
            {
                // Records the highest number of requests inside their bodies at one time; two
                // overlapping requests would push it to 2.
                mostAtOnce = std::max (mostAtOnce.load(), ++running);
                // Sleeps of 0, 1 and 2 milliseconds vary how long each request takes, so order
                // cannot come from equal timing.
                juce::Thread::sleep (i % 3);
                journal.note (i);
                --running;
            }));
        }

        // Posting returns before the requests run, so the test waits until all 20 have been noted.
        ASSERT_TRUE (waitFor ([&] { return journal.read().size() == 20; }));
        std::vector<int> inOrder (20);
        std::iota (inOrder.begin(), inOrder.end(), 0);
        EXPECT_EQ (journal.read(), inOrder);
        EXPECT_EQ (mostAtOnce.load(), 1);

        const auto threads = journal.readThreads();
        // The first request ran on another thread, and all 20 ran on that same thread.
        EXPECT_NE (threads.front(), std::this_thread::get_id());
        EXPECT_EQ (std::count (threads.begin(), threads.end(), threads.front()), 20) << "one worker";
    }

    TEST (RequestWorker, ARequestHandedOverByARequestIsMadeAtOnceInsideIt)
    {
        Journal journal;
        velm::RequestWorker worker;
        std::atomic<bool> nestedAccepted { false };

        ASSERT_TRUE (worker.post ([&]
        {
            journal.note (1);
            // The nested post runs right here, before this request goes on, so 2 is noted between
            // 1 and 3 and ahead of 4, which was already waiting.
            nestedAccepted = worker.post ([&] { journal.note (2); });
            journal.note (3);
        }));
        ASSERT_TRUE (worker.post ([&] { journal.note (4); }));

        ASSERT_TRUE (waitFor ([&] { return journal.read().size() == 4; }));
        EXPECT_TRUE (nestedAccepted);
        EXPECT_EQ (journal.read(), (std::vector<int> { 1, 2, 3, 4 }));
    }

    TEST (RequestWorker, StopWaitsForTheRequestUnderWayAndMakesNoOther)
    {
        Journal journal;
        std::atomic<bool> begun { false }, mayEnd { false };
        velm::RequestWorker worker;

        ASSERT_TRUE (worker.post ([&]
        {
            begun = true;

            // A request gives up through its owner's own state, which this one waits for.
            while (! mayEnd)
                juce::Thread::sleep (1);

            journal.note (1);
        }));
        ASSERT_TRUE (worker.post ([&] { journal.note (2); }));
        ASSERT_TRUE (waitFor ([&] { return begun.load(); }));

        // This thread lets the running request finish 50 ms later, while the test thread is
        // blocked in stop().
        std::thread owner ([&]
        {
            juce::Thread::sleep (50);
            mayEnd = true;
        });

        // Blocks until the request under way returns; the queued request 2 must never run.
        worker.stop();
        EXPECT_EQ (journal.read(), (std::vector<int> { 1 })) << "the request under way ended before stop() returned";
        owner.join();

        // A post after stop is refused.
        EXPECT_FALSE (worker.post ([&] { journal.note (3); }));
        // Gives a dropped request time to show up in the journal if it ran anyway.
        juce::Thread::sleep (50);
        EXPECT_EQ (journal.read(), (std::vector<int> { 1 })) << "the waiting request was dropped";
    }
}
