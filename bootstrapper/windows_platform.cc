#include "windows_platform.h"

#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <algorithm>
#include <string>

#include "command_line.h"
#include "installer.h"
#include "program_search.h"

namespace tolvik {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

// The system's text for an error code, in the user's language.
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer ? buffer : L"", length);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty()) return "erro do sistema " + std::to_string(code);
  return narrow(text);
}

Status lastError() { return Status::Error(systemMessage(GetLastError())); }

// Calls a "fill this buffer" function until the buffer is big enough. Such
// functions return the length written, or when the buffer is too small the
// size they need (GetModuleFileNameW: the buffer's size).
template <typename Fill>
std::wstring fetchString(Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    if (buffer.size() >= 32768 && length <= buffer.size()) return {};  // beyond any Windows path
    buffer.resize(std::max<std::size_t>(length + 1, buffer.size() * 2));
  }
}

std::wstring fullPath(const std::wstring& path) {
  return fetchString([&](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(path.c_str(), size, buffer, nullptr);
  });
}

// A folder's path in one spelling: full, long names, no trailing separator.
std::wstring canonicalFolder(const std::wstring& folder) {
  std::wstring path = fullPath(folder);
  if (path.empty()) return folder;
  std::wstring longPath = fetchString([&](wchar_t* buffer, DWORD size) {
    return GetLongPathNameW(path.c_str(), buffer, size);
  });
  if (!longPath.empty()) path = longPath;
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

bool sameFolder(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring ownFolder() {
  std::wstring exe = fetchString([](wchar_t* buffer, DWORD size) {
    return GetModuleFileNameW(nullptr, buffer, size);
  });
  std::size_t slash = exe.find_last_of(L"\\/");
  return slash == std::wstring::npos ? exe : exe.substr(0, slash);
}

bool writeAll(HANDLE handle, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void removeTreeW(const std::wstring& folder) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = folder + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A junction or folder link: remove the link, never what it points to.
        RemoveDirectoryW(path.c_str());
      } else {
        removeTreeW(path);
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(folder.c_str());
}

}  // namespace

void restrictDllSearch() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Also drops the current directory from the older search order.
  SetDllDirectoryW(L"");
}

WindowsPlatform::WindowsPlatform()
    : out_(GetStdHandle(STD_OUTPUT_HANDLE)), in_(GetStdHandle(STD_INPUT_HANDLE)) {}

void WindowsPlatform::write(std::string_view text) {
  std::string lines;
  for (char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  HANDLE out = static_cast<HANDLE>(out_);
  if (isConsole(out)) {
    // UTF-16 straight to the console reads right on any code page.
    std::wstring wide = widen(lines);
    const wchar_t* rest = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      if (!WriteConsoleW(out, rest, left, &written, nullptr) || written == 0) return;
      rest += written;
      left -= written;
    }
    return;
  }
  writeAll(out, lines.data(), lines.size());
}

void WindowsPlatform::readLine() {
  HANDLE in = static_cast<HANDLE>(in_);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
  if (isConsole(in)) {
    // Keys pressed while the wizard ran must not close the window unseen,
    // and the wizard may have left the console out of line mode.
    FlushConsoleInputBuffer(in);
    SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  }
  char c = 0;
  DWORD read = 0;
  while (ReadFile(in, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
  }
}

Status WindowsPlatform::temporaryFolder(std::string* path) {
  std::wstring temp = fetchString([](wchar_t* buffer, DWORD size) {
    return GetTempPathW(size, buffer);
  });
  if (temp.empty()) return lastError();
  // TMP may hold a relative path; the wizard must get full ones.
  std::wstring full = fullPath(temp);
  if (full.empty()) return lastError();
  *path = narrow(full);
  return Status::Ok();
}

Status WindowsPlatform::secureRandom(std::uint64_t* number) {
  // advapi32 is one of the DLLs Windows always loads from its own folder.
  if (!RtlGenRandom(number, sizeof *number)) return lastError();
  return Status::Ok();
}

// The rules of a folder that only this account may open, as SDDL.
static bool ownerOnlyRules(std::wstring* sddl) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  if (!ok) return false;
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
    return false;
  *sddl = widen(ownerOnlyFolderRules(narrow(sid)));
  LocalFree(sid);
  return true;
}

Status WindowsPlatform::createFolder(const std::string& path) {
  std::wstring sddl;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ownerOnlyRules(&sddl) ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return lastError();
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
  BOOL created = CreateDirectoryW(widen(path).c_str(), &attributes);
  DWORD error = GetLastError();
  LocalFree(descriptor);
  if (created) return Status::Ok();
  if (error == ERROR_ALREADY_EXISTS) return Status::Exists(systemMessage(error));
  return Status::Error(systemMessage(error));
}

Status WindowsPlatform::writeFile(const std::string& path, std::span<const unsigned char> bytes) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return lastError();
  bool written = writeAll(file, bytes.data(), bytes.size());
  Status status = written ? Status::Ok() : lastError();
  if (!CloseHandle(file) && status.ok()) status = lastError();
  return status;
}

void WindowsPlatform::removeTree(const std::string& path) { removeTreeW(widen(path)); }

ProcessOutcome WindowsPlatform::runPowerShell(const std::vector<std::string>& args) {
  const std::wstring own = canonicalFolder(ownFolder());
  const std::wstring current = canonicalFolder(fetchString([](wchar_t* buffer, DWORD size) {
    return GetCurrentDirectoryW(size, buffer);
  }));
  ProgramSearch search;
  search.systemDirectory = narrow(fetchString([](wchar_t* buffer, DWORD size) {
    return GetSystemDirectoryW(buffer, size);
  }));
  search.pathVariable = narrow(fetchString([](wchar_t* buffer, DWORD size) {
    return GetEnvironmentVariableW(L"PATH", buffer, size);
  }));
  search.isFile = [](const std::string& path) {
    DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  search.isUnsafeFolder = [&](const std::string& folder) {
    std::wstring candidate = canonicalFolder(widen(folder));
    return sameFolder(candidate, own) || sameFolder(candidate, current);
  };

  ProcessOutcome outcome;
  std::optional<std::string> program = findPowerShell(search);
  if (!program) {
    outcome.start = Status::Error("powershell.exe: " + systemMessage(ERROR_FILE_NOT_FOUND));
    return outcome;
  }

  // The wizard shares our console and our three standard streams.
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }

  // The program is named by full path, so CreateProcess does no search.
  std::wstring application = widen(*program);
  std::wstring commandLine = widen(buildCommandLine(*program, args));
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &process)) {
    outcome.start = Status::Error(*program + ": " + systemMessage(GetLastError()));
    return outcome;
  }
  CloseHandle(process.hThread);
  DWORD code = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      GetExitCodeProcess(process.hProcess, &code)) {
    outcome.exitCode = code;  // as Windows reports it: an unsigned 32-bit number
  }
  CloseHandle(process.hProcess);
  return outcome;
}

}  // namespace tolvik
