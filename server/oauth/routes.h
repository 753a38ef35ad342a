// The gate's public routes: discovery documents, client registration, the
// authorization endpoint with its consent page, and the token endpoint.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/router.h"
#include "oauth/gate.h"

namespace brisk::oauth {

// Request parameters by name, as every OAuth endpoint reads them: the first
// of a repeated name wins, and a JSON member that is not text counts as
// absent.
using Params = std::map<std::string, std::string, std::less<>>;
Params queryParams(const http::Request& req);
Params bodyParams(const http::Request& req);
std::optional<std::string_view> param(const Params& p, std::string_view name);

// An OAuth error answer: JSON with `error` and, if given, `error_description`,
// never cached.
http::Response oauthError(std::string_view error, std::optional<std::string_view> description = std::nullopt,
                          unsigned status = 400);

http::Response protectedResourceMetadata(const http::Request& req);
http::Response authorizationServerMetadata(const http::Request& req);
http::Response registerClient(Gate& gate, const http::Request& req);
http::Response authorizeGet(Gate& gate, const http::Request& req);
http::Response authorizePost(Gate& gate, const http::Request& req);
http::Response token(Gate& gate, const http::Request& req);

// The redirect URI with the parameters set in order (as URLSearchParams
// set() does) and the query written out again in form encoding; nothing
// when the URI does not parse as an absolute URL.
std::optional<std::string> buildRedirect(std::string_view redirectUri,
                                         const std::vector<std::pair<std::string, std::string>>& params);

void mountRoutes(http::Router& app, std::shared_ptr<Gate> gate);

}  // namespace brisk::oauth
