// A small Windows program that the tests start as a child: it reports what it was given and
// behaves as asked. The first argument names the behaviour:
//   args              print the C run time's argc and each argument as CommandLineToArgvW splits
//   cwd               print the current folder
//   env NAME...       print, for each name, every entry whose name matches without regard to
//                     case, or "NAME unset"
//   stdin             read standard input to its end; print its file type and the byte count
//   streams N         print N numbered lines on standard output and on standard error
//   exit CODE         end with this 32-bit exit code
//   sleep             wait until terminated
//   listen PORT       accept TCP connections on 127.0.0.1:PORT until terminated
//   crlf N            print N numbered lines ending in CR LF on standard error
// A single argument "MODE:PARAM" stands for the two arguments MODE PARAM, so the service
// launcher, which passes one argument, can start any of these; "listen:env" listens on the
// port in HTTP_PORT.
#include <windows.h>
#include <winsock2.h>

#include <shellapi.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text, int length = -1) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    if (length < 0 && !out.empty()) out.pop_back();  // the converted NUL
    return out;
}

void say(HANDLE h, const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void out(const std::string& line) {
    say(GetStdHandle(STD_OUTPUT_HANDLE), line);
}

int listen_on(unsigned short port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 16) != 0) {
        say(GetStdHandle(STD_ERROR_HANDLE), "cannot listen");
        return 4;
    }
    out("listening");
    for (;;) {
        SOCKET c = accept(s, nullptr, nullptr);
        if (c != INVALID_SOCKET) closesocket(c);
    }
}

}  // namespace

int main(int argc, char**) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv || count < 2) return 2;
    std::wstring mode = argv[1];
    std::wstring param = count >= 3 ? argv[2] : L"";
    if (auto colon = mode.find(L':'); colon != std::wstring::npos && count == 2) {
        param = mode.substr(colon + 1);
        mode = mode.substr(0, colon);
    }
    if (param == L"env") {
        wchar_t value[64] = {};
        GetEnvironmentVariableW(L"HTTP_PORT", value, 64);
        param = value;
    }

    if (mode == L"args") {
        out("argc=" + std::to_string(argc));
        for (int i = 0; i < count; ++i) out("arg[" + std::to_string(i) + "]=" + utf8(argv[i]));
        return 0;
    }
    if (mode == L"cwd") {
        wchar_t buffer[4096];
        DWORD n = GetCurrentDirectoryW(4096, buffer);
        out(utf8(buffer, static_cast<int>(n)));
        return 0;
    }
    if (mode == L"env") {
        wchar_t* block = GetEnvironmentStringsW();
        for (int i = 2; i < count; ++i) {
            std::wstring name = argv[i];
            bool found = false;
            for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
                const wchar_t* eq = wcschr(p + 1, L'=');
                if (!eq) continue;
                std::wstring entry_name(p, eq);
                if (CompareStringOrdinal(entry_name.c_str(), -1, name.c_str(), -1, TRUE) ==
                    CSTR_EQUAL) {
                    out(utf8(p));
                    found = true;
                }
            }
            if (!found) out(utf8(name.c_str()) + " unset");
        }
        FreeEnvironmentStringsW(block);
        return 0;
    }
    if (mode == L"stdin") {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        DWORD type = GetFileType(in);
        unsigned long long total = 0;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
        out(std::string("type=") + (type == FILE_TYPE_CHAR   ? "char"
                                    : type == FILE_TYPE_PIPE ? "pipe"
                                    : type == FILE_TYPE_DISK ? "disk"
                                                             : "other"));
        out("bytes=" + std::to_string(total));
        return 0;
    }
    if (mode == L"crlf") {
        long n = std::wcstol(param.c_str(), nullptr, 10);
        for (long i = 1; i <= n; ++i) {
            std::string line = "err " + std::to_string(i) + "\r\n";
            DWORD written = 0;
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                      &written, nullptr);
        }
        return 0;
    }
    if (mode == L"streams") {
        long n = std::wcstol(param.c_str(), nullptr, 10);
        for (long i = 1; i <= n; ++i) {
            out("out " + std::to_string(i));
            say(GetStdHandle(STD_ERROR_HANDLE), "err " + std::to_string(i));
        }
        return 0;
    }
    if (mode == L"exit") {
        ExitProcess(static_cast<UINT>(std::wcstoul(param.c_str(), nullptr, 10)));
    }
    if (mode == L"sleep") {
        out("sleeping");
        Sleep(INFINITE);
    }
    if (mode == L"listen") {
        return listen_on(static_cast<unsigned short>(std::wcstoul(param.c_str(), nullptr, 10)));
    }
    return 2;
}
