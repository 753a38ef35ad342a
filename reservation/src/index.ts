// The endpoint-reservation service: POST /v1/reservations gives an installation its
// public MCP endpoint and the token of the tunnel that serves it; DELETE releases them.
import { ConfigError, readSettings, type Env, type Settings } from "./env";
import { equalSecrets } from "./crypto";
import { error, json, RequestError } from "./http";
import { logEvent } from "./log";
import { parseReleaseRequest, parseReservationRequest, readBody, requireJsonContentType } from "./request";
import { release, reserve } from "./reserve";
import { cleanUp } from "./cleanup";

const RESERVATIONS_PATH = "/v1/reservations";

async function checkCredential(request: Request, settings: Settings): Promise<void> {
  if (!settings.requireCredential) return;
  const header = request.headers.get("Authorization") ?? "";
  const match = /^Bearer ([\x21-\x7e]+)$/.exec(header);
  if (match === null || !(await equalSecrets(match[1], settings.credential ?? ""))) {
    throw new RequestError(401, "invalid_credential", "A valid bearer credential is required.", {
      "WWW-Authenticate": 'Bearer realm="tolvik-reservation"',
    });
  }
}

async function handle(request: Request, env: Env): Promise<Response> {
  const url = new URL(request.url);
  if (url.pathname !== RESERVATIONS_PATH) {
    return error(404, "not_found", "No such resource.");
  }
  if (request.method !== "POST" && request.method !== "DELETE") {
    return error(405, "method_not_allowed", "Only POST and DELETE are allowed.", { Allow: "POST, DELETE" });
  }
  // Before any other work, so a flood costs little.
  const client = request.headers.get("CF-Connecting-IP") ?? "unknown";
  const { success } = await env.RATE_LIMITER.limit({ key: client });
  if (!success) {
    return error(429, "rate_limited", "Too many requests; try again in a minute.", { "Retry-After": "60" });
  }
  let settings: Settings;
  try {
    settings = readSettings(env);
  } catch (failure) {
    if (!(failure instanceof ConfigError)) throw failure;
    logEvent("misconfigured", { reason: failure.message });
    return error(500, "service_misconfigured", "The service is not configured.");
  }
  try {
    await checkCredential(request, settings);
    requireJsonContentType(request);
    if (request.method === "DELETE") {
      const body = parseReleaseRequest(await readBody(request));
      return json(200, await release(settings, env.DB, body.installationKey));
    }
    const body = parseReservationRequest(await readBody(request));
    return json(200, await reserve(settings, env.DB, body.installationKey));
  } catch (failure) {
    if (failure instanceof RequestError) return error(failure.status, failure.code, failure.message, failure.headers);
    throw failure;
  }
}

export default {
  async fetch(request: Request, env: Env): Promise<Response> {
    try {
      return await handle(request, env);
    } catch (failure) {
      logEvent("internal_error", { reason: failure instanceof Error ? failure.name : "unknown" });
      return error(500, "internal_error", "The service failed; try again later.");
    }
  },

  async scheduled(_controller: ScheduledController, env: Env, ctx: ExecutionContext): Promise<void> {
    const settings = readSettings(env);
    ctx.waitUntil(cleanUp(settings, env.DB, Date.now()));
  },
} satisfies ExportedHandler<Env>;
