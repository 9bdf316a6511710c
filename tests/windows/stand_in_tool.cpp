// SPDX-License-Identifier: Apache-2.0
// One small program that plays, by the name it is copied under, the programs the updater script
// meets under Wine:
//   timeout.exe   "timeout /t N /nobreak": waits N seconds (Wine has no timeout);
//   tasklist.exe  "tasklist /FI "PID eq N"": lists process N while it runs (Wine's is a stub that
//                 lists nothing, so the script would never wait);
//   any other     the client being updated: with "--linger" it waits to be ended (at most two
//                 minutes, so a failed test leaves nothing behind); without arguments it writes
//                 its own path into "started.txt" in its folder and exits.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

std::wstring _own_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return buffer;
}

std::wstring _lower(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

int _timeout(int argc, wchar_t** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (_lower(argv[i]) == L"/t") {
            Sleep(static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10)) * 1000);
            return 0;
        }
    }
    return 1;
}

int _tasklist(int argc, wchar_t** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        unsigned long pid = 0;
        if (_lower(argv[i]) != L"/fi" || std::swscanf(argv[i + 1], L"PID eq %lu", &pid) != 1)
            continue;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        if (process == nullptr)
            return 0;
        const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
        if (running)
            std::printf("client.exe %lu Console 1 1,000 K\n", pid);
        return 0;
    }
    return 1;
}

int _client(int argc, wchar_t** argv) {
    if (argc > 1 && std::wcscmp(argv[1], L"--linger") == 0) {
        Sleep(120 * 1000);
        return 0;
    }
    const std::wstring own = _own_path();
    const std::wstring marker = own.substr(0, own.find_last_of(L'\\') + 1) + L"started.txt";
    HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    const bool ok = WriteFile(file, own.data(), static_cast<DWORD>(own.size() * sizeof(wchar_t)),
                              &written, nullptr);
    CloseHandle(file);
    return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring own = _lower(_own_path());
    const std::wstring name = own.substr(own.find_last_of(L'\\') + 1);
    if (name == L"timeout.exe")
        return _timeout(argc, argv);
    if (name == L"tasklist.exe")
        return _tasklist(argc, argv);
    return _client(argc, argv);
}
