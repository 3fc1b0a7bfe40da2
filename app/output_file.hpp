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
// complete new list, whatever happens to the run.
//
// A regular file, or a name that does not exist yet, is never written in place: the lines go to
// a new temporary file beside it, named ".<name>.epochlist-XXXXXX", which commit() renames
// over it. A symbolic link is followed to the file it names, and the link stays. The new file
// takes the permission bits (and, where allowed, the owner and group) of the file it replaces.
// Until commit() or abandon(), the common termination signals remove the temporary file before
// the process ends with the signal's own status.
//
// Written in place, as opened: what is not a regular file (a device, a FIFO, a socket, a name
// under /dev or /proc such as /dev/stdout); and an existing regular file in a directory where no
// temporary file can be created, which a failure or a signal then removes (or empties, where the
// directory does not allow removing it).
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
