// What every test file needs: the Worker called directly with the test env, a fresh
// database, and outbound fetch answered by the API mock (anything else throws).
import { applyD1Migrations, createExecutionContext, createScheduledController, env, waitOnExecutionContext } from "cloudflare:test";
import { vi } from "vitest";
import worker from "../src/index";
import type { Env } from "../src/env";
import { CloudflareApiMock } from "./cloudflare-api-mock.mjs";

export const testEnv = env as unknown as Env & { TEST_MIGRATIONS: never };

export const api = new CloudflareApiMock({
  base: testEnv.CLOUDFLARE_API_BASE!,
  token: testEnv.CLOUDFLARE_API_TOKEN!,
  accountId: testEnv.CLOUDFLARE_ACCOUNT_ID!,
  zoneId: testEnv.CLOUDFLARE_ZONE_ID!,
  zoneName: testEnv.ENDPOINT_DOMAIN!,
});

export async function freshWorld(): Promise<void> {
  await applyD1Migrations(testEnv.DB, testEnv.TEST_MIGRATIONS);
  await testEnv.DB.batch([testEnv.DB.prepare("DELETE FROM reservations"), testEnv.DB.prepare("DELETE FROM daily_counts")]);
  api.reset();
  vi.restoreAllMocks();
  vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const request = new Request(input as RequestInfo, init);
    if (!request.url.startsWith(testEnv.CLOUDFLARE_API_BASE! + "/")) {
      throw new Error(`unexpected outbound fetch: ${request.method} ${request.url}`);
    }
    return api.handle(request);
  });
}

let nextAddress = 0;
// A new client address per call keeps the rate limit out of tests about other things.
export function freshAddress(): string {
  nextAddress++;
  return `2001:db8::${nextAddress.toString(16)}`;
}

export interface PostOptions {
  body?: unknown;
  raw?: string | Uint8Array;
  headers?: Record<string, string>;
  address?: string;
  env?: Partial<Env>;
  method?: string;
  path?: string;
}

export async function post(options: PostOptions = {}): Promise<Response> {
  const headers: Record<string, string> = {
    "Content-Type": "application/json",
    "User-Agent": "Tolvik-Installer/0.3.8",
    "CF-Connecting-IP": options.address ?? freshAddress(),
    ...options.headers,
  };
  const method = options.method ?? "POST";
  const body = method === "GET" ? undefined : options.raw ?? JSON.stringify(options.body ?? { product: "Tolvik", version: "0.3.8" });
  const request = new Request(`https://endpoints.tolvik.test${options.path ?? "/v1/reservations"}`, { method, headers, body });
  return worker.fetch(request, { ...testEnv, ...options.env });
}

export function keyed(key: string): { product: string; version: string; installation_key: string } {
  return { product: "Tolvik", version: "0.3.8", installation_key: key };
}

export async function runCleanup(envOverrides: Partial<Env> = {}): Promise<void> {
  const ctx = createExecutionContext();
  await worker.scheduled(createScheduledController({ scheduledTime: Date.now(), cron: "23 4 * * *" }), { ...testEnv, ...envOverrides }, ctx);
  await waitOnExecutionContext(ctx);
}

export async function rows(): Promise<Record<string, unknown>[]> {
  return (await testEnv.DB.prepare("SELECT * FROM reservations ORDER BY id").all()).results;
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}
