// Bindings, variables and secrets of the Worker (wrangler.toml and `wrangler secret put`).
export interface Env {
  DB: D1Database;
  RATE_LIMITER: RateLimit;
  CLOUDFLARE_API_TOKEN?: string;
  CLOUDFLARE_ACCOUNT_ID?: string;
  CLOUDFLARE_ZONE_ID?: string;
  // Only tests and local runs change it; production talks to Cloudflare's own API.
  CLOUDFLARE_API_BASE?: string;
  ENDPOINT_DOMAIN?: string;
  REQUIRE_CREDENTIAL?: string;
  RESERVATION_CREDENTIAL?: string;
  DAILY_CAP?: string;
  STALE_AFTER_DAYS?: string;
  CLEANUP_BATCH?: string;
}

export interface Settings {
  apiBase: string;
  apiToken: string;
  accountId: string;
  zoneId: string;
  domain: string;
  requireCredential: boolean;
  credential: string | undefined;
  dailyCap: number;
  staleAfterDays: number;
  cleanupBatch: number;
}

export class ConfigError extends Error {}

const DEFAULT_API_BASE = "https://api.cloudflare.com/client/v4";

function positiveInteger(name: string, value: string | undefined, fallback: number): number {
  if (value === undefined || value === "") return fallback;
  if (!/^[0-9]{1,9}$/.test(value) || Number(value) < 1) {
    throw new ConfigError(`${name} must be a positive integer`);
  }
  return Number(value);
}

function required(name: string, value: string | undefined): string {
  if (value === undefined || value.trim() === "") throw new ConfigError(`${name} is not set`);
  return value.trim();
}

// Reads the settings once per request; a missing secret is a configuration error
// that the caller answers with 500 and logs, never a half-working reservation.
export function readSettings(env: Env): Settings {
  const requireCredential = env.REQUIRE_CREDENTIAL === "true";
  if (env.REQUIRE_CREDENTIAL !== undefined && !["true", "false", ""].includes(env.REQUIRE_CREDENTIAL)) {
    throw new ConfigError('REQUIRE_CREDENTIAL must be "true" or "false"');
  }
  if (requireCredential && (env.RESERVATION_CREDENTIAL ?? "").length < 16) {
    throw new ConfigError("REQUIRE_CREDENTIAL is on but RESERVATION_CREDENTIAL is unset or shorter than 16 characters");
  }
  const domain = required("ENDPOINT_DOMAIN", env.ENDPOINT_DOMAIN).toLowerCase();
  if (!/^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}$/.test(domain)) {
    throw new ConfigError("ENDPOINT_DOMAIN is not a domain name");
  }
  const apiBase = (env.CLOUDFLARE_API_BASE ?? "").trim() || DEFAULT_API_BASE;
  return {
    apiBase: apiBase.replace(/\/+$/, ""),
    apiToken: required("CLOUDFLARE_API_TOKEN", env.CLOUDFLARE_API_TOKEN),
    accountId: required("CLOUDFLARE_ACCOUNT_ID", env.CLOUDFLARE_ACCOUNT_ID),
    zoneId: required("CLOUDFLARE_ZONE_ID", env.CLOUDFLARE_ZONE_ID),
    domain,
    requireCredential,
    credential: env.RESERVATION_CREDENTIAL,
    dailyCap: positiveInteger("DAILY_CAP", env.DAILY_CAP, 500),
    staleAfterDays: positiveInteger("STALE_AFTER_DAYS", env.STALE_AFTER_DAYS, 60),
    cleanupBatch: positiveInteger("CLEANUP_BATCH", env.CLEANUP_BATCH, 40),
  };
}
