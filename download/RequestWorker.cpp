/*
 * Runs handed-over requests one at a time, in order, on a single thread that starts with the first
 * request; a request handed over on that thread itself runs at once, nested. stop() drops the
 * queued requests, refuses later ones and waits for the one under way.
 */
#include "download/RequestWorker.h"

namespace velm
{
    RequestWorker::RequestWorker() : juce::Thread ("Requests")
    {
    }

    RequestWorker::~RequestWorker()
    {
        stop();
    }

    bool RequestWorker::post (std::function<void()> request)
    {
        {
            const juce::ScopedLock sl (lock);

            if (stopped)
                return false;

            // On the worker's own thread the request is run directly, outside the lock, since
            // queuing it would make it wait behind the request that posted it.
            if (getThreadId() != getCurrentThreadId())
            {
                if (! isThreadRunning() && ! startThread())
                    return false;

                waiting.push_back (std::move (request));
                // Wakes run() from wait (-1) when the queue was empty.
                notify();
                return true;
            }
        }

        request();
        return true;
    }

    void RequestWorker::stop()
    {
        {
            const juce::ScopedLock sl (lock);
            stopped = true;
            waiting.clear();
        }

        // Wakes a worker with nothing to do, and waits for the request under way.
        stopThread (-1);
    }

    void RequestWorker::run()
    {
        while (! threadShouldExit())
        {
            std::function<void()> next;

            {
                const juce::ScopedLock sl (lock);

                if (! waiting.empty())
                {
                    next = std::move (waiting.front());
                    waiting.pop_front();
                }
            }

            // An empty queue sleeps until post() notifies or stopThread() wakes it to exit.
            if (next != nullptr)
                next();
            else
                wait (-1);
        }
    }
}
