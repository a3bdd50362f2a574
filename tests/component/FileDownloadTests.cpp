// The release's files fetched in the real window from servers on 127.0.0.1: order, verification,
// the retries and the one box that every failure ends in, and a window closed mid-transfer.

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace velmtest;

namespace
{
    // The contact sentence that ends most expected messages; messages are compared whole, so the
    // box text and the record's errorMessage must match these strings character for character.
    const std::string support = "support@velm.example";
    // Shared start of both status messages: refusedMessage (404) is this prefix, then "404", then
    // the contact sentence.
    const std::string refusedPrefix = "An error occured during download Code: ";

    // Expected text when a response is refused without an invitation to retry; the table uses it
    // for 404, 499 and 600, for 503 after its retries, and for a 200 without Content-Length.
    std::string refusedMessage (int status)
    {
        return refusedPrefix + std::to_string (status) + ". \nPlease contact velm support for help: " + support;
    }

    // Expected text when the body stopped short of its announced length; it differs from
    // refusedMessage only by "try again or", and keeps the status of that response, 200 or 503
    // below.
    std::string brokenOffMessage (int status)
    {
        return refusedPrefix + std::to_string (status) + ". \nPlease try again or contact velm support for help: " + support;
    }

    // Text for a digest that does not match; unlike the two above it carries no status code.
    const std::string corruptedMessage = "Please try again or contact velm support for help: " + support;
    const std::string urlMessage = "Part Url is empty or not correct. Please contact velm support for help: " + support;
    // Shown on its own, without the contact sentence, when no connection to the file's address can
    // be made.
    const std::string connectionMessage = "Could not connect to server";

    const std::string emptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

    // Capitalises every letter, so the UpperCaseDigest case hands the manifest a digest that
    // differs from the real one only in letter case; the table expects that to count as corrupted.
    std::string upperCase (std::string text)
    {
        for (auto& c : text)
            c = (char) std::toupper ((unsigned char) c);
        return text;
    }

    // Status line and headers written by hand for the scripted socket server, which sends the body
    // right after them; Content-Length is whatever the caller announces, so responseHead (200,
    // 6000) followed by 3000 bytes announces more than arrives.
    std::string responseHead (int status, juce::int64 contentLength)
    {
        return "HTTP/1.1 " + std::to_string (status) + " Whatever\r\nContent-Type: application/octet-stream\r\n"
             + "Content-Length: " + std::to_string (contentLength) + "\r\nConnection: close\r\n\r\n";
    }

    /** A release file: its name, its content, and what the manifest says about it. */
    struct ReleaseFile
    {
        std::string name;
        std::string body;

        // Computed from the body on every call; the manifest entry and the check against the
        // downloaded bytes both come from here.
        std::string sha256() const  { return velmtest::sha256Hex (juce::MemoryBlock (body.data(), body.size())); }
    };

    ReleaseFile makeFile (const std::string& name, size_t size)
    {
        // Seeds the random bytes with the hash of the name, so in one process a name and size
        // always give the same body, and two files of equal size still get different bytes.
        return { name, bytesOf (randomBytes (size, (juce::int64) std::hash<std::string>() (name))) };
    }
}

//==============================================================================
class FileDownloadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A product name of its own for each test, so its folder under base never holds another
        // test's files.
        productName = uniqueProductName ("Files");
        // The quit counter is global to the test application; remembering it here lets
        // quitsSinceStart count only this test's quit requests.
        quitsBefore = TestApplication::get().quitRequests.load();

        // Reads the manifest under the lock because startRun writes it on the test thread while
        // the server answers on its own thread.
        server.routes().Get ("/meta", [this] (const httplib::Request&, httplib::Response& response)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            response.set_content (manifest, "application/json");
        });
    }

    void TearDown() override
    {
        // The window goes before the fixture's members are destroyed, so a download still running
        // cannot reach a stopped server or a deleted folder.
        window.reset();
    }

    /** Serves /files/<name> with a handler of the test's own that is told which attempt for this
        file it answers (0, 1, 2, ...); every request is logged in arrival order. Call before
        startServer(). */
    void serveFile (const std::string& name, std::function<void (int attempt, httplib::Response&)> handler)
    {
        // One route per file name; name and handler are captured by value, so the handler outlives
        // the caller's objects.
        server.routes().Get ("/files/" + name, [this, name, handler] (const httplib::Request&, httplib::Response& response)
        {
            int attempt;

            {
                const std::lock_guard<std::mutex> lock (mutex);
                // Counts this name's earlier requests before logging this one, so the first
                // request is attempt 0, the second 1, and so on.
                attempt = (int) std::count (requestLog.begin(), requestLog.end(), name);
                requestLog.push_back (name);
                // Millisecond counter at arrival, read back by timesOf to measure the spacing of
                // retries.
                arrivalTimes[name].push_back (juce::Time::getMillisecondCounter());
                // One entry per request in either case, so arrivals lines up with requestLog; an
                // empty string means onArrival found nothing to report.
                arrivals.push_back (onArrival ? onArrival (name) : std::string());
            }

            // Called after the lock is released, so a slow handler does not hold up the
            // bookkeeping of other requests or the test's reads.
            handler (attempt, response);
        });
    }

    void serveFileBody (const ReleaseFile& file)
    {
        // The body is copied into the handler, so the ReleaseFile may go out of scope before the
        // request arrives.
        serveFile (file.name, [body = file.body] (int, httplib::Response& response)
        {
            response.set_content (body, "application/octet-stream");
        });
    }

    // Routes must all be registered before this, since serveFile says so.
    void startServer()  { server.start(); }

    std::string fileUrl (const std::string& name) const  { return server.url ("/files/" + juce::String (name)).toStdString(); }

    // A manifest entry with the file's true size and digest, so the run should fetch it and verify
    // it.
    std::string elementFor (const ReleaseFile& file)
    {
        return fileElement (fileUrl (file.name), file.name, (double) file.body.size(), file.sha256());
    }

    /** Opens the window on a manifest of these elements and downloads into the test's folder. */
    void startRun (const std::vector<std::string>& elements)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            // The manifest is built as JSON text; elements are joined with commas, so two elements
            // a and b give files:[a,b].
            manifest = R"({"sku":"test","buildno":7,"version":"1.0","files":[)";

            for (size_t i = 0; i < elements.size(); ++i)
                manifest += (i > 0 ? "," : "") + elements[i];

            manifest += "]}";
        }

        // The manifest is complete before the window exists, so its first read of /meta already
        // sees every element.
        window = std::make_unique<WindowUnderTest> (productName, makeConfig (productName, server.url ("/meta")));
        // Downloads land in base / productName, the folder that productFolder names.
        startRunInFolder (base.get());
    }

    MainComponent& component()  { return window->component(); }
    juce::String label (const juce::String& name)  { return labelText (component(), name); }
    juce::File productFolder() const  { return base / productName; }
    int quitsSinceStart() const  { return TestApplication::get().quitRequests.load() - quitsBefore; }

    // Returns a copy taken under the lock, so callers can search it without holding the mutex.
    std::vector<std::string> requests() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return requestLog;
    }

    int requestsFor (const std::string& name) const
    {
        const auto log = requests();
        return (int) std::count (log.begin(), log.end(), name);
    }

    std::vector<juce::uint32> timesOf (const std::string& name) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const auto found = arrivalTimes.find (name);
        // A name never requested gives an empty list rather than inserting an entry.
        return found == arrivalTimes.end() ? std::vector<juce::uint32>() : found->second;
    }

    bool waitForDone (int timeoutMs = 15000)
    {
        // False when the status label has not reached the done text within the timeout.
        return runUntil ([&] { return label ("statusLabel") == "Download done ..."; }, timeoutMs);
    }

    /** The one box that ends a failed run: its texts and single button; nothing further is
        requested while it is open, the run never completes, and closing it asks once to quit. */
    void expectTheOnlyBoxAndQuit (const std::string& title, const std::string& message,
                                  const std::function<int()>& requestCount)
    {
        const auto box = waitForBox (15000);
        // A fatal assertion in this helper returns only from the helper; the test body goes on
        // with its remaining checks.
        ASSERT_NE (box.window.getComponent(), nullptr) << "no box; requests so far: " << requests().size();

        EXPECT_EQ (box.title.toStdString(), title);
        EXPECT_EQ (box.message.toStdString(), message);
        EXPECT_EQ (box.buttons, juce::StringArray { "Cancel" });

        // Snapshot of the failing file's request count, compared after two idle seconds to prove
        // the box stops all further requests.
        const auto atBox = requestCount();
        runFor (2000);
        EXPECT_EQ (requestCount(), atBox) << "no request after the box";
        EXPECT_EQ (findOpenBoxes().size(), 1u) << "exactly one box";
        EXPECT_NE (label ("statusLabel"), "Download done ...");
        EXPECT_EQ (quitsSinceStart(), 0);

        // Closing the only box is what ends the run: exactly one quit request must follow.
        clickButton (box, "Cancel");
        EXPECT_EQ (quitsSinceStart(), 1);
    }

    HttpServer server;
    TempFolder base;
    juce::String productName;
    int quitsBefore = 0;
    std::unique_ptr<WindowUnderTest> window;

    // Mutable so the const accessors can lock it; it guards manifest, requestLog, arrivalTimes and
    // arrivals, which the server's threads and the test thread share.
    mutable std::mutex mutex;
    std::string manifest;
    std::vector<std::string> requestLog;
    std::map<std::string, std::vector<juce::uint32>> arrivalTimes;

    /** Called under the lock as each file request arrives; what it returns is kept in arrivals. */
    std::function<std::string (const std::string& name)> onArrival;
    std::vector<std::string> arrivals;
};

//==============================================================================
TEST_F (FileDownloadTest, EveryFileArrivesInManifestOrderOneAtATimeAndTheRunEndsDone)
{
    // Not in alphabetical order, of sizes from none to several blocks.
    const std::vector<ReleaseFile> files { makeFile ("zeta.bin", 100000), makeFile ("alpha.bin", 1),
                                           makeFile ("mid.bin", 40000), makeFile ("empty.bin", 0) };
    // Checks that sha256 () of a zero-length body equals the constant, so the empty file's
    // manifest entry carries a digest the run has to accept.
    ASSERT_EQ (files[3].sha256(), emptySha256);

    for (const auto& file : files)
        serveFileBody (file);

    // As each request arrives, every file before it in the manifest must be complete on disk,
    // and none after it may exist yet.
    onArrival = [this, &files] (const std::string& name)
    {
        std::string problems;
        // True until the requested file is met in manifest order: files before it must already
        // match byte for byte, files after it must not exist at all.
        bool before = true;

        for (const auto& file : files)
        {
            const auto local = productFolder().getChildFile (file.name);

            if (file.name == name)
                before = false;
            else if (before && fileBytes (local) != file.body)
                problems += file.name + " incomplete; ";
            else if (! before && local.exists())
                problems += file.name + " started early; ";
        }

        return problems;
    };

    startServer();

    std::vector<std::string> elements;
    for (const auto& file : files)
        elements.push_back (elementFor (file));

    startRun (elements);

    ASSERT_TRUE (waitForDone()) << "status: " << label ("statusLabel") << "; " << describeOpenBoxes();

    const auto& c = component();
    // Manifest order, not alphabetical order, and one request per file with no retries.
    EXPECT_EQ (requests(), (std::vector<std::string> { "zeta.bin", "alpha.bin", "mid.bin", "empty.bin" }));
    // Four empty strings: no request found an earlier file incomplete or a later one begun.
    EXPECT_EQ (arrivals, std::vector<std::string> (4)) << "each request found the files before it complete";
    EXPECT_EQ (c.getVerifiedCount(), 4);
    EXPECT_EQ (c.getFileCount(), 4);
    // 100000 + 1 + 40000 + 0 bytes.
    EXPECT_EQ (c.getTotalBytes(), 140001);
    EXPECT_EQ (c.getProgressValue(), 1.0);
    EXPECT_EQ (label ("amountLabel"), "100%");
    EXPECT_EQ (label ("sizeLabel"), velm::sizeText (140001, 140001));

    juce::int64 sum = 0;

    for (int i = 0; i < 4; ++i)
    {
        const auto* entry = c.getFileEntry (i);
        ASSERT_NE (entry, nullptr);
        EXPECT_EQ (entry->getState(), FileState::verified) << entry->filename;
        EXPECT_EQ (entry->retryCount, 0);
        // Each entry counts exactly the bytes of its own body, so the entries' sum equals the
        // total checked below.
        EXPECT_EQ (entry->getDownloadedBytes(), (juce::int64) files[(size_t) i].body.size());
        EXPECT_EQ (fileBytes (productFolder().getChildFile (files[(size_t) i].name)), files[(size_t) i].body);
        sum += entry->getDownloadedBytes();
    }

    EXPECT_EQ (sum, c.getTotalBytes());
    // A zero-byte body still leaves a file behind.
    EXPECT_TRUE (productFolder().getChildFile ("empty.bin").existsAsFile());

    // Waits a little longer so a box or quit request that came late would still be caught.
    runFor (600);
    EXPECT_TRUE (findOpenBoxes().empty());
    EXPECT_EQ (quitsSinceStart(), 0) << "no file is marked to be run: the window stays open";
    EXPECT_EQ (requests().size(), 4u);
}

TEST_F (FileDownloadTest, FilesAlreadyCorrectAreNotRequestedAndADifferentOneIsFetchedAgain)
{
    const auto kept = makeFile ("kept.bin", 3000);
    const auto stale = makeFile ("stale.bin", 3000);
    const auto fresh = makeFile ("fresh.bin", 2000);

    for (const auto* file : { &kept, &stale, &fresh })
        serveFileBody (*file);

    startServer();

    // Present before the run: one right, one of the right size with other bytes.
    ASSERT_TRUE (productFolder().createDirectory().wasOk());
    // A file already correct before the run starts.
    ASSERT_TRUE (productFolder().getChildFile ("kept.bin").replaceWithData (kept.body.data(), kept.body.size()));
    // Same size as the real stale body but other bytes, so only the content, not the size, tells
    // it apart.
    const std::string wrong (stale.body.size(), 'x');
    ASSERT_TRUE (productFolder().getChildFile ("stale.bin").replaceWithData (wrong.data(), wrong.size()));

    startRun ({ elementFor (kept), elementFor (stale), elementFor (fresh) });

    ASSERT_TRUE (waitForDone()) << "status: " << label ("statusLabel") << "; " << describeOpenBoxes();
    // kept.bin is never requested; the stale one is fetched again and replaced, and fresh.bin is
    // fetched as usual.
    EXPECT_EQ (requests(), (std::vector<std::string> { "stale.bin", "fresh.bin" }));
    EXPECT_EQ (component().getVerifiedCount(), 3);
    EXPECT_EQ (fileBytes (productFolder().getChildFile ("stale.bin")), stale.body);
    EXPECT_EQ (fileBytes (productFolder().getChildFile ("fresh.bin")), fresh.body);
    EXPECT_EQ (fileBytes (productFolder().getChildFile ("kept.bin")), kept.body);
    EXPECT_TRUE (findOpenBoxes().empty());
}

//==============================================================================
// Every failure of a file ends in exactly one box. Each case serves the failing file, alone or
// after a good file (whose request and retries are then asked for by the timers on the message
// thread instead of by the manifest's worker).

enum class Failure
{
    status503OtherLength,
    status404,
    status499,
    status600,
    noContentLength,
    bodyShortOfLength,
    status503BodyBreaksOff,
    corrupted,
    upperCaseDigest,
    one503ThenCorrupted,
    emptyUrl,
    closedPort
};

struct FailureCase
{
    const char* name;
    Failure failure;
    bool afterAGoodFile;
    // The other titles end with a space and are compared as they stand.
    const char* title;          // "File Corrupted (" is completed with the file name
    std::string message;
    // How many requests for part.bin the server sees in all; with three, the record counts two
    // retries.
    int requests;
    int retryCount;
    FileState recordState;
    int httpStatus;             // -1: not looked at
};

// Lets googletest print the case name instead of the structure's raw bytes.
void PrintTo (const FailureCase& c, std::ostream* os)  { *os << c.name; }

class FileFailureTest : public FileDownloadTest, public testing::WithParamInterface<FailureCase> {};

TEST_P (FileFailureTest, EndsInOneBoxAndNothingMore)
{
    const auto& c = GetParam();
    const auto good = makeFile ("good.bin", 5000);
    const auto part = makeFile ("part.bin", 6000);
    const auto size = (juce::int64) part.body.size();

    // The good file is served only when the case puts it first in the manifest.
    if (c.afterAGoodFile)
        serveFileBody (good);

    // Bodies that an HTTP library will not send come from a socket server of the test's own.
    std::unique_ptr<ScriptedSocketServer> socketServer;
    // Left empty to use the HTTP server's address for part.bin; the emptyUrl case sets it to an
    // empty string instead.
    std::optional<std::string> partUrl;   // the HTTP server's, once it serves
    std::string digest = part.sha256();

    switch (c.failure)
    {
        case Failure::status503OtherLength:
            // Each attempt answers 503 with a body of size + 1 + attempt * 10 bytes, 6001, 6011
            // and 6021 for the three attempts, so no answer has the length the manifest gives.
            serveFile (part.name, [size] (int attempt, httplib::Response& response)
            {
                response.status = 503;
                response.set_content (std::string ((size_t) size + 1 + (size_t) attempt * 10, 'e'), "text/plain");
            });
            break;

        case Failure::status404:
        case Failure::status499:
        case Failure::status600:
        {
            // One handler covers the three refused statuses; 499 and 600 lie at the edges of the
            // usual status classes.
            const int status = c.failure == Failure::status404 ? 404 : c.failure == Failure::status499 ? 499 : 600;
            serveFile (part.name, [status] (int, httplib::Response& response)
            {
                response.status = status;
                response.set_content ("nothing here", "text/plain");
            });
            break;
        }

        case Failure::noContentLength:
            serveFile (part.name, [body = part.body] (int, httplib::Response& response)
            {
                // A chunked provider sends no Content-Length header, although the body it writes
                // is whole and correct; the table still expects the 200 to be refused.
                response.set_chunked_content_provider ("application/octet-stream", [body] (size_t, httplib::DataSink& sink)
                {
                    sink.write (body.data(), body.size());
                    sink.done();
                    return true;
                });
            });
            break;

        case Failure::bodyShortOfLength:
        case Failure::status503BodyBreaksOff:
        {
            const int status = c.failure == Failure::bodyShortOfLength ? 200 : 503;
            // Announces 6000 bytes and sends only the first 3000, with status 200 or 503.
            socketServer = std::make_unique<ScriptedSocketServer> ([status, size, body = part.body] (SocketConnection& connection)
            {
                connection.send (responseHead (status, size) + body.substr (0, body.size() / 2));
            });
            // Requests then reach the socket server, so partRequests counts its connections rather
            // than HTTP requests.
            partUrl = socketServer->url ("/files/part.bin").toStdString();
            break;
        }

        case Failure::corrupted:
        case Failure::one503ThenCorrupted:
        {
            const bool first503 = c.failure == Failure::one503ThenCorrupted;
            // The bytes are all 'c' and of the right length, so only the digest check can fail;
            // with first503 the first of the three attempts is a 503 instead.
            serveFile (part.name, [first503, size] (int attempt, httplib::Response& response)
            {
                if (first503 && attempt == 0)
                {
                    response.status = 503;
                    response.set_content ("busy", "text/plain");
                    return;
                }

                response.set_content (std::string ((size_t) size, 'c'), "application/octet-stream");
            });
            break;
        }

        case Failure::upperCaseDigest:
            serveFileBody (part);
            // The bytes served are correct; only the digest in the manifest is changed.
            digest = upperCase (digest);
            break;

        case Failure::emptyUrl:
            serveFileBody (part);
            // An empty URL goes into the manifest through value_or below, and the server is never
            // asked for part.bin.
            partUrl = std::string();
            break;

        case Failure::closedPort:
            // A port with nothing listening, so no request ever arrives and partRequests stays 0.
            partUrl = "http://127.0.0.1:" + std::to_string (unusedPort()) + "/files/part.bin";
            break;
    }

    startServer();

    std::vector<std::string> elements;
    if (c.afterAGoodFile)
        elements.push_back (elementFor (good));
    elements.push_back (fileElement (partUrl.value_or (fileUrl (part.name)), part.name, (double) size, digest));

    startRun (elements);

    const auto partRequests = [&]
    {
        // Socket server cases count connections; the others count logged HTTP requests for
        // part.bin.
        return socketServer != nullptr ? socketServer->connectionCount() : requestsFor (part.name);
    };

    // The corrupted title is completed with the file name, giving "File Corrupted (part.bin)".
    const std::string title = std::string (c.title) == "File Corrupted (" ? "File Corrupted (" + part.name + ")" : c.title;
    expectTheOnlyBoxAndQuit (title, c.message, partRequests);

    EXPECT_EQ (partRequests(), c.requests);
    EXPECT_EQ (requestsFor (good.name), c.afterAGoodFile ? 1 : 0);

    const auto& component = window->component();
    // The failing file is second in the manifest when a good file comes first.
    const auto* entry = component.getFileEntry (c.afterAGoodFile ? 1 : 0);
    ASSERT_NE (entry, nullptr);
    EXPECT_EQ (entry->getState(), c.recordState);
    EXPECT_EQ (entry->retryCount, c.retryCount);
    EXPECT_EQ (entry->errorMessage.toStdString(), c.message);

    // Cases marked -1 leave the record's status unchecked.
    if (c.httpStatus >= 0)
    {
        EXPECT_EQ (entry->httpStatus, c.httpStatus);
    }

    EXPECT_EQ (component.getVerifiedCount(), c.afterAGoodFile ? 1 : 0);

    // The three 503 answers of this case must come close together, each retry following the
    // previous answer without waiting for a timer.
    if (c.failure == Failure::status503OtherLength)
    {
        // At once, one after the other: no timer tick between them.
        const auto times = timesOf (part.name);
        ASSERT_EQ (times.size(), 3u);
        std::cout << "[ figures  ] three 503 requests within " << (times.back() - times.front()) << " ms" << std::endl;
        EXPECT_LT (times.back() - times.front(), 900u) << "the immediate retries waited for a timer";
    }
}

INSTANTIATE_TEST_SUITE_P (Failures, FileFailureTest, testing::Values (
    FailureCase { "Status503OtherLength",          Failure::status503OtherLength,   false, "Download Error ",  refusedMessage (503),   3, 2, FileState::httpError, 503 },
    FailureCase { "Status503OtherLengthSecond",    Failure::status503OtherLength,   true,  "Download Error ",  refusedMessage (503),   3, 2, FileState::httpError, 503 },
    FailureCase { "Status404",                     Failure::status404,              false, "Download Error ",  refusedMessage (404),   1, 0, FileState::httpError, 404 },
    FailureCase { "Status404Second",               Failure::status404,              true,  "Download Error ",  refusedMessage (404),   1, 0, FileState::httpError, 404 },
    FailureCase { "Status499",                     Failure::status499,              false, "Download Error ",  refusedMessage (499),   1, 0, FileState::httpError, 499 },
    FailureCase { "Status600",                     Failure::status600,              false, "Download Error ",  refusedMessage (600),   1, 0, FileState::httpError, 600 },
    FailureCase { "NoContentLength",               Failure::noContentLength,        false, "Download Error ",  refusedMessage (200),   1, 0, FileState::httpError, 200 },
    FailureCase { "BodyShortOfLength",             Failure::bodyShortOfLength,      false, "Download Error ",  brokenOffMessage (200), 1, 0, FileState::httpError, 200 },
    FailureCase { "Status503BodyBreaksOff",        Failure::status503BodyBreaksOff, false, "Download Error ",  brokenOffMessage (503), 3, 2, FileState::httpError, 503 },
    FailureCase { "Status503BodyBreaksOffSecond",  Failure::status503BodyBreaksOff, true,  "Download Error ",  brokenOffMessage (503), 3, 2, FileState::httpError, 503 },
    FailureCase { "Corrupted",                     Failure::corrupted,              false, "File Corrupted (", corruptedMessage,       3, 2, FileState::corrupted, -1 },
    FailureCase { "UpperCaseDigest",               Failure::upperCaseDigest,        false, "File Corrupted (", corruptedMessage,       3, 2, FileState::corrupted, -1 },
    FailureCase { "One503ThenCorrupted",           Failure::one503ThenCorrupted,    false, "File Corrupted (", corruptedMessage,       3, 2, FileState::corrupted, -1 },
    FailureCase { "EmptyUrl",                      Failure::emptyUrl,               false, "URL Error ",       urlMessage,             0, 0, FileState::urlError, -1 },
    FailureCase { "EmptyUrlSecond",                Failure::emptyUrl,               true,  "URL Error ",       urlMessage,             0, 0, FileState::urlError, -1 },
    FailureCase { "ClosedPort",                    Failure::closedPort,             false, "Connection Error ", connectionMessage,     0, 0, FileState::connectionError, -1 },
    FailureCase { "ClosedPortSecond",              Failure::closedPort,             true,  "Connection Error ", connectionMessage,     0, 0, FileState::connectionError, -1 }),
    [] (const testing::TestParamInfo<FailureCase>& failureCase) { return std::string (failureCase.param.name); });

//==============================================================================
TEST_F (FileDownloadTest, MidTransferTheWindowShowsTheBytesSoFar)
{
    // 1.5 MB of 10.0 MB, then the body stops with the connection left open. The task reports
    // the count before each block it writes, so the last block that arrived (32 KiB at most) may
    // be left out of the window's count: with these sizes the texts are the same either way.
    constexpr size_t size = 10 * 1024 * 1024, sent = 1536 * 1024;
    // Only 1.5 MiB exist; the 10 MiB announced never arrive.
    const auto body = bytesOf (randomBytes (sent, 15));

    ScriptedSocketServer stalling ([&] (SocketConnection& connection)
    {
        // Head and first 1.5 MiB go out at once, then the connection stays open until the client
        // closes it or 60 seconds pass.
        connection.send (responseHead (200, (juce::int64) size) + body);
        connection.waitForPeerClose (60000);
    });

    startServer();
    startRun ({ fileElement (stalling.url ("/files/big.bin").toStdString(), "big.bin", (double) size, std::string (64, '0')) });

    EXPECT_TRUE (runUntil ([&] { return label ("sizeLabel") == "1.5 MB of 10.0 MB"; }, 15000))
        << "size: " << label ("sizeLabel") << "; " << describeOpenBoxes();
    EXPECT_EQ (label ("statusLabel").toStdString(), "Downloading ...");
    // 1536 KiB of 10240 KiB is exactly 0.15.
    EXPECT_EQ (label ("amountLabel").toStdString(), "15%");
}

TEST_F (FileDownloadTest, ClosingTheWindowMidTransferReturnsPromptlyAndKeepsThePartialFile)
{
    constexpr size_t size = 4 * 1024 * 1024, sent = size / 2;
    // The manifest digest is taken over the whole 4 MiB, so the 2 MiB that arrive could never be
    // verified.
    const auto body = bytesOf (randomBytes (size, 99));

    std::atomic<bool> peerClosed { false };
    ScriptedSocketServer stalling ([&] (SocketConnection& connection)
    {
        connection.send (responseHead (200, (juce::int64) size) + body.substr (0, sent));
        // True only when the client itself closed the connection before the 60 seconds ran out.
        peerClosed = connection.waitForPeerClose (60000);
    });

    startServer();
    startRun ({ fileElement (stalling.url ("/files/big.bin").toStdString(), "big.bin", (double) size,
                             velmtest::sha256Hex (juce::MemoryBlock (body.data(), body.size()))) });

    const auto partial = productFolder().getChildFile ("big.bin");
    // The file must hold exactly the 2 MiB sent before the window is closed, so the close
    // interrupts a live transfer.
    ASSERT_TRUE (runUntil ([&] { return partial.getSize() == (juce::int64) sent; }, 15000))
        << "only " << partial.getSize() << " bytes arrived; " << describeOpenBoxes();

    const auto started = juce::Time::getMillisecondCounter();
    // Only the window is destroyed, while the fixture stays alive; the time taken shows whether
    // destruction waits on the stalled read.
    window->destroyWindowOnly();
    const auto elapsed = juce::Time::getMillisecondCounter() - started;
    std::cout << "[ figures  ] closing the window mid-transfer took " << elapsed << " ms" << std::endl;

    EXPECT_LT (elapsed, 5000u);
    // Closing leaves the bytes written so far as they were, without truncating or deleting them.
    EXPECT_EQ (fileBytes (partial), body.substr (0, sent)) << "the partial file stays as it was written";
    // The server sees the client hang up, which proves the transfer was cancelled and not merely
    // abandoned.
    EXPECT_TRUE (runUntil ([&] { return peerClosed.load(); }, 5000)) << "the transfer is cancelled";

    runFor (500);
    EXPECT_TRUE (findOpenBoxes().empty());
    EXPECT_EQ (quitsSinceStart(), 0);
    // A single connection: no retry was started after the window closed.
    EXPECT_EQ (stalling.connectionCount(), 1);
}
