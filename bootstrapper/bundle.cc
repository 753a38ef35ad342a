// The five bundle files, taken into the program's read-only data at compile
// time with the assembler's .incbin: byte for byte, nothing converted. The
// build passes each file's path (TOLVIK_BUNDLE_*) and recompiles this file
// whenever one of them changes.
#include "bundle.h"

#define TOLVIK_EMBED(symbol, file)                                    \
  __asm__(".section .rdata,\"dr\"\n"                                  \
          ".balign 16\n"                                              \
          ".globl " #symbol "_begin\n" #symbol "_begin:\n"            \
          ".incbin \"" file "\"\n"                                    \
          ".globl " #symbol "_end\n" #symbol "_end:\n"                \
          ".text\n");                                                 \
  extern "C" const unsigned char symbol##_begin[];                    \
  extern "C" const unsigned char symbol##_end[];

TOLVIK_EMBED(tolvik_install_script, TOLVIK_BUNDLE_INSTALL_SCRIPT)
TOLVIK_EMBED(tolvik_setup_script, TOLVIK_BUNDLE_SETUP_SCRIPT)
TOLVIK_EMBED(tolvik_payload, TOLVIK_BUNDLE_PAYLOAD)
TOLVIK_EMBED(tolvik_status_script, TOLVIK_BUNDLE_STATUS_SCRIPT)
TOLVIK_EMBED(tolvik_uninstall_script, TOLVIK_BUNDLE_UNINSTALL_SCRIPT)

namespace tolvik {
namespace {

std::span<const unsigned char> between(const unsigned char* begin, const unsigned char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

Bundle embeddedBundle() {
  return Bundle{
      between(tolvik_install_script_begin, tolvik_install_script_end),
      between(tolvik_setup_script_begin, tolvik_setup_script_end),
      between(tolvik_payload_begin, tolvik_payload_end),
      between(tolvik_status_script_begin, tolvik_status_script_end),
      between(tolvik_uninstall_script_begin, tolvik_uninstall_script_end),
  };
}

}  // namespace tolvik
