#include "manage/page.h"

#include <ctime>

#include "oauth/consent.h"

namespace brisk::manage {

namespace {

// The consent page's escaping: text and attribute values alike.
std::string esc(std::string_view value) { return oauth::htmlEscape(value); }

constexpr std::string_view kHead =
    "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"referrer\" content=\"same-origin\">\n"
    "<title>Tolvik — Conexões</title>\n<link rel=\"stylesheet\" href=\"/manage/style.css\">\n";

constexpr std::string_view kHeader =
    "<header class=\"brand\"><div class=\"logo\">T</div><div class=\"names\"><div class=\"word\">TOLVIK</div>"
    "<div class=\"tag\">SEU AGENTE AUTÔNOMO INTELIGENTE</div></div>"
    "<div class=\"slogan\">AUTOMATIZE.&nbsp; DELEGUE.&nbsp; EVOLUA.</div></header>\n";

constexpr std::string_view kHowToOpen =
    "<p>Para abrir esta página, use o botão <strong>Conexões</strong> da janela de status do Tolvik, ou rode no "
    "Windows:</p>\n<pre>wsl.exe -d Tolvik -u root -- /opt/sandbox/bin/tolvik-manage</pre>\n"
    "<p class=\"muted\">O comando mostra um link que abre esta página uma vez, por até 5 minutos, neste "
    "computador.</p>\n";

std::string countText(std::size_t n) { return std::to_string(n); }

std::string clientRows(const PageData& d) {
  std::string html;
  for (const ClientRow& c : d.clients) {
    html += "<tr><td class=\"name\">" + esc(c.name) + "</td><td class=\"identity\">";
    if (c.byDocument)
      html += "documento de metadados<br><code>" + esc(c.clientId) + "</code>";
    else
      html += "registrado<br><code>" + esc(c.clientId) + "</code>";
    html += "</td><td>" + esc(localTime(c.approvedAt)) + "</td><td>" + esc(localTime(c.lastUsedAt)) + "</td><td>" +
            countText(c.calls24h) + "</td><td>";
    html += "<form method=\"post\" action=\"/manage/end\" class=\"end\" data-name=\"" + esc(c.name) + "\">"
            "<input type=\"hidden\" name=\"form_token\" value=\"" + esc(d.formToken) + "\">"
            "<input type=\"hidden\" name=\"client_id\" value=\"" + esc(c.clientId) + "\">"
            "<button type=\"submit\">Encerrar acesso</button></form>";
    html += "</td></tr>\n";
  }
  html += "<tr class=\"road\"><td class=\"name\">Passphrase (linha de comando)</td><td class=\"identity\">quem "
          "envia a passphrase como Bearer</td><td>—</td><td>" + esc(localTime(d.passphraseLastUse)) + "</td><td>" +
          countText(d.passphraseCalls24h) + "</td><td class=\"muted\">Para encerrar, troque a passphrase: "
          "<code>tolvik-passphrase --rotate</code> (encerra também todos os clientes acima).</td></tr>\n";
  return html;
}

std::string activityRows(const PageData& d) {
  if (d.recent.empty()) return "<tr><td colspan=\"5\" class=\"muted\">Nenhuma chamada registrada ainda.</td></tr>\n";
  std::string html;
  for (const auto& call : d.recent) {
    std::string outcome = call.outcome;
    const char* kind = outcome.starts_with("ok") ? "ok" : "fail";
    html += "<tr><td>" + esc(localTime(call.atMs)) + "</td><td>" + esc(call.caller) + "</td><td><code>" +
            esc(call.tool) + "</code></td><td class=\"summary\"><code>" + esc(call.arguments) +
            "</code></td><td class=\"" + kind + "\">" + esc(outcome) + " (" + std::to_string(call.elapsedMs) +
            " ms)</td></tr>\n";
  }
  return html;
}

std::string jobsBlock(const PageData& d) {
  std::string list, budget;
  std::string_view rest = d.jobsText;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    if (line.starts_with("[jobs folder:"))
      budget = std::string(line);
    else if (line != "No jobs.")
      list += "<li><code>" + esc(line) + "</code></li>\n";
  }
  std::string html = list.empty() ? "<p class=\"muted\">Nenhuma tarefa em segundo plano.</p>\n"
                                  : "<ul class=\"jobs\">\n" + list + "</ul>\n";
  if (!budget.empty()) html += "<p class=\"budget\">Uso da pasta de tarefas: <code>" + esc(budget) + "</code></p>\n";
  return html;
}

}  // namespace

std::string localTime(std::int64_t ms) {
  if (ms <= 0) return "—";
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%d/%m/%Y %H:%M:%S", &tm);
  return out;
}

std::string managePage(const PageData& d) {
  std::string html(kHead);
  html += "<script src=\"/manage/page.js\" defer></script>\n</head>\n<body>\n";
  html += kHeader;
  html += "<main>\n<h1>Conexões</h1>\n";
  html += "<p class=\"muted\">Quem pode usar o sandbox pela internet e o que fez. Os dados se atualizam sozinhos "
          "enquanto esta página está aberta.</p>\n";
  html += "<div id=\"notice\" data-live>";
  if (!d.notice.empty()) html += "<p class=\"notice\">" + esc(d.notice) + "</p>";
  html += "</div>\n";
  html += "<section><h2>Clientes conectados</h2>\n<div class=\"scroll\"><table>\n<thead><tr><th>Cliente</th>"
          "<th>Identidade</th><th>Aprovado em</th><th>Último uso</th><th>Chamadas (24 h)</th><th></th></tr></thead>\n"
          "<tbody id=\"clients\" data-live>\n" + clientRows(d) + "</tbody>\n</table></div>\n";
  html += "<p class=\"muted\">O nome de cada cliente é o que ele mesmo declarou. \"Encerrar acesso\" revoga na "
          "hora todos os tokens do cliente e o esquece de vez: para voltar, ele precisa da passphrase de novo.</p>\n"
          "</section>\n";
  html += "<section><h2>Atividade recente</h2>\n<p class=\"muted\">As últimas " + std::to_string(kShownCalls) +
          " chamadas de ferramentas, da mais nova para a mais antiga.</p>\n<div class=\"scroll\"><table>\n"
          "<thead><tr><th>Quando</th><th>Cliente</th><th>Ferramenta</th><th>Resumo</th><th>Resultado</th></tr>"
          "</thead>\n<tbody id=\"activity\" data-live>\n" + activityRows(d) + "</tbody>\n</table></div>\n</section>\n";
  html += "<section><h2>Tarefas em segundo plano</h2>\n<div id=\"jobs\" data-live>\n" + jobsBlock(d) + "</div>\n"
          "</section>\n";
  html += "<p class=\"muted\" id=\"updated\" data-live>Atualizado em " + esc(localTime(d.now)) + ".</p>\n";
  html += "</main>\n</body>\n</html>\n";
  return html;
}

std::string signedOutPage(std::string_view why) {
  std::string html(kHead);
  html += "</head>\n<body>\n";
  html += kHeader;
  html += "<main>\n<h1>Conexões</h1>\n";
  if (!why.empty()) html += "<p class=\"notice\">" + esc(why) + "</p>\n";
  html += kHowToOpen;
  html += "</main>\n</body>\n</html>\n";
  return html;
}

std::string_view pageStyle() {
  return R"(* { box-sizing: border-box; }
body { margin: 0; background: #0d121e; color: #ffffff; font: 15px "Segoe UI", system-ui, sans-serif; }
.brand { display: flex; align-items: center; gap: 16px; height: 132px; padding: 0 28px; background: #051028; }
.logo { width: 76px; height: 76px; display: flex; align-items: center; justify-content: center; background: #474aee;
  font: 900 45px "Segoe UI Black", "Segoe UI", sans-serif; }
.word { font: 900 41px "Segoe UI Black", "Segoe UI", sans-serif; line-height: 1; }
.tag { margin-top: 6px; color: #49a9ff; font: 600 12px "Segoe UI Semibold", "Segoe UI", sans-serif; }
.slogan { margin-left: 24px; color: #b0c8ff; font: 600 16px "Segoe UI Semibold", "Segoe UI", sans-serif; }
main { max-width: 1180px; padding: 8px 32px 40px; }
h1 { font: 600 24px "Segoe UI Semibold", "Segoe UI", sans-serif; margin: 24px 0 6px; }
h2 { font: 600 18px "Segoe UI Semibold", "Segoe UI", sans-serif; margin: 28px 0 8px; }
.muted { color: #d3d3d3; }
.notice { color: #f0e68c; }
.scroll { overflow-x: auto; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; vertical-align: top; padding: 7px 10px; border-bottom: 1px solid #27304a; }
th { color: #b0c8ff; font-weight: 600; }
td.name { font-weight: 600; overflow-wrap: anywhere; }
td.identity, td.summary { overflow-wrap: anywhere; max-width: 420px; }
code, pre { font-family: Consolas, "DejaVu Sans Mono", monospace; font-size: 13px; color: #d3d3d3; }
pre { background: #051028; padding: 10px 14px; overflow-x: auto; }
tr.road td { background: #111a2e; }
td.ok { color: #44da90; }
td.fail { color: #f0e68c; }
button { padding: 7px 14px; font: inherit; color: #ffffff; background: #2a69f5; border: 0; cursor: pointer; }
button:hover { background: #1f55d0; }
ul.jobs { padding-left: 20px; }
)";
}

std::string_view pageScript() {
  return R"('use strict';
// Keeps the live parts of the page current without reloading it, so the
// reader keeps their place; asks before ending a client's access.
document.addEventListener('submit', (event) => {
  const form = event.target;
  if (form.classList && form.classList.contains('end') &&
      !window.confirm('Encerrar o acesso de "' + form.dataset.name + '"? Ele precisará da passphrase para voltar.'))
    event.preventDefault();
});
async function refresh() {
  let answer;
  try {
    answer = await fetch('/manage', { credentials: 'same-origin', cache: 'no-store', headers: { 'X-Refresh': '1' } });
  } catch (e) {
    return true;  // the server is restarting: try again later
  }
  const page = new DOMParser().parseFromString(await answer.text(), 'text/html');
  if (answer.status !== 200) {
    const notice = document.getElementById('notice');
    if (notice) notice.textContent = 'A sessão terminou: abra um novo link para continuar vendo os dados.';
    return false;
  }
  for (const fresh of page.querySelectorAll('[data-live]')) {
    const here = document.getElementById(fresh.id);
    if (here && fresh.id !== 'notice' && here.innerHTML !== fresh.innerHTML) here.innerHTML = fresh.innerHTML;
  }
  return true;
}
(function loop() {
  setTimeout(async () => { if (await refresh()) loop(); }, 5000);
})();
)";
}

}  // namespace brisk::manage
