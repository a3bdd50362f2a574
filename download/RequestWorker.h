#pragma once

#include <juce_core/juce_core.h>

#include <deque>
#include <functional>

namespace velm
{
    /** The one place where a run's requests wait for their answers: a name lookup, a connection
        and the response headers can each take as long as the outside world likes. Every request
        of the run, the manifest's and every file's, is handed to this worker, so that the thread
        that asks for it never waits: the message thread least of all, whose every event, a close
        and Ctrl-C included, would wait with it.

        Requests are made one at a time, in the order in which they were handed over. One that is
        handed over on the worker itself (a retry that a refused request makes at once) is made
        there and then, nested in the one under way, as a retry may not wait behind the request
        that asks for it. The worker's thread starts with the first request.

        stop() (and the destructor) drops the requests that have not begun and waits for the one
        under way, which must give up soon by itself once its owner asks it to, through the
        owner's own state; no request is taken after that. */
    class RequestWorker final : private juce::Thread
    {
    public:
        RequestWorker();
        ~RequestWorker() override;

        /** Hands a request over. False when it will never be made: no thread could be had for
            the worker, or the worker has been stopped. */
        bool post (std::function<void()> request);

        void stop();

    private:
        void run() override;

        juce::CriticalSection lock;
        std::deque<std::function<void()>> waiting;
        bool stopped = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RequestWorker)
    };
}
