// Test-only: exposes base/url to the differential suite in
// tests/e2e/url-differential.test.mjs. Reads one JSON request per line on
// stdin and writes one JSON line per request on stdout.
//
//   {"url": S, "base"?: S, "ops"?: OPS}
//     -> {"ok": false} or {"ok": true, "href", "protocol", "username",
//        "password", "host", "hostname", "port", "pathname", "search",
//        "hash", "origin", "entries"}: the URL after OPS ran on its
//        search params (as url.searchParams.* would).
//   {"params": S, "ops"?: OPS}  -> {"string", "entries"}: a SearchParams
//        built from S, after OPS.
//   OPS: [["append", name, value] | ["set", name, value] |
//         ["delete", name] | ["delete", name, value] | ["sort"]]
#include <boost/json.hpp>

#include <iostream>
#include <string>

#include "base/url.h"

namespace {

namespace json = boost::json;
using brisk::url::SearchParams;

std::string str(const json::value& v) { return std::string(v.as_string()); }

void apply(SearchParams& params, const json::value* ops) {
  if (!ops) return;
  for (const auto& op : ops->as_array()) {
    const auto& a = op.as_array();
    const auto& name = a.at(0).as_string();
    if (name == "append") params.append(str(a.at(1)), str(a.at(2)));
    else if (name == "set") params.set(str(a.at(1)), str(a.at(2)));
    else if (name == "delete" && a.size() == 3) params.remove(str(a.at(1)), str(a.at(2)));
    else if (name == "delete") params.remove(str(a.at(1)));
    else if (name == "sort") params.sort();
    else throw std::invalid_argument("unknown op");
  }
}

json::array entries(const SearchParams& params) {
  json::array out;
  for (const auto& [n, v] : params.entries()) out.push_back(json::array{json::string(n), json::string(v)});
  return out;
}

json::object answer(const json::object& request) {
  json::object out;
  const json::value* ops = request.if_contains("ops");
  if (const auto* text = request.if_contains("params")) {
    auto params = SearchParams::parse(str(*text));
    apply(params, ops);
    out["string"] = params.toString();
    out["entries"] = entries(params);
    return out;
  }
  const std::string input = str(request.at("url"));
  std::optional<brisk::url::Url> url;
  if (const auto* base = request.if_contains("base")) url = brisk::url::parse(input, str(*base));
  else url = brisk::url::parse(input);
  out["ok"] = url.has_value();
  if (!url) return out;
  auto params = SearchParams::of(*url);
  if (ops) {
    apply(params, ops);
    brisk::url::setSearchParams(*url, params);
  }
  out["href"] = url->href();
  out["protocol"] = url->protocol();
  out["username"] = url->username;
  out["password"] = url->password;
  out["host"] = url->hostWithPort();
  out["hostname"] = url->hostname();
  out["port"] = url->portString();
  out["pathname"] = url->pathname();
  out["search"] = url->search();
  out["hash"] = url->hash();
  out["origin"] = url->origin();
  out["entries"] = entries(params);
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    try {
      std::cout << json::serialize(answer(json::parse(line).as_object())) << '\n';
    } catch (const std::exception&) {
      std::cout << R"({"error":"bad request"})" << '\n';
    }
  }
  return 0;
}
