#include "platform/Display.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>

namespace velm
{
    namespace
    {
        /** The display that the framework opens (juce_linux_XWindowSystem.cpp,
            initialiseXDisplay): DISPLAY, or ":0.0" when it is not set or empty. */
        juce::String frameworksDisplayName()
        {
            juce::String name (std::getenv ("DISPLAY"));
            return name.isEmpty() ? juce::String (":0.0") : name;
        }

        /** The display opened with the same call, as often as the framework tries it; none when
            every try failed. */
        ::Display* openAsTheFrameworkDoes (const juce::String& name)
        {
            for (int tries = 2; --tries >= 0;)
                if (auto* display = XOpenDisplay (name.toRawUTF8()))
                    return display;

            return nullptr;
        }

        /** Keeps standard error closed to what the X library says of its own (a display that
            refuses the connection makes it write its reason, once for each try) for as long as
            it lives, so that the program's own line is the only one. */
        class QuietStandardError
        {
        public:
            QuietStandardError()
            {
                const int nowhere = ::open ("/dev/null", O_WRONLY | O_CLOEXEC);

                if (nowhere >= 0 && (saved = ::fcntl (STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) >= 0)
                    ::dup2 (nowhere, STDERR_FILENO);

                if (nowhere >= 0)
                    ::close (nowhere);
            }

            ~QuietStandardError()
            {
                if (saved >= 0)
                {
                    ::dup2 (saved, STDERR_FILENO);
                    ::close (saved);
                }
            }

        private:
            int saved = -1;

            JUCE_DECLARE_NON_COPYABLE (QuietStandardError)
        };

        /** Tries the display here, with nothing said on standard error, and without a time limit. */
        bool canOpenHere (const juce::String& name)
        {
            const QuietStandardError quiet;

            if (auto* display = openAsTheFrameworkDoes (name))
            {
                XCloseDisplay (display);
                return true;
            }

            return false;
        }

        /** Gives a signal an action of the check's own for as long as it lives, and its former
            action back afterwards. No SA_RESTART: a wait in progress ends with EINTR. */
        class ScopedSignalAction
        {
        public:
            ScopedSignalAction (int signalToHandle, void (*handler) (int))
                : signalNumber (signalToHandle)
            {
                struct sigaction acting {};
                acting.sa_handler = handler;
                sigemptyset (&acting.sa_mask);
                installed = ::sigaction (signalNumber, &acting, &previous) == 0;
            }

            ~ScopedSignalAction()
            {
                if (installed)
                    ::sigaction (signalNumber, &previous, nullptr);
            }

        private:
            const int signalNumber;
            struct sigaction previous {};
            bool installed = false;

            JUCE_DECLARE_NON_COPYABLE (ScopedSignalAction)
        };

        volatile std::sig_atomic_t interruptCame = 0;
        volatile std::sig_atomic_t interruptPipe = -1;

        void noteInterrupt (int)
        {
            const auto savedErrno = errno;
            interruptCame = 1;

            if (interruptPipe >= 0)
            {
                const char any = 0;
                [[maybe_unused]] const auto written = ::write (interruptPipe, &any, 1);
            }

            errno = savedErrno;
        }

        /** Takes Ctrl-C for itself for as long as it lives, and gives it back to the framework
            afterwards: the framework's own handler (which it installs in place of any other when
            it starts) only sets a flag that its message loop reads, and no loop runs yet. A
            Ctrl-C also makes wakeUp() readable, so that a wait that polls it ends whenever it
            comes. */
        class InterruptWatch
        {
        public:
            InterruptWatch()
            {
                if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) == 0)
                    interruptPipe = ends[1];
                else
                    ends[0] = ends[1] = -1;
            }

            ~InterruptWatch()
            {
                interruptPipe = -1;
                interruptCame = 0;

                for (auto end : ends)
                    if (end >= 0)
                        ::close (end);
            }

            bool interrupted() const noexcept  { return interruptCame != 0; }

            /** Readable once Ctrl-C has come; -1 where no pipe could be made. */
            int wakeUp() const noexcept  { return ends[0]; }

        private:
            int ends[2] = { -1, -1 };
            const ScopedSignalAction noting { SIGINT, noteInterrupt };

            JUCE_DECLARE_NON_COPYABLE (InterruptWatch)
        };

        int endChild (::Display*)
        {
            ::_exit (1);
        }

        int endChildAtError (::Display*, XErrorEvent*)
        {
            ::_exit (1);
        }

        /** The child's side: says "1" through the pipe once the display has opened, and ends
            without a word from the X library and without running anything of the program's on
            its way out. */
        [[noreturn]] void tryAsChild (const juce::String& name, int pipeToParent, pid_t parent,
                                      const sigset_t& parentsMask)
        {
            // Ctrl-C is the parent's to act on: the child, which is killed then, neither ends by
            // it (so that its end is never taken for a display that could not be opened) nor
            // tells the parent's watch of it.
            ::signal (SIGINT, SIG_IGN);
            ::pthread_sigmask (SIG_SETMASK, &parentsMask, nullptr);

            // Ends with the program, whatever ends it: a child left waiting for a display that
            // never answers would keep its connection, and the program's output, for ever.
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);

            if (::getppid() != parent)
                ::_exit (1);

            // What the X library says of a display that refuses the connection (once for each
            // try) is not the program's to say.
            const int nowhere = ::open ("/dev/null", O_RDWR);

            if (nowhere >= 0)
                for (auto standard : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO })
                    ::dup2 (nowhere, standard);

            // The X library's defaults for a broken connection and for an error would run the
            // program's exit handlers, and write out a copy of what it had not yet written.
            XSetIOErrorHandler (endChild);
            XSetErrorHandler (endChildAtError);

            const char opened = '1';
            const bool said = openAsTheFrameworkDoes (name) != nullptr && ::write (pipeToParent, &opened, 1) == 1;
            ::_exit (said ? 0 : 1);
        }

        /** Tries the display in a child process, which says "1" through a pipe when it could open
            it, and waits for its word until timeoutMs have passed or Ctrl-C comes. A display that
            never answers holds the child, never this process: the child is killed, and nothing
            of it is left behind, not even its standard error. Where no process can be made, the
            display is tried here, without a time limit. */
        DisplayCheck tryInChild (const juce::String& name, int timeoutMs, const InterruptWatch& watch)
        {
            const auto outcome = [&watch] (bool opened)
            {
                return watch.interrupted() ? DisplayCheck::interrupted
                                           : (opened ? DisplayCheck::available : DisplayCheck::missing);
            };

            int word[2];

            if (::pipe2 (word, O_CLOEXEC) != 0)
                return outcome (canOpenHere (name));

            // Where whoever started the program left SIGCHLD ignored, the system would reap the
            // child the moment it ends, and its number could be another process's by the time it
            // is killed.
            const ScopedSignalAction childrenKept (SIGCHLD, SIG_DFL);
            const auto parent = ::getpid();

            // Blocked across the fork, so that the child's copy of the watch never sees one.
            sigset_t interrupt, mask;
            sigemptyset (&interrupt);
            sigaddset (&interrupt, SIGINT);
            ::pthread_sigmask (SIG_BLOCK, &interrupt, &mask);
            const auto child = ::fork();

            if (child == 0)
                tryAsChild (name, word[1], parent, mask);

            ::pthread_sigmask (SIG_SETMASK, &mask, nullptr);

            ::close (word[1]);

            if (child < 0)
            {
                ::close (word[0]);
                return outcome (canOpenHere (name));
            }

            bool opened = false;
            const auto start = juce::Time::getMillisecondCounter();
            const auto limit = (juce::uint32) juce::jmax (0, timeoutMs);

            for (;;)
            {
                // Unsigned, so that the counter's wrap-around changes nothing.
                const auto elapsed = juce::Time::getMillisecondCounter() - start;

                if (watch.interrupted() || elapsed >= limit)
                    break;

                pollfd waits[] = { { word[0], POLLIN, 0 }, { watch.wakeUp(), POLLIN, 0 } };
                const auto ready = ::poll (waits, watch.wakeUp() >= 0 ? 2 : 1, (int) (limit - elapsed));

                if (ready < 0 && errno != EINTR)
                    break;

                // The child's word, or the end of the pipe without it.
                if (ready > 0 && waits[0].revents != 0)
                {
                    char said = 0;
                    opened = ::read (word[0], &said, 1) == 1 && said == '1';
                    break;
                }
            }

            ::close (word[0]);

            // Reaped whatever became of it; a child that is still waiting for its display is
            // killed first.
            ::kill (child, SIGKILL);

            while (::waitpid (child, nullptr, 0) < 0 && errno == EINTR)
                ;

            return outcome (opened);
        }

        // What the watchdog writes when it gives up, made before it is armed: a signal handler
        // may only write what is ready.
        const char* givingUpLine = nullptr;
        size_t givingUpLength = 0;

        void giveUpOpening (int)
        {
            [[maybe_unused]] const auto written = ::write (STDERR_FILENO, givingUpLine, givingUpLength);
            ::_exit (1);
        }

        void quitOpening (int)
        {
            ::_exit (0);
        }

        /** Ends the program, for as long as it lives, when the framework has not opened its
            display within timeoutMs (writing line, as where no display could be opened, and
            with status 1), or at a Ctrl-C (with status 0, as a quit ends it). The framework's
            own opening has no time limit, and a display that answered the check may stop
            answering before the framework asks it again; nothing of the program's is under way
            yet that its end could leave half done. */
        class OpeningWatchdog
        {
        public:
            OpeningWatchdog (const juce::String& line, int timeoutMs)
                : text (line.toStdString())
            {
                givingUpLine = text.c_str();
                givingUpLength = text.size();

                itimerval limit {};
                limit.it_value.tv_sec = juce::jmax (0, timeoutMs) / 1000;
                limit.it_value.tv_usec = (juce::jmax (0, timeoutMs) % 1000) * 1000;
                ::setitimer (ITIMER_REAL, &limit, nullptr);
            }

            ~OpeningWatchdog()
            {
                const itimerval off {};
                ::setitimer (ITIMER_REAL, &off, nullptr);
            }

        private:
            const std::string text;
            const ScopedSignalAction givingUp { SIGALRM, giveUpOpening };
            const ScopedSignalAction quitting { SIGINT, quitOpening };

            JUCE_DECLARE_NON_COPYABLE (OpeningWatchdog)
        };

        /** The text with every byte that could break the line, confuse the terminal or be taken
            for a quote written as \xNN. */
        juce::String escaped (const char* text)
        {
            juce::String result;

            for (auto* p = reinterpret_cast<const unsigned char*> (text); *p != 0; ++p)
            {
                if (*p < 0x20 || *p >= 0x7f || *p == '"' || *p == '\\')
                    result << "\\x" << juce::String::toHexString ((int) *p).paddedLeft ('0', 2);
                else
                    result << (char) *p;
            }

            return result;
        }
    }

    DisplayCheck checkDisplay (const char* programName, int timeoutMs)
    {
        const auto line = describeMissingDisplay (programName, std::getenv ("DISPLAY")) + "\n";

        const auto missing = [&line]
        {
            std::fwrite (line.toRawUTF8(), 1, line.getNumBytesAsUTF8(), stderr);
            std::fflush (stderr);
            return DisplayCheck::missing;
        };

        // Where no X display can be opened at all, the framework's desktop is never made: it
        // would start the desktop's settings tool to learn the theme, which leaves that tool's
        // files behind. Otherwise the framework itself is asked for the very display that the
        // main window is centred on, so that the check and the window never disagree.
        {
            const InterruptWatch watch;
            const auto tried = tryInChild (frameworksDisplayName(), timeoutMs, watch);

            if (tried == DisplayCheck::missing)
                return missing();

            if (tried == DisplayCheck::interrupted)
                return tried;
        }

        bool hasPrimaryDisplay;

        {
            const OpeningWatchdog watchdog (line, timeoutMs);
            hasPrimaryDisplay = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
        }

        return hasPrimaryDisplay ? DisplayCheck::available : missing();
    }

    juce::String describeMissingDisplay (const char* programName, const char* displayVariable)
    {
        const auto start = escaped (programName != nullptr ? programName : "") + ": no X display could be opened: ";

        // The framework tries ":0.0" in place of a DISPLAY that is not set or empty.
        if (displayVariable == nullptr)
            return start + "DISPLAY is not set (tried \":0.0\")";

        if (*displayVariable == 0)
            return start + "DISPLAY is empty (tried \":0.0\")";

        return start + "DISPLAY is \"" + escaped (displayVariable) + "\"";
    }
}
