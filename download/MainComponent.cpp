#include "download/MainComponent.h"

MainComponent::MainComponent (const juce::var& config)
{
    buildUi (config);

    downloadBaseFolder = juce::File::getSpecialLocation (juce::File::currentApplicationFile).getParentDirectory();

    setSize (560, 104);
}

MainComponent::~MainComponent()
{
    // First of all, so that a worker that is reading a file to its digest, or waiting for the
    // answer to a file's request, lets go at once: what is left of a file of gigabytes, or of a
    // server's time to answer, would hold the close for seconds.
    ending.store (true, std::memory_order_release);

    // The requests go first, since the one under way may still store a task: once the run is
    // ending, it gives up waiting for its answer within a fraction of a second, and those that
    // have not begun are never made.
    requests.stop();

    // The tasks go next: each deletion cancels its transfer and waits for its worker, which for
    // the manifest may still be checking files or starting the first one. Only then may the
    // records and widgets that the workers use be destroyed. The tasks are taken out under the
    // lock, which a worker may be waiting for, and deleted outside it.
    std::unique_ptr<juce::URL::DownloadTask> manifest;

    {
        const juce::ScopedLock sl (taskLock);
        manifest = std::move (manifestTask);
    }

    manifest.reset();

    juce::OwnedArray<juce::URL::DownloadTask> tasks;

    {
        const juce::ScopedLock sl (taskLock);
        tasks.swapWith (fileTasks);
    }

    tasks.clear();
}

bool MainComponent::quitHasBegun() noexcept
{
    // Every way out (the close button, a box's button, Ctrl-C) goes through the framework's quit,
    // which posts its quit message behind whatever is queued already: a timer tick queued before
    // it still runs, and must not start what the quit would then wait for.
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    return messageManager != nullptr && messageManager->hasStopMessageBeenSent();
}

std::unique_ptr<juce::URL::DownloadTask> MainComponent::sendRequest (const juce::URL& url, const juce::File& target,
                                                                       juce::int64 maxBytes,
                                                                       velm::DownloadTask::Redirects redirects)
{
    // Every request of the run waits here, on the request worker, for a name lookup, a
    // connection and the response headers, and gives up once the run is ending.
    return velm::DownloadTask::start (url, target, this, velm::defaultDownloadTimeoutMs, maxBytes, redirects,
                                      [this] { return isEnding(); });
}
