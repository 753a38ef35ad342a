// Command lines for CreateProcess, quoted so that the child's argument
// parser (CommandLineToArgvW and the C runtime's) gives back each argument
// exactly: spaces, tabs, quotes and trailing backslashes included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvik {

// One argument, quoted only when it needs to be.
std::string quoteArgument(std::string_view arg);

// The program path followed by the arguments. The program is always quoted:
// the first token is parsed by a simpler rule that knows no escapes, and a
// path never contains a quote.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace tolvik
