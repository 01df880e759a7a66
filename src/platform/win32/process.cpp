/*
 * Starts service child processes with stdin read from NUL and stdout and stderr on pipes, inside
 * one job object that ends them when this process ends. spawn makes the pipes and a handle-list
 * attribute, then creates the process suspended. It puts the process in the job from service_job
 * and resumes it. Finally it closes its own copies of the child's ends and turns the read ends
 * into C run-time descriptors held by PipeReader. ChildProcess keeps the process and thread
 * handles in Impl, which try_wait, wait_for and terminate use; ScopedHandle closes whatever is
 * still held on each early return.
 */
#include "platform/process.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/win32/spawn_parts.hpp"
#include "platform/win32/wide.hpp"

namespace morvex::platform {
namespace {

// Closes a handle at the end of a scope unless released.
class ScopedHandle {
  public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE h) : h_(h) {}
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ~ScopedHandle() { reset(); }
    HANDLE get() const { return h_; }
    // Lets CreatePipe write a handle straight into the holder.
    HANDLE* out() { return &h_; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset() {
        // INVALID_HANDLE_VALUE is skipped as well as null, since CreateFileW reports failure with
        // it.
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// The shell's read end becomes a C run-time descriptor, which owns the handle from then on.
std::optional<PipeReader> adopt_read_end(HANDLE h) {
    // If this fails, the handle is still ours and is closed here; on success, closing the
    // descriptor closes the handle.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return std::nullopt;
    }
    return PipeReader(fd);
}

// The job that every service process is put in. It closes when this process ends, however it
// ends, and the system then ends every process in it. Never closed by us.
HANDLE service_job(DWORD& error) {
    // The statics are set up once, by the first caller. A failed creation leaves job null, and
    // every later spawn then fails with the same stored error.
    static DWORD create_error = 0;
    static HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (!h) {
            create_error = GetLastError();
            return static_cast<HANDLE>(nullptr);
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // KILL_ON_JOB_CLOSE ends every process in the job when its last handle closes, which
        // happens when this process exits.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            create_error = GetLastError();
            CloseHandle(h);
            return static_cast<HANDLE>(nullptr);
        }
        return h;
    }();
    error = create_error;
    return job;
}

}  // namespace

// --- PipeReader ------------------------------------------------------------------------------

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) _close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() {
    if (fd_ >= 0) _close(fd_);
}

long PipeReader::read(char* buffer, std::size_t size) {
    // This is invalid when fd_ is -1 or the descriptor is not open, and the read then fails with
    // EBADF.
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // ReadFile takes a DWORD count; the clamp keeps the byte count within a positive 32-bit long,
    // so a request of 4 GiB reads at most 0x7fffffff bytes.
    DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(h, buffer, want, &got, nullptr)) {
        // The writing side closed: the child ended or closed its end. That is the stream's end.
        if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
        errno = EIO;
        return -1;
    }
    return static_cast<long>(got);
}

// --- ChildProcess ----------------------------------------------------------------------------

struct ChildProcess::Impl {
    // The process and thread handles come from CreateProcessW and are closed by the destructor;
    // out and err are empty once taken.
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    DWORD pid = 0;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;

    ~Impl() {
        if (thread) CloseHandle(thread);
        if (process) CloseHandle(process);
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::variant<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
    // Only the child's three ends are inheritable, and the handle list below keeps even those
    // from children that other threads start at the same moment.
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;

    ScopedHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));
    // CreateFileW fails with INVALID_HANDLE_VALUE, not null.
    if (null_in.get() == INVALID_HANDLE_VALUE) return last_os_error_text();

    ScopedHandle out_r, out_w, err_r, err_w;
    if (!CreatePipe(out_r.out(), out_w.out(), &inherit, 0)) return last_os_error_text();
    if (!CreatePipe(err_r.out(), err_w.out(), &inherit, 0)) return last_os_error_text();
    // The read ends stay with this process, so their inherit flag is cleared; NUL and the two
    // write ends stay inheritable for the handle list.
    SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);

    HANDLE handles[3] = {null_in.get(), out_w.get(), err_w.get()};
    SIZE_T attr_size = 0;
    // This first call only reports the needed size. The uint64_t storage rounds that size up, plus
    // one element, and keeps the list 8-byte aligned; for example, 48 bytes gives 7 elements.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<std::uint64_t> attr_storage(attr_size / sizeof(std::uint64_t) + 1);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return last_os_error_text();
    // Deletes the attribute list on every return after it was initialised, both on failure and on
    // success.
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~AttrGuard() { DeleteProcThreadAttributeList(list); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   sizeof handles, nullptr, nullptr))
        return last_os_error_text();

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.get();
    si.StartupInfo.hStdOutput = out_w.get();
    si.StartupInfo.hStdError = err_w.get();
    si.lpAttributeList = attrs;

    std::wstring program = options.program.wstring();
    std::vector<std::wstring> args;
    for (const auto& a : options.args) args.push_back(win32::widen(a));
    std::wstring command_line = win32::build_command_line(program, args);
    std::wstring env_block =
        win32::build_environment_block(win32::current_environment(), options.env);
    std::wstring cwd = options.working_dir.wstring();

    DWORD job_error = 0;
    HANDLE job = service_job(job_error);
    if (!job) return os_error_text(static_cast<int>(job_error));

    // Suspended until it is in the job, so that nothing it starts can escape it.
    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                  CREATE_SUSPENDED;
    // bInheritHandles must be TRUE for the listed handles to pass; an empty cwd lets the child
    // start in this process's directory.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        env_block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo,
                        &pi))
        return last_os_error_text();

    auto impl = std::make_unique<Impl>();
    impl->process = pi.hProcess;
    impl->thread = pi.hThread;
    impl->pid = pi.dwProcessId;
    // On failure, the child is ended while still suspended, and the Impl going out of scope closes
    // its handles.
    if (!AssignProcessToJobObject(job, pi.hProcess) || ResumeThread(pi.hThread) == (DWORD)-1) {
        const DWORD error = GetLastError();
        TerminateProcess(pi.hProcess, 1);
        return os_error_text(static_cast<int>(error));
    }
    // The child holds its own copies now; ours must go, or the pipes never reach their end.
    null_in.reset();
    out_w.reset();
    err_w.reset();
    // release keeps ScopedHandle from closing what adopt_read_end now owns; a failed adoption
    // leaves that reader empty rather than failing the spawn.
    impl->out = adopt_read_end(out_r.release());
    impl->err = adopt_read_end(err_r.release());
    return ChildProcess(std::move(impl));
}

std::variant<std::monostate, std::uint32_t, std::string> ChildProcess::try_wait() {
    // A zero timeout only polls, and monostate means the child is still running.
    DWORD r = WaitForSingleObject(impl_->process, 0);
    if (r == WAIT_TIMEOUT) return std::monostate{};
    if (r != WAIT_OBJECT_0) return last_os_error_text();
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process, &code)) return last_os_error_text();
    return static_cast<std::uint32_t>(code);
}

std::optional<std::uint32_t> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    // Negative timeouts become a poll. Values at or above INFINITE are clamped to INFINITE - 1, so
    // a long timeout never turns into an endless wait.
    const auto ms = timeout.count() < 0 ? 0 : timeout.count();
    const DWORD wait =
        ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    // A timeout and a failed wait both give nullopt.
    if (WaitForSingleObject(impl_->process, wait) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!GetExitCodeProcess(impl_->process, &code)) return std::nullopt;
    return static_cast<std::uint32_t>(code);
}

std::optional<std::string> ChildProcess::terminate() {
    if (TerminateProcess(impl_->process, 1)) return std::nullopt;
    DWORD error = GetLastError();
    // An ended process refuses termination with access denied: it is already done.
    if (error == ERROR_ACCESS_DENIED && WaitForSingleObject(impl_->process, 0) == WAIT_OBJECT_0)
        return std::nullopt;
    return os_error_text(static_cast<int>(error));
}

int ChildProcess::pid() const {
    return static_cast<int>(impl_->pid);
}

std::optional<PipeReader> ChildProcess::take_stdout() {
    // The exchange leaves nullopt, so only the first call gets the reader.
    return std::exchange(impl_->out, std::nullopt);
}
std::optional<PipeReader> ChildProcess::take_stderr() {
    return std::exchange(impl_->err, std::nullopt);
}

}  // namespace morvex::platform
