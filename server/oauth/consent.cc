#include "oauth/consent.h"

#include "base/log_text.h"
#include "base/url.h"

namespace brisk::oauth {

std::string htmlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kStyle = R"(
:root { color-scheme: light dark; --bg: #f4f4f5; --card: #ffffff; --text: #18181b; --muted: #52525b; --border: #d4d4d8; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #18181b; --card: #27272a; --text: #f4f4f5; --muted: #a1a1aa; --border: #3f3f46; }
}
* { box-sizing: border-box; }
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: var(--bg); color: var(--text);
  font: 15px system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
.card { width: 92%; max-width: 28rem; background: var(--card); border: 1px solid var(--border);
  border-radius: 12px; padding: 1.5rem; }
h1 { font-size: 1.25rem; margin: 0 0 0.75rem; }
.muted { color: var(--muted); font-size: 0.875rem; }
.warning { border-left: 4px solid #d97706; padding: 0.5rem 0.75rem; margin: 1rem 0; }
.error { color: #dc2626; font-weight: bold; }
label { display: block; margin: 1rem 0 0.375rem; }
input[type=password] { width: 100%; padding: 0.5rem 0.625rem; font: inherit; color: inherit; background: transparent;
  border: 1px solid var(--border); border-radius: 8px; }
button { width: 100%; margin-top: 1rem; padding: 0.625rem; font: inherit; font-weight: bold; color: #ffffff;
  background: #2563eb; border: 0; border-radius: 8px; cursor: pointer; }
button:hover { background: #1d4ed8; }
)";

// The name above is the client's own claim; the host its document is served
// from is what was checked.
std::string documentIdentityHtml(const DocumentIdentity& document) {
  std::string html = "<p class=\"muted\">Client identity: <strong>" + htmlEscape(document.host) +
                     "</strong> (the site that publishes this client's metadata document).</p>\n";
  if (document.localRedirectsOnly)
    html += "<p class=\"warning\">This client returns only to addresses on this computer (localhost): any program "
            "running here could present the same identity. Approve only if you just started this connection.</p>\n";
  return html;
}

}  // namespace

std::string codeDestination(std::string_view redirectUri) {
  auto url = url::parse(redirectUri);
  std::string named;
  if (!url) {
    named = redirectUri;
  } else if (url->host && !url->host->empty()) {
    named = url->scheme == "https" ? url->hostWithPort() : url->scheme + "://" + url->hostWithPort();
  } else {
    url->query.reset();
    named = url->href(true);
  }
  return text::forLog(named, 200);
}

std::string consentPage(std::string_view clientName, std::string_view origin, std::string_view destination,
                        const AuthzFields& fields, std::optional<std::string_view> error,
                        const std::optional<DocumentIdentity>& document) {
  std::string page;
  page.reserve(4096);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>Authorize brisklet</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<main class=\"card\">\n";
  page += "<h1>Authorize access to this machine</h1>\n";
  page += "<p class=\"muted\"><strong>" + htmlEscape(clientName) + "</strong> is asking to connect to <strong>" +
          htmlEscape(origin) + "</strong>.</p>\n";
  page += "<p class=\"muted\">The name is the client's own claim, not checked by this server. Approving sends the "
          "access code to <strong>" + htmlEscape(destination) + "</strong>.</p>\n";
  if (document) page += documentIdentityHtml(*document);
  page += "<p class=\"warning\">Approving grants it shell access, and the ability to read, write and delete files, as "
          "your user.</p>\n";
  if (error) page += "<p class=\"error\">" + htmlEscape(*error) + "</p>\n";
  page += "<form method=\"post\" action=\"/oauth/authorize\">\n";
  for (const auto& [name, value] : fields)
    page += "<input type=\"hidden\" name=\"" + htmlEscape(name) + "\" value=\"" + htmlEscape(value) + "\">\n";
  page += "<label class=\"muted\" for=\"passphrase\">Passphrase (shown in the installer's completion dialog, by "
          "the &quot;Tolvik Passphrase&quot; desktop launcher, or by <code>sudo /opt/sandbox/bin/tolvik-passphrase"
          "</code>)</label>\n";
  page += "<input type=\"password\" id=\"passphrase\" name=\"passphrase\" autocomplete=\"off\" autofocus required>\n";
  page += "<button type=\"submit\">Approve</button>\n";
  page += "</form>\n</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace brisk::oauth
