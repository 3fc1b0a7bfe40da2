// The command's messages on Windows. In a console they are shown through WriteConsoleW, so that
// any path reads correctly whatever the console's code page; redirected, they stay UTF-8 bytes.
#pragma once

#include <cstdio>

class ConsoleMessages {
public:
    // lone_surrogates: whether the messages may hold a lone surrogate (as three bytes ED xx xx),
    // which redirected output then gets as U+FFFD.
    explicit ConsoleMessages(bool lone_surrogates);
    ~ConsoleMessages(); // finishes
    ConsoleMessages(const ConsoleMessages&) = delete;
    ConsoleMessages& operator=(const ConsoleMessages&) = delete;

    // Where the command writes its messages: standard output, or a pipe to the writer.
    std::FILE* stream() const { return stream_; }

    // Shows everything written so far and ends the console writer.
    void finish();

private:
    std::FILE* stream_;
    void* writer_ = nullptr; // the console writer's thread, while there is one
};

// Returns once every message written so far is on the console: called before a device such as
// CON is written, so that the lines come after the messages that precede them.
void show_console_messages();
