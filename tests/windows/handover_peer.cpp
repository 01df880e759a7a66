// Both sides of a hand-over between two real processes, for the instance tests.
//   serve NAME    take the instance lock NAME-sim, open the hidden window NAME-sic/NAME-siw,
//                 print "ready", print each record received as "record=<text>" and end after
//                 the first one
//   later NAME... the later start: finds the lock taken and the window, sends its working
//                 folder and arguments as the record, prints "answer=<N>" and ends with 0;
//                 ends with 4 when it finds no lock ("first") and 6 when it finds the lock
//                 but no window ("no-window")
//   vanish NAME   like serve, but the process ends while it handles the first record
//   answer0 NAME  take the lock and open a window of those names that answers every message
//                 with the system's default (0 for a record)
#include <windows.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <variant>

#include "platform/folders.hpp"
#include "platform/self.hpp"
#include "platform/win32/handover.hpp"
#include "platform/win32/wide.hpp"

using namespace morvex::platform;

namespace {

void say(const std::string& line) {
    std::cout << line << std::endl;
}

int serve(const std::wstring& name) {
    auto lock = win32::NamedMutex::create(name + L"-sim");
    if (auto* err = std::get_if<std::string>(&lock)) {
        say("lock error " + *err);
        return 3;
    }
    if (std::get<win32::NamedMutex>(lock).already_existed()) {
        say("lock taken");
        return 3;
    }
    std::promise<void> first;
    bool done = false;
    auto window = win32::HandoverWindow::create(
        name + L"-sic", name + L"-siw", [&](std::uintptr_t, std::span<const std::uint8_t> data) {
            std::string text(data.begin(), data.end());
            if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
            say("record=" + text);
            if (!done) {
                done = true;
                first.set_value();
            }
            return true;
        });
    if (auto* err = std::get_if<std::string>(&window)) {
        say("window error " + *err);
        return 3;
    }
    say("ready");
    first.get_future().wait();
    return 0;
}

int vanish(const std::wstring& name) {
    auto lock = win32::NamedMutex::create(name + L"-sim");
    if (std::holds_alternative<std::string>(lock)) return 3;
    auto window = win32::HandoverWindow::create(name + L"-sic", name + L"-siw",
                                                [](std::uintptr_t, std::span<const std::uint8_t>) {
                                                    std::cout.flush();
                                                    ExitProcess(9);
                                                    return false;
                                                });
    if (std::holds_alternative<std::string>(window)) return 3;
    say("ready");
    Sleep(INFINITE);
    return 0;
}

int answer0(const std::wstring& name) {
    auto lock = win32::NamedMutex::create(name + L"-sim");
    if (std::holds_alternative<std::string>(lock)) return 3;
    const std::wstring cls = name + L"-sic";
    const std::wstring title = name + L"-siw";
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls.c_str();
    if (!RegisterClassExW(&wc)) return 3;
    if (!CreateWindowExW(0, cls.c_str(), title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                         wc.hInstance, nullptr))
        return 3;
    say("ready");
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

int later(const std::wstring& name) {
    auto lock = win32::NamedMutex::create(name + L"-sim");
    if (auto* err = std::get_if<std::string>(&lock)) {
        say("lock error " + *err);
        return 3;
    }
    if (!std::get<win32::NamedMutex>(lock).already_existed()) {
        say("first");
        return 4;
    }
    std::string text = current_dir_text().value_or("");
    for (const auto& arg : current_args()) text += "|" + arg;
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    auto sent =
        win32::send_copydata(name + L"-sic", name + L"-siw", win32::HANDOVER_COPYDATA_TAG, data);
    if (!sent.delivered) {
        say("no-window");
        return 6;
    }
    say("answer=" + std::to_string(sent.answer));
    return 0;
}

}  // namespace

int main() {
    auto args = current_args();
    if (args.size() < 3) return 2;
    std::wstring name = win32::widen(args[2]);
    if (args[1] == "serve") return serve(name);
    if (args[1] == "later") return later(name);
    if (args[1] == "vanish") return vanish(name);
    if (args[1] == "answer0") return answer0(name);
    return 2;
}
