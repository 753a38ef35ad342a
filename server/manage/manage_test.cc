#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "http/body.h"
#include "manage/access.h"
#include "manage/activity.h"
#include "manage/page.h"
#include "manage/routes.h"
#include "test_support.h"

namespace brisk::manage {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
constexpr const char* kPass = "correct-horse-battery-staple-42";

TEST(ManageAccess, LoopbackHostsOnly) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},          {"localhost:8787", true},     {"LOCALHOST:8787", true},
      {"127.0.0.1", true},          {"127.0.0.1:1", true},        {"[::1]", true},
      {"[::1]:8787", true},         {"abc.tolvik.app", false},    {"localhost.evil.com", false},
      {"127.0.0.2:8787", false},    {"127.0.0.1.nip.io", false},  {"localhost:80x", false},
      {"localhost:", false},        {"[::1", false},              {"", false},
      {"::1", false},               {"0.0.0.0:8787", false},      {"evil.com:8787@localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(ManageAccess, LinkWorksOnceAndExpires) {
  std::int64_t now = 1'000'000;
  Access access([&] { return now; });
  std::string code = access.newLinkCode();
  EXPECT_EQ(code.size(), 64u);
  auto cookie = access.redeem(code);
  ASSERT_TRUE(cookie);
  EXPECT_FALSE(access.redeem(code)) << "a link works once";
  Session* s = access.session(*cookie);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->formToken.size(), 64u);
  EXPECT_NE(s->formToken, *cookie);

  std::string late = access.newLinkCode();
  now += kLinkTtlMs + 1;
  EXPECT_FALSE(access.redeem(late)) << "a link expires";
  EXPECT_FALSE(access.redeem("")) << "an empty code opens nothing";

  now += kSessionTtlMs;
  EXPECT_EQ(access.session(*cookie), nullptr) << "a session expires";
}

TEST(ManageAccess, CookieValue) {
  EXPECT_EQ(cookieValue("a=1; tolvik_manage=xyz; b=2", "tolvik_manage"), "xyz");
  EXPECT_EQ(cookieValue("tolvik_manage_x=1;tolvik_manage=2", "tolvik_manage"), "2");
  EXPECT_FALSE(cookieValue("other=1", "tolvik_manage"));
}

mcp::AuditRecord call(std::int64_t at, std::string clientId, std::string tool = "bash") {
  return {at, clientId.empty() ? "passphrase" : "client \"X\" (" + clientId.substr(0, 8) + ")", clientId, tool,
          "command=\"ls\"", "ok exit=0", 3};
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("manage-test-" + crypto::randomHex(6));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(ManageActivity, KeptAcrossRestartsAndSealed) {
  TempDir dir;
  {
    Activity a("key-1", dir.path.string());
    a.add(call(1000, "aaaaaaaaaaaaaaaa"));
    a.add(call(2000, ""));
    a.add(call(3000, "bbbbbbbbbbbbbbbb", "write_file"));
  }
  // A line the account that runs the tools wrote itself, and one it altered.
  fs::path file = dir.path / kActivityFileName;
  std::string bytes;
  {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  std::string forged = sealCall(call(4000, "cccccccccccccccc"), "guessed-key") + "\n";
  auto at = bytes.find("write_file");
  ASSERT_NE(at, std::string::npos);
  std::string altered = bytes;
  altered.replace(at, 10, "read_file_");
  std::ofstream(file) << altered << forged;

  Activity again("key-1", dir.path.string());
  ASSERT_EQ(again.calls().size(), 2u);
  EXPECT_EQ(again.calls()[0].clientId, "aaaaaaaaaaaaaaaa");
  EXPECT_EQ(again.calls()[1].caller, "passphrase");
  EXPECT_NE(again.openedLine().find("2 lines that did not verify"), std::string::npos) << again.openedLine();

  Activity otherKey("key-2", dir.path.string());
  EXPECT_TRUE(otherKey.calls().empty());
}

TEST(ManageActivity, CountsAndLastUse) {
  Activity a("k", "");
  for (int i = 0; i < 5; ++i) a.add(call(1000 + i, "aaaaaaaaaaaaaaaa"));
  a.add(call(2000, ""));
  a.add(call(3000, "bbbbbbbbbbbbbbbb"));
  EXPECT_EQ(a.countSince("aaaaaaaaaaaaaaaa", false, 0), 5u);
  EXPECT_EQ(a.countSince("aaaaaaaaaaaaaaaa", false, 1003), 2u);
  EXPECT_EQ(a.countSince("", true, 0), 1u);
  EXPECT_EQ(a.countSince("", false, 0), 0u) << "no client id matches nothing";
  EXPECT_EQ(a.lastCall("aaaaaaaaaaaaaaaa", false), 1004);
  EXPECT_EQ(a.lastCall("bbbbbbbbbbbbbbbb", false), 3000);
  EXPECT_EQ(a.lastCall("", true), 2000);
  EXPECT_EQ(a.lastCall("cccccccccccccccc", false), 0);
}

TEST(ManagePage, EscapesWhatClientsAndTheModelChose) {
  PageData d;
  d.formToken = "tok";
  d.clients.push_back({"id1", "<img src=x onerror=alert(1)>", false, 1, 2, 3});
  d.recent.push_back({5, "client \"<b>\" (id1)", "id1", "bash", "command=\"</code><script>x</script>\"", "ok", 1});
  d.jobsText = "[job 1: running for 1.0 s] started x: <script>\n[jobs folder: 0.0 MiB of 1024 MiB in use]";
  std::string html = managePage(d);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(html.find("Encerrar acesso"), std::string::npos);
  EXPECT_NE(html.find("tolvik-passphrase --rotate"), std::string::npos);
  EXPECT_NE(html.find("Uso da pasta de tarefas"), std::string::npos);
  std::string out = signedOutPage();
  EXPECT_NE(out.find("tolvik-manage"), std::string::npos);
  EXPECT_EQ(out.find("Encerrar"), std::string::npos);
}

// The routes against a real gate, without a state folder.
struct Routes {
  std::int64_t now = 1'700'000'000'000;
  std::shared_ptr<oauth::Gate> gate = std::make_shared<oauth::Gate>(kPass, [this] { return now; });
  Activity activity{"k", ""};
  Manage manage{gate, activity, []() -> boost::asio::awaitable<std::string> { co_return "No jobs.\n[jobs folder: 0.0 MiB of 1024 MiB in use]"; },
                [this] { return now; }};

  http::Response send(std::string method, std::string target, http::Fields headers = {}, std::string form = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.path = r.target.substr(0, r.target.find('?'));
    r.localHost = "127.0.0.1:8787";
    r.headers = std::move(headers);
    if (!form.empty()) {
      r.bodyKind = http::BodyKind::Form;
      r.form = http::parseForm(form);
    }
    return testing::runAwaitable(manage.handle(r));
  }
  static std::optional<std::string> header(const http::Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return std::nullopt;
  }
  // A signed-in session: its cookie header value and form token.
  std::pair<std::string, std::string> signIn() {
    auto link = send("POST", "/manage/link", {{"host", "127.0.0.1:8787"}, {"authorization", std::string("Bearer ") + kPass}});
    std::string url(json::parse(link.body).at("url").as_string());
    auto opened = send("GET", url.substr(url.find("/manage")), {{"host", "localhost:8787"}});
    std::string cookie = *header(opened, "Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    auto page = send("GET", "/manage", {{"host", "localhost:8787"}, {"cookie", cookie}});
    auto at = page.body.find("name=\"form_token\" value=\"");
    std::string token = at == std::string::npos ? "" : page.body.substr(at + 25, 64);
    return {cookie, token};
  }
};

TEST(ManageRoutes, PublicHostGets404Everywhere) {
  Routes t;
  for (const char* path : {"/manage", "/manage/link", "/manage/end", "/manage/page.js"}) {
    for (const char* method : {"GET", "POST"}) {
      auto r = t.send(method, path, {{"host", "abc.tolvik.app"}, {"authorization", std::string("Bearer ") + kPass}});
      EXPECT_EQ(r.status, 404u) << method << " " << path;
    }
    auto forwarded = t.send("GET", path, {{"host", "127.0.0.1:8787"}, {"x-forwarded-host", "abc.tolvik.app"}});
    EXPECT_EQ(forwarded.status, 404u) << path << " through the tunnel";
  }
}

TEST(ManageRoutes, LinkNeedsThePassphraseAndWorksOnce) {
  Routes t;
  // An OAuth access token is not the passphrase.
  t.gate->state().access[oauth::tokenKey("access-token")] =
      oauth::AccessRecord{"c1", "http://127.0.0.1:8787/mcp", "mcp", t.now + 1000, "f"};
  for (const char* value : {"Bearer access-token", "Bearer wrong", "", "bearer correct-horse-battery-staple-42"}) {
    auto r = t.send("POST", "/manage/link", {{"host", "127.0.0.1:8787"}, {"authorization", value}});
    EXPECT_EQ(r.status, 401u) << value;
  }
  auto link = t.send("POST", "/manage/link", {{"host", "127.0.0.1:8787"}, {"authorization", std::string("Bearer ") + kPass}});
  ASSERT_EQ(link.status, 200u);
  std::string url(json::parse(link.body).at("url").as_string());
  ASSERT_TRUE(url.starts_with("http://localhost:8787/manage?code=")) << url;
  std::string target = url.substr(url.find("/manage"));

  auto first = t.send("GET", target, {{"host", "localhost:8787"}});
  EXPECT_EQ(first.status, 303u);
  EXPECT_EQ(Routes::header(first, "Location"), "/manage");
  std::string cookie = Routes::header(first, "Set-Cookie").value_or("");
  EXPECT_NE(cookie.find("; Path=/manage; HttpOnly; SameSite=Strict; Max-Age=28800"), std::string::npos) << cookie;
  auto again = t.send("GET", target, {{"host", "localhost:8787"}});
  EXPECT_EQ(again.status, 403u);
  EXPECT_FALSE(Routes::header(again, "Set-Cookie"));
  EXPECT_NE(again.body.find("já foi usado"), std::string::npos);
  EXPECT_NE(Routes::header(again, "Content-Security-Policy").value_or("").find("default-src 'none'"), std::string::npos);
}

TEST(ManageRoutes, EndNeedsSessionFormTokenAndOrigin) {
  Routes t;
  oauth::ClientRecord c;
  c.client_id = "0123456789abcdef0123456789abcdef";
  c.client_name = "Laptop";
  c.redirect_uris.emplace_back("http://127.0.0.1:1/cb");
  t.gate->state().addClient(c, t.gate->now());
  t.gate->state().addRefresh(oauth::tokenKey("r1"), oauth::RefreshRecord{c.client_id, "a", "mcp", "f1"});
  auto [cookie, token] = t.signIn();
  ASSERT_EQ(token.size(), 64u);

  const std::string form = "client_id=" + c.client_id + "&form_token=" + token;
  const http::Fields good = {{"host", "localhost:8787"}, {"origin", "http://localhost:8787"}, {"cookie", cookie}};
  struct Case {
    const char* what;
    http::Fields headers;
    std::string form;
    unsigned status;
  } refused[] = {
      {"no form token", good, "client_id=" + c.client_id, 403},
      {"a wrong form token", good, "client_id=" + c.client_id + "&form_token=" + std::string(64, '0'), 403},
      {"a foreign Origin", {{"host", "localhost:8787"}, {"origin", "http://evil.example"}, {"cookie", cookie}}, form, 403},
      {"no Origin", {{"host", "localhost:8787"}, {"cookie", cookie}}, form, 403},
      {"no session", {{"host", "localhost:8787"}, {"origin", "http://localhost:8787"}}, form, 401},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(t.send("POST", "/manage/end", r.headers, r.form).status, r.status) << r.what;
    EXPECT_TRUE(t.gate->state().clients.contains(c.client_id)) << r.what;
  }
  auto ended = t.send("POST", "/manage/end", good, form);
  EXPECT_EQ(ended.status, 303u);
  EXPECT_FALSE(t.gate->state().clients.contains(c.client_id));
  EXPECT_TRUE(t.gate->state().refresh.empty());
  auto page = t.send("GET", "/manage", {{"host", "localhost:8787"}, {"cookie", cookie}});
  EXPECT_NE(page.body.find("Acesso de &quot;Laptop&quot; encerrado."), std::string::npos);
  EXPECT_EQ(page.body.find("0123456789abcdef0123456789abcdef"), std::string::npos);
}

TEST(ManageRoutes, WithoutSessionThePageSaysOnlyHowToOpenIt) {
  Routes t;
  oauth::ClientRecord c;
  c.client_id = "0123456789abcdef0123456789abcdef";
  c.client_name = "Secret Name";
  c.redirect_uris.emplace_back("http://127.0.0.1:1/cb");
  t.gate->state().addClient(c, t.gate->now());
  t.gate->state().addRefresh(oauth::tokenKey("r1"), oauth::RefreshRecord{c.client_id, "a", "mcp", "f1"});
  for (const char* cookie : {"", "tolvik_manage=0000"}) {
    auto r = t.send("GET", "/manage", {{"host", "localhost:8787"}, {"cookie", cookie}});
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body.find("Secret Name"), std::string::npos);
    EXPECT_NE(r.body.find("tolvik-manage"), std::string::npos);
  }
}

}  // namespace
}  // namespace brisk::manage
