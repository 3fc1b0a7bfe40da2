// The units of the Windows epoch file, which app/output_windows.cpp puts together into
// OutputFile. Internal to the Windows build. Each step that can fail returns false (or an
// invalid handle) with the system's Win32 error of that step in GetLastError().
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace win_out {

// ---- Names and paths (paths.cpp) -------------------------------------------------

// From this length on, paths go to the system as \\?\ paths, which have no 260-unit limit.
constexpr std::size_t LONG_PATH = MAX_PATH - 12;

// The system's message for a Win32 error code, as UTF-8 without the closing period.
std::string error_text(DWORD code);

// The absolute form of path as the system makes it (drive-relative names such as C:file.txt
// included, the names it takes for devices as \\.\ paths), or path itself where it makes none.
std::wstring full_path_of(const std::wstring& path);
// The \\?\ form of an absolute path, which the system takes at any length as it is.
std::wstring long_form(const std::wstring& full);
// The path of the file that handle has open, with every link followed (\\?\C:\..., or
// \\?\UNC\...), or nothing where the system has no name with a drive for it.
std::wstring final_path_of(HANDLE handle);

// Whether path is in the system's device namespace (\\.\COM1, \\.\pipe\name) rather than a
// file's path written with \\.\ (\\.\C:\dir\file, \\.\UNC\..., \\.\Volume{...}\...).
bool in_device_namespace(const std::wstring& path);
// The unnamed stream written out ("file.txt::$DATA") is the file itself: drops the suffix.
void drop_data_stream(std::wstring& path);
// Whether the last part of path names a stream of a file (file.txt:stream).
bool names_a_stream(const std::wstring& path);
// Whether the folder lists the last name of path although nothing can be opened there: a
// dangling link.
bool listed_but_missing(const std::wstring& path);

// The temporary names beside target: ".<name>.epochlist-" and six hex digits, <name> cut so
// that the whole stays within 255 UTF-16 units and 255 UTF-8 bytes. Where the prefix is long,
// it and target take their \\?\ forms.
class TempNames {
public:
    explicit TempNames(std::wstring& target);
    std::wstring next();

private:
    std::wstring prefix_;
};

// ---- Handles and sharing (handles.cpp) ---------------------------------------------

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool seek(HANDLE file, std::uint64_t to);
bool write_all(HANDLE file, const char* data, std::size_t size);
// Reads exactly size bytes.
bool read_all(HANDLE file, char* data, DWORD size);

// Marks the file that handle has open for deletion when its last handle closes (yes = true),
// or takes the mark back.
bool set_delete(HANDLE handle, bool yes);
// Renames the file that handle has open to the absolute path to, replacing what is there when
// replace is set.
bool rename_to(HANDLE handle, const std::wstring& to, bool replace);

// Renames wait while another process has the target open for a moment (another run replacing
// it too, a virus scanner, an indexer): Windows then refuses them. The refusal counts after
// about a second.
constexpr DWORD PATIENCE_MS = 1000;
bool is_momentary(DWORD err);
// Whether another process has the file at path open without sharing its deletion, so that no
// rename can replace it.
bool is_held(const std::wstring& path);
// Whether path leads to the file that handle has open; with follow unset, whether the name
// itself is that file rather than a link to it.
bool names_the_file(const std::wstring& path, HANDLE handle, bool follow = true);

// Takes the lock of a run writing the file at handle in place, far past any content, so that a
// second run is refused it; false where another run has it.
bool lock_in_place(HANDLE handle);
// Whether no other process has a byte-range lock on the first size bytes of the file (which
// would refuse writing them, and putting them back): false with ERROR_LOCK_VIOLATION where one
// has. Leaves no lock.
bool range_is_free(HANDLE handle, std::uint64_t size);

// Whether a and b are one file: yes or no where the system can tell, else unknown. A value the
// system cannot give (volume serial 0, file index 0, a file ID of zeros) tells nothing; two files
// of different sizes are two files.
enum class Same { yes, no, unknown };
Same same_file(HANDLE a, HANDLE b);
// Whether the file that handle has open may be the one standard output is redirected to: yes
// unless the system tells them apart.
bool may_be_standard_output(HANDLE handle);

// ---- The in-place backup (backup.cpp) ------------------------------------------------

// A copy of the old content of a file written in place, put back after a failure or a console
// event: in memory up to 16 MiB, else in a file of the system's temporary folder that goes
// with the run. Writing it back never needs more room on the disk: it goes over the file's own
// clusters, and the file is then cut to its old size.
class Backup {
public:
    Backup() = default;
    ~Backup();
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    // Copies what file holds; false where no copy can be kept.
    bool take(HANDLE file);
    // Writes the copy back over file from its start and cuts file there.
    bool restore(HANDLE file) const;

private:
    bool spill(HANDLE file);
    bool copy(HANDLE from, HANDLE to) const;

    std::string memory_;
    HANDLE spill_ = INVALID_HANDLE_VALUE;
    std::uint64_t size_ = 0;
};

// ---- The identity kept (identity.cpp) ------------------------------------------------

// What the replaced file was, for the new one to take over.
struct Identity {
    DWORD attributes = 0; // hidden, system, archive, not indexed, encrypted, compressed
    LARGE_INTEGER created{};
    PSECURITY_DESCRIPTOR security = nullptr; // its access list, when it could be read
    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    // Takes other's, which is left empty.
    Identity& operator=(Identity&& other) noexcept;
    ~Identity();

    // The attributes that CreateFileW must give the new file, empty as it is: its encryption.
    DWORD created_attributes() const;
};

void read_identity(HANDLE file, Identity& id);
// Whether the temporary file, still empty, can carry what the replaced file has that only an
// empty file can take: compression (set here), and encryption where the folder refused it.
bool carries(HANDLE temp, const Identity& id);
// Gives the new file, its content complete, the replaced file's attributes, creation time and
// access list; false where any of them could not be set.
bool take_identity(HANDLE file, const Identity& id);

// ---- The console guard (guard.cpp) ---------------------------------------------------

// What the console control handler (Ctrl-C, Ctrl-Break, a closed window) puts right before the
// process ends.
class Guarded {
public:
    // Leaves what a failure or a console event leaves. Called with the lock held.
    virtual void undo() = 0;

protected:
    ~Guarded() = default;
};

// Takes the console's events, once: each undoes what is guarded and ends the process with
// Windows' own status for Ctrl-C.
void take_console_events();
// Hands g to the handler; unguard takes it back (called with the lock held).
void guard(Guarded& g);
void unguard(Guarded& g);

// write(), commit(), abandon() and the handler, which runs on a thread of its own, hold this
// lock: the handler acts only between two writes, and after it nothing writes or renames.
class Locked {
public:
    Locked();
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// ---- The choice of state (choice.cpp) ------------------------------------------------

// What the name leads to, and so how it is written (the states of output_file.hpp).
struct Choice {
    enum Kind { Fail, NewFile, Replace, InPlace, AsItIs, StandardOutput } kind = Fail;
    DWORD err = ERROR_SUCCESS;     // fail: why
    HANDLE handle = INVALID_HANDLE_VALUE; // as it is: the device, pipe or console, open
    std::wstring target;           // new file, replace, in place: the file, every link followed
    bool exists = false;           // in place: whether it is there (a stream may not be)
    bool held = false;             // in place: another process holds it, sharing writing
    Identity id;                   // replace: what the old file was
};

// Opens path (UTF-8) once as a plain open would, and says what it is.
void choose(const std::string& path_text, Choice& c);

} // namespace win_out
