// powershell.exe for the rehearsal under Wine: hands its arguments over to a Linux
// program (the path in REHEARSAL_HANDOVER) and returns that program's exit code.
// Wine runs a Unix path given to CreateProcessW as a Linux process but reports neither
// its end nor its exit code, so the Linux side writes the code to a file
// (REHEARSAL_EXIT_FILE, a Windows path to it) that this side waits for. The console handles are inherited,
// so the Linux side writes to the installer's console.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

// One argument quoted as the C runtime splits a command line (Wine splits the command
// line of a Linux program the same way): in double quotes, with the backslashes before
// a quote doubled and the quote escaped.
std::wstring quoted(const std::wstring& text) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

void say(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring handover = env(L"REHEARSAL_HANDOVER");
  std::wstring exitFile = env(L"REHEARSAL_EXIT_FILE");
  if (handover.empty() || exitFile.empty()) {
    say("powershell hand-over: REHEARSAL_HANDOVER and REHEARSAL_EXIT_FILE are required\r\n");
    return 90;
  }
  DeleteFileW(exitFile.c_str());

  // Through /bin/sh: Wine starts a Linux program, not a script by its first line.
  std::wstring command = L"/bin/bash " + quoted(handover);
  for (int i = 1; i < argc; ++i) command += L" " + quoted(argv[i]);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    say("powershell hand-over: the Linux side did not start\r\n");
    return 91;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The handle of a Linux process is signalled before that process ends, so the file
  // is what is waited for: the Linux side moves it into place as its last step.
  while (GetFileAttributesW(exitFile.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(100);

  HANDLE file = CreateFileW(exitFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    say("powershell hand-over: the Linux side left no exit code\r\n");
    return 92;
  }
  char text[32] = {};
  DWORD read = 0;
  ReadFile(file, text, sizeof text - 1, &read, nullptr);
  CloseHandle(file);
  return static_cast<int>(strtoul(text, nullptr, 10));
}
