// A stand-in for powershell.exe in the Wine tests. It records what the
// installer gave it into the folder named by STUB_RECORD:
//   program.txt  the full path this copy ran from
//   args.txt     each argument on its own line, UTF-8
//   file-N       the bytes of argument N when it names an existing file
//   stdin.txt    the first line of standard input (only with STUB_READ_STDIN=1)
// then prints one line to its standard output and exits with STUB_EXIT.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
  return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

bool writeText(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  CloseHandle(file);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring record = env(L"STUB_RECORD");
  if (record.empty()) return 99;

  wchar_t self[32768];
  DWORD length = GetModuleFileNameW(nullptr, self, 32768);
  if (!writeText(record + L"\\program.txt", utf8(std::wstring(self, length)) + "\n")) return 98;

  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += utf8(argv[i]) + "\n";
    DWORD attributes = GetFileAttributesW(argv[i]);
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      std::wstring copy = record + L"\\file-" + std::to_wstring(i);
      if (!CopyFileW(argv[i], copy.c_str(), FALSE)) return 97;
    }
  }
  if (!writeText(record + L"\\args.txt", args)) return 96;

  if (env(L"STUB_READ_STDIN") == L"1") {
    std::string line;
    char c = 0;
    DWORD read = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &read, nullptr) && read == 1 && c != '\n')
      line += c;
    if (!writeText(record + L"\\stdin.txt", line)) return 95;
  }

  const char running[] = "powershell stub: running\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), running, sizeof running - 1, &written, nullptr);
  return static_cast<int>(std::wcstoul(env(L"STUB_EXIT").c_str(), nullptr, 10));
}
