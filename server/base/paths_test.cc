#include "base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace brisk::paths {
namespace {

namespace fs = std::filesystem;

// One tree for the whole suite; "@" in a case stands for its (real) base.
//
//   @/root/sub/file.txt          @/root/..cache/           @/rootx/  (name prefix of root)
//   @/root/sub/deep/             @/outside/secret.txt      @/rootlink -> @/root
//   links in @/root:
//     in-rel -> sub, in-abs -> @/root/sub, out -> @/outside, deep-link -> sub/deep
//     dang-in -> future/new.txt            (missing, inside)
//     dang-out -> ../outside/missing.txt   (missing, outside)
//     chain1 -> chain2 -> later.txt        (two missing-target links)
//     loop-a <-> loop-b                    (a plain link loop)
//     cyc1 -> gone/../cyc2, cyc2 -> gone/../cyc1  (a cycle of missing-target links)
//     sub/rel-miss -> missing.txt          (relative to sub, not to the root)
//     sub/deep/up-two -> ../../new.txt     (inside when taken from sub/deep)
//     via/hop -> @/outside/deep, whose esc -> ../../x  (outside when taken from there)
class ConfinementTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/brisk-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl).string();
    const fs::path b = base_;
    fs::create_directories(b / "root/sub/deep");
    fs::create_directories(b / "root/..cache");
    fs::create_directories(b / "rootx");
    fs::create_directories(b / "outside/deep");
    fs::create_directories(b / "root/via");
    touch(b / "root/sub/file.txt");
    touch(b / "outside/secret.txt");
    fs::create_directory_symlink(b / "root", b / "rootlink");
    const fs::path r = b / "root";
    fs::create_symlink("sub", r / "in-rel");
    fs::create_symlink(r / "sub", r / "in-abs");
    fs::create_symlink(b / "outside", r / "out");
    fs::create_symlink("sub/deep", r / "deep-link");
    fs::create_symlink("future/new.txt", r / "dang-in");
    fs::create_symlink("../outside/missing.txt", r / "dang-out");
    fs::create_symlink("chain2", r / "chain1");
    fs::create_symlink("later.txt", r / "chain2");
    fs::create_symlink("loop-b", r / "loop-a");
    fs::create_symlink("loop-a", r / "loop-b");
    fs::create_symlink("gone/../cyc2", r / "cyc1");
    fs::create_symlink("gone/../cyc1", r / "cyc2");
    fs::create_symlink("missing.txt", r / "sub/rel-miss");
    fs::create_symlink("../../new.txt", r / "sub/deep/up-two");
    fs::create_directory_symlink(b / "outside/deep", r / "via/hop");
    fs::create_symlink("../../x", b / "outside/deep/esc");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void touch(const fs::path& p) { std::ofstream(p).put('x'); }

  static std::string at(std::string s) {
    for (std::size_t i = s.find('@'); i != std::string::npos; i = s.find('@', i + base_.size()))
      s.replace(i, 1, base_);
    return s;
  }
  static Confinement make(const std::string& rootTemplate, bool allowOutside) {
    std::string root = at(rootTemplate);
    return Confinement(root, realPath(root).value_or(root), allowOutside);
  }

  static inline std::string base_;
};

struct ResolveCase {
  const char* name;
  const char* root;                // template, "@/root" or "@/rootlink"
  bool allowOutside;
  std::optional<const char*> input;  // template; nullopt means the argument is absent
  const char* expected;            // template of the result, or of ABS in the refusal
  bool refused;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class Resolve : public ConfinementTree, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(Resolve, AcceptsOrRefuses) {
  const auto& c = GetParam();
  Confinement conf = make(c.root, c.allowOutside);
  std::optional<std::string> input;
  if (c.input) input = at(*c.input);
  std::optional<std::string_view> arg;
  if (input) arg = *input;
  if (!c.refused) {
    EXPECT_EQ(conf.resolvePath(arg), at(c.expected));
    return;
  }
  try {
    std::string got = conf.resolvePath(arg);
    ADD_FAILURE() << "accepted as " << got;
  } catch (const std::runtime_error& e) {
    // The message names the configured root and the unresolved path.
    EXPECT_EQ(std::string(e.what()), "Path is outside the allowed directory (" + at(c.root) + "): " + at(c.expected) +
                                         ". Set MCP_ALLOW_OUTSIDE_ROOT=1 to allow the whole disk.");
  }
}

constexpr bool kAccept = false, kRefuse = true;
constexpr bool kConfined = false, kOpen = true;

INSTANTIATE_TEST_SUITE_P(
    Table, Resolve,
    ::testing::Values(
        // The root itself, in every spelling.
        ResolveCase{"Absent", "@/root", kConfined, std::nullopt, "@/root", kAccept},
        ResolveCase{"Dot", "@/root", kConfined, ".", "@/root", kAccept},
        ResolveCase{"Empty", "@/root", kConfined, "", "@/root", kAccept},
        ResolveCase{"RootAbsolute", "@/root", kConfined, "@/root", "@/root", kAccept},
        ResolveCase{"RootWithTrailingSlash", "@/root", kConfined, "@/root/", "@/root", kAccept},
        // Lexical steps.
        ResolveCase{"DotDotPrefixedName", "@/root", kConfined, "..cache", "@/root/..cache", kAccept},
        ResolveCase{"DotDotPrefixedMissing", "@/root", kConfined, "..new/x", "@/root/..new/x", kAccept},
        ResolveCase{"UpAndBackIn", "@/root", kConfined, "sub/../../root/sub", "@/root/sub", kAccept},
        ResolveCase{"UpOut", "@/root", kConfined, "../x", "@/x", kRefuse},
        ResolveCase{"UpToExistingOutside", "@/root", kConfined, "../outside/secret.txt", "@/outside/secret.txt",
                    kRefuse},
        ResolveCase{"SiblingSharingThePrefix", "@/root", kConfined, "@/rootx", "@/rootx", kRefuse},
        ResolveCase{"DiskRoot", "@/root", kConfined, "/", "/", kRefuse},
        ResolveCase{"EtcPasswd", "@/root", kConfined, "/etc/passwd", "/etc/passwd", kRefuse},
        // Dots are taken lexically before any link is looked at.
        ResolveCase{"DotDotAfterOutsideLink", "@/root", kConfined, "out/../sub", "@/root/sub", kAccept},
        // Existing links.
        ResolveCase{"RelativeLinkIn", "@/root", kConfined, "in-rel/file.txt", "@/root/sub/file.txt", kAccept},
        ResolveCase{"AbsoluteLinkIn", "@/root", kConfined, "in-abs", "@/root/sub", kAccept},
        ResolveCase{"LinkOut", "@/root", kConfined, "out", "@/root/out", kRefuse},
        ResolveCase{"ThroughLinkOut", "@/root", kConfined, "out/secret.txt", "@/root/out/secret.txt", kRefuse},
        ResolveCase{"MissingBeneathLinkOut", "@/root", kConfined, "out/new/x.txt", "@/root/out/new/x.txt",
                    kRefuse},
        // Links whose target is missing.
        ResolveCase{"MissingTargetIn", "@/root", kConfined, "dang-in", "@/root/future/new.txt", kAccept},
        ResolveCase{"MissingTargetOut", "@/root", kConfined, "dang-out", "@/root/dang-out", kRefuse},
        ResolveCase{"MissingTargetChain", "@/root", kConfined, "chain1", "@/root/later.txt", kAccept},
        ResolveCase{"MissingTargetFromLinksFolder", "@/root", kConfined, "sub/rel-miss", "@/root/sub/missing.txt",
                    kAccept},
        // The link sits in sub/deep, reached through deep-link: its target is
        // taken from sub/deep (giving @/root/new.txt), not from @/root.
        ResolveCase{"MissingTargetReachedThroughLinkedFolder", "@/root", kConfined, "deep-link/up-two",
                    "@/root/new.txt", kAccept},
        // And the other way: taken from the path it would land inside.
        ResolveCase{"MissingTargetOutReachedThroughLinkedFolder", "@/root", kConfined, "via/hop/esc",
                    "@/root/via/hop/esc", kRefuse},
        // Unresolvable: the path comes back unchanged and is tested as it is.
        ResolveCase{"LinkLoop", "@/root", kConfined, "loop-a", "@/root/loop-a", kAccept},
        ResolveCase{"CycleOfMissingTargetLinks", "@/root", kConfined, "cyc1", "@/root/cyc1", kAccept},
        ResolveCase{"ThroughAFile", "@/root", kConfined, "sub/file.txt/x", "@/root/sub/file.txt/x", kAccept},
        // Files to create in folders that do not exist yet.
        ResolveCase{"MissingFolders", "@/root", kConfined, "a/b/c.txt", "@/root/a/b/c.txt", kAccept},
        ResolveCase{"MissingFoldersBeneathLink", "@/root", kConfined, "in-rel/a/b.txt", "@/root/sub/a/b.txt",
                    kAccept},
        // A root that is itself a link: results resolved, refusals name it as configured.
        ResolveCase{"LinkedRootAbsent", "@/rootlink", kConfined, std::nullopt, "@/root", kAccept},
        ResolveCase{"LinkedRootChild", "@/rootlink", kConfined, "sub/file.txt", "@/root/sub/file.txt", kAccept},
        ResolveCase{"LinkedRootMissing", "@/rootlink", kConfined, "new.txt", "@/root/new.txt", kAccept},
        ResolveCase{"LinkedRootByRealName", "@/rootlink", kConfined, "../root/sub", "@/root/sub", kAccept},
        ResolveCase{"LinkedRootUpOut", "@/rootlink", kConfined, "../outside", "@/outside", kRefuse},
        ResolveCase{"LinkedRootLinkOut", "@/rootlink", kConfined, "out", "@/rootlink/out", kRefuse},
        // Outside access allowed: normalised, never resolved.
        ResolveCase{"OpenEtcPasswd", "@/root", kOpen, "/etc/passwd", "/etc/passwd", kAccept},
        ResolveCase{"OpenUpOut", "@/root", kOpen, "../x/./y//", "@/x/y", kAccept},
        ResolveCase{"OpenLinkNotResolved", "@/root", kOpen, "in-rel/file.txt", "@/root/in-rel/file.txt", kAccept},
        ResolveCase{"OpenLinkedRootNotResolved", "@/rootlink", kOpen, std::nullopt, "@/rootlink", kAccept}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfinementAtDiskRoot, EverythingIsInside) {
  Confinement conf("/", "/", false);
  EXPECT_EQ(conf.resolvePath("etc/passwd"), realPath("/etc/passwd").value());
  EXPECT_EQ(conf.resolvePath(".."), "/");
}

struct InsideCase {
  const char* real;
  const char* root;
  bool inside;
};

TEST(IsInside, ComparesWholeComponents) {
  const InsideCase cases[] = {
      {"/a", "/a", true},          {"/a/b", "/a", true},   {"/a/..b", "/a", true}, {"/ab", "/a", false},
      {"/a", "/a/b", false},       {"/b", "/a", false},    {"/x/y", "/", true},    {"/", "/", true},
      {"/a-b/c", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInside(c.real, c.root), c.inside) << c.real << " in " << c.root;
}

}  // namespace
}  // namespace brisk::paths
