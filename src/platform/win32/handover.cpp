/*
 * Windows primitives for one instance per session and the hand-over of a later start's record.
 * NamedMutex is the instance lock, owned only by the process that created it. A later start
 * creates a HandoverClaim, a semaphore with a single count named after the window title and a
 * per-attempt word, then sends its record with send_copydata. The running instance's
 * HandoverWindow receives it on its own message thread; the running instance takes the count with
 * take_handover_claim, and a sender that gives up takes it with withdraw, so only whichever side
 * waits first gets it. The window finds its handler through a heap copy of a shared_ptr that it
 * keeps in its user data from WM_CREATE until WM_DESTROY.
 */
#include "platform/win32/handover.hpp"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <future>
#include <utility>

#include "platform/error.hpp"

namespace morvex::platform::win32 {

// --- NamedMutex ------------------------------------------------------------------------------

std::variant<NamedMutex, std::string> NamedMutex::create(const std::wstring& name) {
    HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
    if (!h) return last_os_error_text();
    // Read straight after the call, while the last error still reports it: for a name that already
    // existed, the handle opens the other process's mutex and the initial ownership request is
    // ignored.
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    return NamedMutex(h, existed);
}

// The source is left with a null handle, so its destructor and release do nothing.
NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), existed_(other.existed_) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        // This object's own mutex is released and closed first, so no handle leaks.
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        existed_ = other.existed_;
    }
    return *this;
}

NamedMutex::~NamedMutex() {
    release();
}

void NamedMutex::release() {
    if (!handle_) return;
    // Only the creator owns it; a release from elsewhere fails harmlessly. The name goes away
    // with the last handle.
    if (!existed_) ReleaseMutex(handle_);
    CloseHandle(handle_);
    handle_ = nullptr;
}

// --- Sending ---------------------------------------------------------------------------------

SendResult send_copydata(const std::wstring& window_class, const std::wstring& title,
                         std::uintptr_t tag, std::span<const std::uint8_t> data,
                         std::optional<std::chrono::milliseconds> limit, std::uintptr_t word) {
    SendResult result;
    HWND target = FindWindowW(window_class.c_str(), title.c_str());
    if (!target) {
        result.no_window = true;
        result.error = "no hand-over window";
        return result;
    }
    COPYDATASTRUCT record{};
    record.dwData = tag;
    record.cbData = static_cast<DWORD>(data.size());
    // The system copies the bytes into the receiving process, which only reads them; the cast
    // merely fits COPYDATASTRUCT's non-const field.
    record.lpData = const_cast<std::uint8_t*>(data.data());
    // With no limit, SendMessageW blocks until the window procedure returns, and its LRESULT is
    // the answer.
    if (!limit) {
        result.delivered = true;
        result.answer = SendMessageW(target, WM_COPYDATA, static_cast<WPARAM>(word),
                                     reinterpret_cast<LPARAM>(&record));
        return result;
    }
    DWORD_PTR answer = 0;
    // SMTO_BLOCK keeps this thread from handling other messages while it waits; SMTO_ABORTIFHUNG
    // gives up at once on a receiver the system deems hung. The limit is passed in milliseconds.
    if (!SendMessageTimeoutW(target, WM_COPYDATA, static_cast<WPARAM>(word),
                             reinterpret_cast<LPARAM>(&record), SMTO_BLOCK | SMTO_ABORTIFHUNG,
                             static_cast<UINT>(limit->count()), &answer)) {
        // The error code is kept apart from the text so that a caller can tell a timeout
        // (ERROR_TIMEOUT) from other failures.
        result.error_code = GetLastError();
        result.error = os_error_text(static_cast<int>(result.error_code));
        return result;
    }
    result.delivered = true;
    result.answer = static_cast<std::intptr_t>(answer);
    return result;
}

// --- The claim on a record ------------------------------------------------------------------

namespace {

std::wstring claim_name(const std::wstring& title, std::uintptr_t word) {
    wchar_t hex[17];
    // Sixteen zero-padded hex digits plus the NUL fill `hex` exactly: word 0x0000123400000001
    // gives title + "-0000123400000001".
    swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(word));
    return title + L"-" + hex;
}

}  // namespace

std::variant<HandoverClaim, std::string> HandoverClaim::create(const std::wstring& title) {
    // Unique among the running processes: the process id, and a count for its own attempts.
    static std::atomic<std::uint32_t> attempts{0};
    // Process id in the high half, attempt count in the low half: process 0x1234's first attempt
    // is 0x0000123400000001. Each attempt thus names its own semaphore.
    const std::uintptr_t word =
        (static_cast<std::uintptr_t>(GetCurrentProcessId()) << 32) | (attempts.fetch_add(1) + 1);
    // Initial and maximum count 1: exactly one zero-timeout wait can succeed, whichever side makes
    // it first.
    HANDLE h = CreateSemaphoreW(nullptr, 1, 1, claim_name(title, word).c_str());
    if (!h) return last_os_error_text();
    // A name already in use means another object shares it; refusing keeps each word to one claim.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return std::string("the hand-over's claim exists already");
    }
    return HandoverClaim(h, word);
}

HandoverClaim::HandoverClaim(HandoverClaim&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      word_(other.word_),
      withdrawn_(other.withdrawn_) {}

HandoverClaim& HandoverClaim::operator=(HandoverClaim&& other) noexcept {
    if (this != &other) {
        if (handle_) CloseHandle(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        word_ = other.word_;
        withdrawn_ = other.withdrawn_;
    }
    return *this;
}

HandoverClaim::~HandoverClaim() {
    if (handle_) CloseHandle(handle_);
}

bool HandoverClaim::withdraw() {
    // A zero-timeout wait takes the count only if the running instance has not taken it yet; a
    // success is remembered, so later calls answer true without waiting again.
    if (!withdrawn_ && handle_) withdrawn_ = WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
    return withdrawn_;
}

bool take_handover_claim(const std::wstring& title, std::uintptr_t word) {
    // Opening fails once no process holds a handle to that name any more.
    HANDLE h = OpenSemaphoreW(SYNCHRONIZE, FALSE, claim_name(title, word).c_str());
    if (!h) return false;  // the later start has ended
    // Taking the count here makes the sender's later withdraw fail, so the record counts as taken.
    const bool taken = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return taken;
}

// --- The hidden window -----------------------------------------------------------------------

struct HandoverWindow::Shared {
    // Shared by the HandoverWindow and by the window procedure, so the handler stays alive while
    // the window can still dispatch messages.
    Handler handler;
};

namespace {

LRESULT CALLBACK handover_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_CREATE: {
            // The creation data is the window's from now until WM_DESTROY.
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* shared =
                static_cast<std::shared_ptr<HandoverWindow::Shared>*>(create->lpCreateParams);
            SetWindowLongPtrW(
                hwnd, GWLP_USERDATA,
                reinterpret_cast<LONG_PTR>(new std::shared_ptr<HandoverWindow::Shared>(*shared)));
            return 0;
        }
        case WM_DESTROY: {
            auto* shared = reinterpret_cast<std::shared_ptr<HandoverWindow::Shared>*>(
                GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            // The user data is cleared before the copy is deleted, so a message dispatched
            // afterwards finds no state.
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            delete shared;
            // Ends the GetMessageW loop on the window's thread, which lets its thread function
            // return and be joined.
            PostQuitMessage(0);
            return 0;
        }
        case WM_COPYDATA: {
            auto* record = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            auto* shared = reinterpret_cast<std::shared_ptr<HandoverWindow::Shared>*>(
                GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            // Records with another tag, or arriving before WM_CREATE or after WM_DESTROY, are
            // answered 1 without reaching the handler.
            if (!record || record->dwData != HANDOVER_COPYDATA_TAG || !shared) return 1;
            std::span<const std::uint8_t> data;
            // No data or a zero length gives an empty span, never a null pointer with a size.
            if (record->lpData && record->cbData > 0)
                data = {static_cast<const std::uint8_t*>(record->lpData), record->cbData};
            if ((*shared)->handler) return (*shared)->handler(wparam, data) ? 1 : 0;
            return 1;
        }
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

}  // namespace

std::variant<std::unique_ptr<HandoverWindow>, std::string> HandoverWindow::create(
    const std::wstring& window_class, const std::wstring& title, Handler handler) {
    // The constructor is private, so make_unique cannot be used here.
    std::unique_ptr<HandoverWindow> window(new HandoverWindow());
    window->shared_ = std::make_shared<Shared>();
    window->shared_->handler = std::move(handler);

    std::promise<std::variant<HWND, std::string>> created;
    auto created_future = created.get_future();
    // The thread receives its own copy, which it drops once the window holds one, so only the
    // HandoverWindow and the window keep Shared alive.
    auto shared = window->shared_;
    window->thread_ = std::thread([window_class, title, shared,
                                   created = std::move(created)]() mutable {
        HINSTANCE module = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = handover_proc;
        wc.hInstance = module;
        wc.lpszClassName = window_class.c_str();
        // A class left registered by an earlier window of this process is fine to reuse.
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            created.set_value(last_os_error_text());
            return;
        }
        HWND hwnd = CreateWindowExW(
            WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
            window_class.c_str(), title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, module, &shared);
        if (!hwnd) {
            created.set_value(last_os_error_text());
            return;
        }
        // The style is replaced after creation with a popup one; the window stays zero in size.
        SetWindowLongPtrW(hwnd, GWL_STYLE, WS_POPUP | WS_VISIBLE);
        shared.reset();
        created.set_value(hwnd);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    });
    // Blocks until the thread reports either the window or an error; on an error the thread has
    // already returned, so the join cannot hang.
    auto outcome = created_future.get();
    if (auto* err = std::get_if<std::string>(&outcome)) {
        window->thread_.join();
        return *err;
    }
    window->hwnd_ = std::get<HWND>(outcome);
    return window;
}

HandoverWindow::~HandoverWindow() {
    // A window is destroyed by its own thread: ask it to close, then wait for its loop to end.
    if (hwnd_) PostMessageW(static_cast<HWND>(hwnd_), WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
}

}  // namespace morvex::platform::win32
