// The epoch file on disk: the one place that knows the platform's files, paths and signals.
// One implementation per platform (output_posix.cpp and output_windows.cpp, each with its units).
#pragma once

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
// signal or console event the run can catch, and SIGKILL (Windows: TerminateProcess) or a crash
// of the machine leave at the name:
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
// New file, replace: the lines go to a temporary file in the target's directory that no other
// user can open, put in place by commit() with one rename. It gets what the old file had
// (owner, group, permission bits with set-ID bits, ACL and other attributes, file flags, as far
// as the platform keeps them) only once its content is complete; a new name gets what a plain
// new file gets there (umask, default ACL). (*) Where the file system has unnamed temporary
// files (Linux's O_TMPFILE) the file has no name while it is written: a new name gets it at
// once, and a replacement is linked in as ".<name>.epochlist-XXXXXX", complete and with its
// final mode, just before the rename, the one instant SIGKILL may leave it. Elsewhere it has
// that name, 0600 and the runner's, from the start, and SIGKILL may leave it behind. On Windows
// it has that name and is marked for deletion, the mark taken back only during each rename
// attempt, the one moment TerminateProcess may leave it.
//
// In place: where replacing is not allowed (the new file could not have the old one's owner,
// attributes or flags, on Windows its compression or encryption; the directory takes no new
// file or lets no name go, on Windows leaving one empty temporary file there; the file is a
// mount point, or known only through a kernel's link to a file out of sight; on Windows, the
// name is a stream, file:stream, another process holds the file sharing writing but not its
// deletion, its access list denies deletion only, or a link leads to a file the system gives no
// path with a drive for), never after a fault such as a full disk, which fails the run.
// The file is locked against other runs writing it in place (they wait; on Windows it is held
// unshared, or shared for writing only with the process that held it so, and locked, and they
// are refused as in use), its old content is kept (in memory up to 16 MiB,
// else in a file elsewhere that goes with the run) and put back on any failure or catchable
// signal; where no copy can be kept, or the old content is over the size limit, open() refuses
// before the file is touched. Only SIGKILL or a crash can leave a mixture. (**) A new name in a
// directory that lets no name go is written in place too: created empty, it stays, empty, after
// a failure. On Windows a new stream written in place is removed after a failure.
//
// A path another user could have redirected is refused as the kernel's own open refuses it
// (POSIX: links and files in sticky directories). On Windows a file another process holds
// without sharing writing, or whose read-only flag or access list denies writing, is refused by
// open().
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
