// The Windows form of one instance per logon session: a named mutex as the instance lock and a
// hidden top-level window that receives a later start's record as WM_COPYDATA.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

namespace morvex::platform::win32 {

inline constexpr std::uintptr_t HANDOVER_COPYDATA_TAG = 1542;

// A named mutex without namespace prefix, so it is local to the logon session.
class NamedMutex {
  public:
    // Opens the mutex, creating and owning it when it does not exist yet.
    static std::variant<NamedMutex, std::string> create(const std::wstring& name);
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    // True when another process had made it first (it is then not owned by this one).
    bool already_existed() const { return existed_; }
    // Releases ownership (when owned) and closes the handle.
    void release();

  private:
    NamedMutex(void* handle, bool existed) : handle_(handle), existed_(existed) {}
    void* handle_ = nullptr;
    bool existed_ = false;
};

// The answer of the running instance to one WM_COPYDATA, or an error text when there is no such
// window or the message could not be delivered in time.
struct SendResult {
    bool delivered = false;
    std::intptr_t answer = 0;
    bool no_window = false;        // no window of that class and title exists
    std::uint32_t error_code = 0;  // the system's error when the message was not delivered
    std::string error;
};

// Finds the top-level window of this class and title on the caller's desktop and sends it one
// WM_COPYDATA record, with `word` as the message's word parameter. Waits until the window's
// handler has returned: without limit when `limit` is empty, as long as the receiving thread
// answers messages.
SendResult send_copydata(const std::wstring& window_class, const std::wstring& title,
                         std::uintptr_t tag, std::span<const std::uint8_t> data,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt,
                         std::uintptr_t word = 0);

// A later start's hold on the record it sends to the hand-over window `title`: a semaphore
// with a single count, named after the title and the word that the record carries as its
// word parameter. Whoever takes the count decides whether the start is taken: the running
// instance before it acts on the record, a later start that gives up before it withdraws. A
// window message that the running instance handles after the sender gave up waiting (a
// suspended or busy instance) is then never acted on.
class HandoverClaim {
  public:
    static std::variant<HandoverClaim, std::string> create(const std::wstring& title);
    HandoverClaim(HandoverClaim&& other) noexcept;
    HandoverClaim& operator=(HandoverClaim&& other) noexcept;
    HandoverClaim(const HandoverClaim&) = delete;
    HandoverClaim& operator=(const HandoverClaim&) = delete;
    ~HandoverClaim();

    std::uintptr_t word() const { return word_; }
    // True when withdrawn (now or before); false when the running instance took the start
    // first.
    bool withdraw();

  private:
    HandoverClaim(void* handle, std::uintptr_t word) : handle_(handle), word_(word) {}
    void* handle_ = nullptr;
    std::uintptr_t word_ = 0;
    bool withdrawn_ = false;
};

// The running instance's side: takes the claim of a record that came to the window `title`
// with `word`. False when its later start has withdrawn it, or has ended.
bool take_handover_claim(const std::wstring& title, std::uintptr_t word);

// The running instance's hidden window. It lives on a thread of its own that pumps its
// messages, so a record is handled even while the application's main thread is busy with
// other work; `handler` is called on that thread with the message's word parameter and the
// record's data, and the sender waits until it has returned. Its result is the answer: true
// for 1 (handled), false for 0.
class HandoverWindow {
  public:
    using Handler = std::function<bool(std::uintptr_t word, std::span<const std::uint8_t>)>;

    // Registers the class and creates the window (invisible, never activated, no taskbar
    // button). An error text when either fails.
    static std::variant<std::unique_ptr<HandoverWindow>, std::string> create(
        const std::wstring& window_class, const std::wstring& title, Handler handler);
    HandoverWindow(const HandoverWindow&) = delete;
    HandoverWindow& operator=(const HandoverWindow&) = delete;
    // Destroys the window and ends its thread.
    ~HandoverWindow();

    void* native_handle() const { return hwnd_; }

    struct Shared;

  private:
    HandoverWindow() = default;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    void* hwnd_ = nullptr;
};

}  // namespace morvex::platform::win32
