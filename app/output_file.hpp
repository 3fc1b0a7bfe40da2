// The epoch file on disk: the one place that knows the platform's files, paths and signals.
// One implementation per platform (output_posix.cpp, output_windows.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/epoch_lines.hpp"

// The line break of the platform's text files: "\r\n" on Windows, "\n" elsewhere.
extern const std::string_view LINE_BREAK;

// An epoch file being written, so that the named file holds either what it held before or the
// complete new list, whatever happens to the run, and replacing it changes nothing but its
// content.
//
// A regular file, or a name that does not exist yet, is not written in place: the lines go to a
// new temporary file beside it, named ".<name>.epochlist-XXXXXX", which commit() renames over
// it. Links are followed to the file they name, and stay links. The new file takes what the old
// one had (owner, group, permission bits, ACL and other attributes, as far as the platform
// keeps them), and a new name gets what a plain new file gets there. Until commit() or
// abandon(), the signals or console events that end the process remove the temporary file first.
//
// Written in place, emptied first, where a replacement could not keep that promise (the new file
// could not have the old one's owner or attributes, the directory takes no new file or lets no
// name go, the file is a mount point): a failure or a signal then leaves it empty. Written as
// it is: what is not a regular file (a device, a FIFO, a pipe), and on POSIX systems the
// program's own standard output, at its position.
class OutputFile final : public ChunkSink {
public:
    OutputFile();
    ~OutputFile(); // abandons a file that was neither committed nor abandoned
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens path (UTF-8) for writing. On failure returns false with reason() set; nothing was
    // created and an existing file is untouched.
    bool open(const std::string& path);

    bool write(const char* data, std::size_t size) override;

    // Closes the file and puts the new list in place. On failure returns false with reason()
    // set, and the old file is still there as it was (unless it was written in place).
    bool commit();

    // Closes the file and removes what was written, where it is ours to remove.
    void abandon();

    // The system's reason for the last failure, as text.
    const std::string& reason() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
