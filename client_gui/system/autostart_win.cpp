// SPDX-License-Identifier: Apache-2.0
#include "client_gui/system/autostart.hpp"

#ifdef _WIN32

#include <windows.h>

#include <stdexcept>
#include <string>

namespace velorin {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where the Task Manager and the Settings app keep an entry switched off; its value must go when
// the person switches the entry on here, or the entry stays off.
constexpr const wchar_t* APPROVED_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr const wchar_t* VALUE_NAME = L"Velorin Transfer";

[[noreturn]] void _fail(const char* what, LONG status) {
    throw std::runtime_error(std::string("Could not ") + what +
                             " the program's entry in the Run key (error " +
                             std::to_string(status) + ").");
}

class Key {
  public:
    Key(const wchar_t* path, REGSAM access, bool create) {
        status_ = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, access, nullptr,
                                           &key_, nullptr)
                         : RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, access, &key_);
    }
    ~Key() {
        if (status_ == ERROR_SUCCESS) {
            RegCloseKey(key_);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool open() const { return status_ == ERROR_SUCCESS; }
    LONG status() const { return status_; }
    HKEY get() const { return key_; }

  private:
    HKEY key_ = nullptr;
    LONG status_ = ERROR_FILE_NOT_FOUND;
};

// Task Manager marks a switched-off entry with an odd first byte (2: on, 3: off).
bool _switched_off() {
    const Key approved(APPROVED_KEY, KEY_QUERY_VALUE, false);
    BYTE data[12] = {};
    DWORD size = sizeof(data);
    DWORD type = 0;
    return approved.open() &&
           RegQueryValueExW(approved.get(), VALUE_NAME, nullptr, &type, data, &size) ==
               ERROR_SUCCESS &&
           type == REG_BINARY && size > 0 && (data[0] & 1) != 0;
}

}  // namespace

bool starts_at_login() {
    const Key run(RUN_KEY, KEY_QUERY_VALUE, false);
    return run.open() &&
           RegQueryValueExW(run.get(), VALUE_NAME, nullptr, nullptr, nullptr, nullptr) ==
               ERROR_SUCCESS &&
           !_switched_off();
}

void set_start_at_login(bool enabled, const std::filesystem::path& program) {
    const Key run(RUN_KEY, KEY_SET_VALUE, true);
    if (!run.open()) {
        _fail("open", run.status());
    }
    if (!enabled) {
        const LONG status = RegDeleteValueW(run.get(), VALUE_NAME);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            _fail("remove", status);
        }
        return;
    }
    if (program.empty()) {
        throw std::runtime_error(
            "The program's own path is unknown, so it cannot be started at "
            "login.");
    }
    // A Windows path holds no double quote, so quoting it keeps blanks inside the one argument.
    const std::wstring command =
        L"\"" + program.wstring() + L"\" " + std::filesystem::path(START_HIDDEN_ARGUMENT).wstring();
    const LONG status = RegSetValueExW(run.get(), VALUE_NAME, 0, REG_SZ,
                                       reinterpret_cast<const BYTE*>(command.c_str()),
                                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        _fail("write", status);
    }
    const Key approved(APPROVED_KEY, KEY_SET_VALUE, false);
    if (approved.open()) {
        RegDeleteValueW(approved.get(), VALUE_NAME);
    }
}

}  // namespace velorin

#endif  // _WIN32
