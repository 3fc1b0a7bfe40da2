// The process runner on Windows: CreateProcessW, each run in a job object of its own that holds
// its limits and ends it with the test (see runner.hpp, which includes this header and declares
// what it defines). A run as another user would need that user's credentials, and Windows has
// no SIGHUP and no file size limit: a run that asks for one of those cannot be made. Wine keeps a job's limits but enforces none of them but the end
// with the test (Wine 8: a run commits 2.5 GiB under a 256 MiB bound, and spins on past its
// processor time); there the deadline is the bound, and a run that asks for a memory bound cannot
// be made.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <cwchar>
#include <thread>

namespace testrun {

using Pid = DWORD;

// Whether this runs under Wine, whose host shows through in some tests (wine_host).
inline bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

inline std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// Quotes one argument so that the C runtime's command-line parser gives it back unchanged.
inline std::wstring quote_arg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    for (auto it = a.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != a.end() && *it == L'\\') ++it, ++backslashes;
        if (it == a.end()) {
            q.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') q.append(backslashes * 2 + 1, L'\\');
        else q.append(backslashes, L'\\');
        q += *it;
    }
    return q + L"\"";
}

// The binary's command line with args (UTF-8).
inline std::wstring command_line(const std::vector<std::string>& args) {
    std::wstring cmd = quote_arg(widen(EPOCHLIST_EXE));
    for (const auto& a : args) cmd += L" " + quote_arg(widen(a));
    return cmd;
}

inline std::string find_program(const std::string& name) {
    wchar_t found[MAX_PATH];
    const DWORD n = SearchPathW(nullptr, widen(name).c_str(), L".exe", MAX_PATH, found, nullptr);
    return n > 0 && n < MAX_PATH ? u8string(std::filesystem::path(std::wstring(found, n))) : std::string();
}

inline std::optional<std::string> cannot_run(const Options& opt) {
    if (opt.as_nobody) return "runs as another user only on POSIX systems";
    if (opt.ignore_hup) return "SIGHUP is POSIX's";
    for (const auto& [what, bytes] : opt.limits) {
        (void)bytes;
        if (what == Limit::file_size) return "file size limits are POSIX's";
        if (under_wine()) return "Wine does not enforce a job's memory limit";
    }
    return std::nullopt;
}

namespace detail {

inline std::filesystem::path make_private_dir(const std::filesystem::path& base) {
    std::random_device rd;
    std::filesystem::path path;
    do path = base / ("epochlist-test-" + std::to_string(rd()) + std::to_string(rd()));
    while (!std::filesystem::create_directory(path));
    return path;
}

// Removes the folder at path (a \\?\ path, which reaches names past 260 characters too) and all
// it holds, read-only files included, links themselves rather than what they name; whether it is
// gone.
inline bool remove_folder(const std::wstring& path) {
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) DeleteFileW(child.c_str());
            else if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) RemoveDirectoryW(child.c_str());
            else remove_folder(child);
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    return RemoveDirectoryW(path.c_str()) != 0;
}

// Nothing is left in the system's temporary folder (under Wine, the prefix's): what the system
// cannot remove (a host's dangling link under Wine, which Windows does not list), the test that
// made it removes.
inline std::string remove_tree(const std::filesystem::path& dir) {
    if (remove_folder(L"\\\\?\\" + dir.native())) return {};
    return "error " + std::to_string(GetLastError());
}

inline std::vector<std::string> list_names(const std::filesystem::path& dir) {
    // The C runtime's directory calls stop at 260 characters; FindFirstFileW takes the \\?\ form.
    std::vector<std::string> names;
    std::wstring pattern = std::filesystem::absolute(dir).make_preferred().native();
    if (pattern.rfind(L"\\\\", 0) != 0) pattern = L"\\\\?\\" + pattern;
    pattern += L"\\*";
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    for (bool more = h != INVALID_HANDLE_VALUE; more; more = FindNextFileW(h, &found) != 0) {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(u8string(std::filesystem::path(name)));
    }
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
    return names;
}

// An exit code is what a shell reports; a run ended at once is given 137.
inline int status_of(int raw) { return raw; }

// The test's environment with NAME=value additions, as CreateProcessW takes it.
inline std::wstring environment_with(const std::vector<std::string>& additions) {
    std::vector<std::wstring> vars;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(block);
    for (const auto& a : additions) {
        const std::wstring var = widen(a);
        const std::wstring name = var.substr(0, var.find(L'=') + 1);
        std::erase_if(vars, [&](const std::wstring& v) { return _wcsnicmp(v.c_str(), name.c_str(), name.size()) == 0; });
        vars.push_back(var);
    }
    std::wstring text;
    for (const auto& v : vars) text += v + L'\0';
    return text + L'\0';
}

// The file a started program's standard output goes to, opened as > or >> would, inheritable.
inline HANDLE open_output(const std::string& path, bool append) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(u8path(path).c_str(), append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A job that ends what runs in it once its last handle closes (with the test, however that
// ends), and bounds each process in it in processor time and committed memory as opt says.
inline HANDLE bounding_job(const Options& opt) {
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_TIME;
    limits.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = run_cpu_time(opt).count() * 10'000'000LL;
    if (const auto memory = run_memory(opt)) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(*memory);
    }
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

} // namespace detail

class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Closing the job ends the run if it still goes.
    ~Process() {
        if (handle_ != nullptr) CloseHandle(handle_);
        if (job_ != nullptr) CloseHandle(job_);
    }

    // Starts the exact wide command line cmd (the program's name first) from directory cwd (the
    // test's own when empty), its standard output to output and its standard error to error
    // (inheritable handles), with opt's environment additions and bounds; flags are
    // CreateProcessW's (DETACHED_PROCESS: no console at all). Whether it started; why says why
    // not. Windows only: the tests of names and consoles need the exact command line.
    bool start_exact(std::wstring cmd, HANDLE output, HANDLE error, const std::wstring& cwd, DWORD flags,
                     const Options& opt, std::string& why) {
        job_ = detail::bounding_job(opt);
        if (job_ == nullptr) {
            why = "cannot make its job: error " + std::to_string(GetLastError());
            return false;
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = output;
        si.hStdError = error;
        std::wstring environment;
        if (!opt.env.empty()) {
            environment = detail::environment_with(opt.env);
            flags |= CREATE_UNICODE_ENVIRONMENT;
        }
        // In its job before its first instruction.
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags | CREATE_SUSPENDED,
                            opt.env.empty() ? nullptr : environment.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
            why = "error " + std::to_string(GetLastError());
            return false;
        }
        if (!AssignProcessToJobObject(job_, pi.hProcess)) {
            why = "cannot put it into its job: error " + std::to_string(GetLastError());
            TerminateProcess(pi.hProcess, 137);
        } else {
            handle_ = pi.hProcess;
            ResumeThread(pi.hThread);
        }
        CloseHandle(pi.hThread);
        if (handle_ == nullptr) CloseHandle(pi.hProcess);
        return started();
    }

    bool start(const std::vector<std::string>& args, const Options& opt, const std::string& out, const std::string& err,
               std::string& why) {
        const HANDLE out_handle = detail::open_output(out, opt.append);
        const HANDLE err_handle = detail::open_output(err, false);
        if (out_handle == INVALID_HANDLE_VALUE || err_handle == INVALID_HANDLE_VALUE)
            why = "cannot open its output: error " + std::to_string(GetLastError());
        else
            start_exact(command_line(args), out_handle, err_handle, opt.cwd.empty() ? L"" : u8path(opt.cwd).native(), 0,
                        opt, why);
        if (out_handle != INVALID_HANDLE_VALUE) CloseHandle(out_handle);
        if (err_handle != INVALID_HANDLE_VALUE) CloseHandle(err_handle);
        return started();
    }

    bool started() const { return handle_ != nullptr; }

    std::optional<int> ended() { return wait_for(0); }

    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (deadline == std::chrono::steady_clock::time_point::max()) return wait_for(INFINITE);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return wait_for(static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1)));
    }

    // Every thread suspended; each thread's context read, which waits until it is.
    bool stop(std::optional<int>& ended_status) {
        if (!call("NtSuspendProcess")) return false;
        const HANDLE threads = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (bool more = threads != INVALID_HANDLE_VALUE && Thread32First(threads, &entry); more;
             more = Thread32Next(threads, &entry)) {
            if (entry.th32OwnerProcessID != pid()) continue;
            const HANDLE thread = OpenThread(THREAD_GET_CONTEXT, FALSE, entry.th32ThreadID);
            if (thread == nullptr) continue;
            CONTEXT context{};
            context.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(thread, &context);
            CloseHandle(thread);
        }
        if (threads != INVALID_HANDLE_VALUE) CloseHandle(threads);
        ended_status = ended();
        return !ended_status;
    }

    void resume() { call("NtResumeProcess"); }
    void end_at_once() { TerminateProcess(handle_, 137); }
    DWORD pid() const { return GetProcessId(handle_); }

private:
    std::optional<int> wait_for(DWORD ms) {
        if (WaitForSingleObject(handle_, ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(handle_, &code);
        return static_cast<int>(code);
    }

    // Calls the system's suspend or resume of a whole process; whether it did.
    bool call(const char* name) {
        using Call = LONG(NTAPI*)(HANDLE);
        const auto f = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
        return f != nullptr && f(handle_) >= 0;
    }

    HANDLE handle_ = nullptr;
    HANDLE job_ = nullptr;
};

// Reads a pipe to its end, byte for byte.
inline std::string read_pipe(HANDLE read_end) {
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    return text;
}

// Runs the exact wide command line cmd (the program's name first) from cwd as opt says, to the
// end, capturing its standard output and standard error apart; its standard output goes instead
// to output (an inheritable handle) when given, else to the file opt names. Windows only, as
// start_exact.
inline Result run_command(const std::wstring& cmd, const std::wstring& cwd = L"", DWORD flags = 0,
                          HANDLE output = nullptr, const Options& opt = {}) {
    Result r{-1, {}, {}};
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &sa, 0) || !CreatePipe(&err_read, &err_write, &sa, 0)) {
        ADD_FAILURE() << "cannot make pipes: error " << GetLastError();
        return r;
    }
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE opened = INVALID_HANDLE_VALUE;
    if (output == nullptr && !opt.stdout_path.empty()) opened = detail::open_output(opt.stdout_path, opt.append);
    Process p;
    std::string why;
    p.start_exact(cmd, output != nullptr ? output : !opt.stdout_path.empty() ? opened : out_write, err_write, cwd, flags,
                  opt, why);
    if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (p.started()) {
        // Both pipes are drained at once, so that a full one never stops the run.
        std::thread err_reader([&] { r.err = read_pipe(err_read); });
        std::thread out_reader([&] { r.out = read_pipe(out_read); });
        r.status = detail::wait_within(p, opt.deadline);
        out_reader.join();
        err_reader.join();
    } else {
        ADD_FAILURE() << "cannot start " << testrun::u8string(std::filesystem::path(cmd)) << ": " << why;
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    return r;
}

// Runs the binary with the exact wide text args after its name, as run_command does. Windows
// only, as start_exact.
inline Result run_exact(const std::wstring& args, const std::wstring& cwd = L"", DWORD flags = 0, HANDLE output = nullptr) {
    return run_command(quote_arg(widen(EPOCHLIST_EXE)) + L" " + args, cwd, flags, output);
}

inline Result run(const std::vector<std::string>& args, const Options& opt) {
    if (const auto why = cannot_run(opt)) {
        ADD_FAILURE() << "cannot run here (skip the case first): " << *why;
        return Result{-1, {}, {}};
    }
    return run_command(command_line(args), opt.cwd.empty() ? L"" : u8path(opt.cwd).native(), 0, nullptr, opt);
}

} // namespace testrun
