// The epoch file on disk: the one place that knows the platform's files, paths and signals.
// One implementation per platform (posix/output.cpp and output_windows.cpp, each with its units).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/epoch_lines.hpp"

// The line break of the platform's text files: "\r\n" on Windows, "\n" elsewhere.
extern const std::string_view LINE_BREAK;

// An epoch file being written, so that the named file holds either what it held before or the
// complete new list, whatever happens to the run, and replacing it changes nothing but its
// content (Windows keeps neither the owner nor the short 8.3 name, nor other streams). Links are
// followed to the file they name, and stay links. open() chooses one of these states; each says
// what holds while the list is written, and what a failure (of the run, or of commit()), a
// signal or console event the run can catch, and SIGKILL (Windows: TerminateProcess) leave at
// the name:
//
//   state        when                              failure / catchable   SIGKILL
//   -----------  --------------------------------  --------------------  -------------------------
//   new file     the name does not exist           no file (**)          no file (*)
//   replace      a regular file                    the old file          the old file or the
//                                                                        new list (*)
//   in place     a regular file that replacing     the old content,      the new list over the
//                could not keep as it is           put back              old content: a mixture
//   as it is     not a regular file: a device, a   what was written      what was written
//                FIFO, a pipe, a console
//   standard     the program's own standard        what was written      what was written
//   output       output (the file it is redirected
//                to; on Windows also a file the
//                system cannot tell from it)
//
// Nothing is synced (no fsync): a crash of the machine leaves what the file system had written
// by then (a replaced name the old or the new file, perhaps short; a new name missing or short;
// a file written in place any mixture).
//
// New file, replace: the lines go to a temporary file in the target's directory that no other
// user can open, put in place by commit() with one rename; it gets what the old file had (owner,
// group, permission and set-ID bits, ACL and other attributes, file flags, as far as the platform
// keeps them) once its content is complete, and a new name gets what a plain new file gets there.
// (*) SIGKILL may leave it, named ".<name>.epochlist-XXXXXX": on POSIX only where the file
// system has no unnamed files (O_TMPFILE), or for an instant before the rename; on Windows only
// during a rename attempt, as it is marked for deletion otherwise; there it is shared with no
// one, and takes encryption and compression, which only an empty file takes, at creation.
//
// In place: where replacing is not allowed (owner, attributes or flags a new file could not
// have; a directory that takes no new file or lets no name go; a mount point or a kernel's link
// to a file out of sight; on Windows also a stream, a file held sharing writing but not
// deletion (at open, or still past the rename's wait once the list is complete, which then
// goes in place whole), an access list that denies deletion only, compression or encryption a
// new file could not carry, or a link to a file with no drive path), never after a fault such
// as a full disk. open() refuses the run, the file untouched, where another run writes it in
// place (POSIX: after waiting 5 seconds for it; Windows: at once), where (Windows) another
// process's byte-range lock covers the old content or the list, where the old content or the list is over
// the size limit, where the old content cannot be kept, or (POSIX) where the list does not fit. A failure or a
// catchable signal puts the old content back; only SIGKILL or a crash can leave a mixture. (**)
// A new name in a directory that lets no name go is created empty and stays so after a failure;
// on Windows a new stream written in place is removed after a failure.
//
// What the kernel refuses to a plain open of the path for writing, truncation included (POSIX:
// also a link, file or FIFO another user planted in a sticky directory, and a list over the size
// limit or the free space), open() refuses with the system's reason before anything is made.
// On Windows a file another process holds without sharing writing, or whose read-only flag or
// access list denies writing, is refused by open(). How each state is done: epochlist(1), THE
// OUTPUT FILE and HOW THE OUTPUT FILE IS WRITTEN, and docs/windows.md.
class OutputFile final : public ChunkSink {
public:
    OutputFile();
    ~OutputFile(); // abandons a file that was neither committed nor abandoned
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens path (UTF-8) for writing a list of exactly list_size bytes. On failure returns false
    // with reason() set; nothing was created and an existing file is untouched.
    bool open(const std::string& path, std::uint64_t list_size);

    bool write(const char* data, std::size_t size) override;

    // Closes the file and puts the new list in place. On failure returns false with reason()
    // set, and the old file is still there as it was (see the table).
    bool commit();

    // Closes the file and leaves the name as a failure does (see the table).
    void abandon();

    // The system's reason for the last failure, as text.
    const std::string& reason() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
