// The epoch file on disk: the one place that knows the platform's files, paths and signals.
// One implementation per platform (output_posix.cpp and output_windows.cpp, each with its units).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/epoch_lines.hpp"

// The line break of the platform's text files: "\r\n" on Windows, "\n" elsewhere.
extern const std::string_view LINE_BREAK;

// Leaves the file being written as a catchable signal would, at once, for a run that must end
// without unwinding (no memory left even to report that). POSIX; on Windows the run's own end
// does it.
void abandon_output_now();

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
// by then. A replaced name then holds the old file or the new file, which may still lack some or
// all of its content where the file system writes data after the rename; a new name may be
// missing or short; a file written in place may hold any mixture of old content and new lines.
//
// New file, replace: the lines go to a temporary file in the target's directory that no other
// user can open, put in place by commit() with one rename. It gets what the old file had
// (owner, group, permission bits with set-ID bits, ACL and other attributes, file flags, as far
// as the platform keeps them) only once its content is complete; a new name gets what a plain
// new file gets there (umask, default ACL). (*) Where the file system has unnamed temporary
// files (Linux's O_TMPFILE), and the kernel lets the run give one a name by its descriptor, the
// file has no name while it is written: a new name gets it at once, and a replacement is linked
// in as ".<name>.epochlist-XXXXXX", complete and with its final mode, just before the rename,
// the one instant SIGKILL may leave it (besides an empty file of mode 0 that asks the kernel
// beforehand whether names may be made and removed there). Elsewhere it has that name, 0600
// and the runner's, from the start, and SIGKILL may leave it behind. On Windows it has that
// name, is shared with no one, and is marked for deletion, the mark taken back only during each
// rename attempt, the one moment TerminateProcess may leave it; encryption and compression, which
// only an empty file takes, it gets at creation.
//
// In place: where replacing is not allowed (the new file could not have the old one's owner,
// attributes or flags, on Windows its compression or encryption; the directory takes no new
// file or lets no name go, on Windows leaving one empty temporary file there; the file is a
// mount point, or known only through a kernel's link to a file out of sight; on Windows, the
// name is a stream, file:stream, another process holds the file sharing writing but not its
// deletion, at open or still past the rename's wait once the list is complete, which then goes
// in place whole, its access list denies deletion only, or a link leads to a file the system
// gives no path with a drive for), never after a fault such as a full disk, which fails the run.
// open() is given the list's exact size and, before the file is touched, locks it against other
// runs writing it in place (POSIX: they wait their turn, but a lock any program has held for 5
// seconds refuses the run as in use; on Windows it is held unshared, or shared for writing only
// with the process that held it so, and locked, and they are refused as in use; another
// process's byte-range lock over the old content or the list refuses the run), checks the old
// content and the list against the size limit, keeps the old content where putting it back
// needs no space (a clone sharing its extents where the POSIX file system has them, else in
// memory up to 16 MiB, else in a file elsewhere that goes with the run; a POSIX file system that
// copies every write without a clone is refused), and reserves the list's space (POSIX); any of
// these failing refuses the run, the file untouched. On a failure or a catchable signal the old
// content is put back (POSIX: with its holes, set-ID bits, capability and modification time
// where the runner may set them); a failure to put it back is added to reason(). After success
// the set-ID bits and capability that writing cleared are put back where the runner may. Only
// SIGKILL or a crash can leave a mixture. (**) A new name in a directory that lets no name go is
// written in place too: created empty, it stays, empty, after a failure. On Windows a new stream
// written in place is removed after a failure.
//
// What the kernel refuses to a plain open of the path for writing (POSIX: also a link, file or
// FIFO another user planted in a sticky directory), open() refuses with the kernel's reason. On
// Windows a file another process holds without sharing writing, or whose read-only flag or
// access list denies writing, is refused by open().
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
