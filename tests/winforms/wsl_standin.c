/* A wsl.exe for the status window under Wine: prints the file named by
 * TOLVIK_WSL_STATUS byte for byte (the canned status lines) and appends its own
 * arguments, one call a line, to the file named by TOLVIK_WSL_LOG. Without the
 * status file it prints nothing and exits 1, as a wsl.exe without the distro would. */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

static void log_call(void) {
  const wchar_t *log = _wgetenv(L"TOLVIK_WSL_LOG");
  if (log == NULL) return;
  /* Everything after the program's own name, as the caller passed it. */
  const wchar_t *line = GetCommandLineW();
  int quoted = 0;
  while (*line != 0 && (quoted || (*line != L' ' && *line != L'\t'))) {
    if (*line == L'"') quoted = !quoted;
    line++;
  }
  while (*line == L' ' || *line == L'\t') line++;
  FILE *out = _wfopen(log, L"ab");
  if (out == NULL) return;
  char utf8[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, NULL, NULL);
  if (n > 0) fprintf(out, "%s\n", utf8);
  fclose(out);
}

int wmain(void) {
  log_call();
  const wchar_t *status = _wgetenv(L"TOLVIK_WSL_STATUS");
  FILE *in = status != NULL ? _wfopen(status, L"rb") : NULL;
  if (in == NULL) return 1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) fwrite(buffer, 1, n, stdout);
  fclose(in);
  fflush(stdout);
  return 0;
}
