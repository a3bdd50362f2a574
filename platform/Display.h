#pragma once

#include <juce_core/juce_core.h>

namespace velm
{
    /** The longest that the display check waits for an X display to answer: one that takes the
        connection and never says a word (a forwarded display whose far end has gone) would
        otherwise hold the start for ever. A display that answers within it is used. */
    constexpr int displayCheckTimeoutMs = 4000;

    enum class DisplayCheck
    {
        available,   ///< the framework has a display to put windows on
        missing,     ///< none could be opened, or none answered in time
        interrupted  ///< Ctrl-C came first
    };

    /** Whether the framework has a display to put windows on. On this platform that is an X
        display, which the framework opens from DISPLAY (":0.0" when it is not set or empty) when
        its desktop is first made; where it could open none, its windows and boxes read through
        the missing display and crash. Where there is none, the check says so on standard error,
        in the line of describeMissingDisplay for programName.

        A display that gives no answer within timeoutMs is none, also when it answers the check
        and then not the framework's own opening, which the check ends the program in, with
        status 1. Ctrl-C ends the check at once: while the framework opens its display, by
        ending the program with status 0. Call it on the message thread, before anything asks
        for the framework's desktop. */
    DisplayCheck checkDisplay (const char* programName, int timeoutMs = displayCheckTimeoutMs);

    /** The one line, without its line break, that tells the user of programName that no X display
        could be opened, and which one was tried: DISPLAY's value (displayVariable), quoted, or
        that it is not set. Control characters, quotes, backslashes and bytes past ASCII, in the
        name as in the value, are written as \xNN, so that the line stays one line whatever the
        two hold. */
    juce::String describeMissingDisplay (const char* programName, const char* displayVariable);
}
