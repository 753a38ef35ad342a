import { beforeEach, describe, expect, it, vi } from "vitest";
import { api, freshWorld, keyed, post, rows, testEnv } from "./harness";

beforeEach(freshWorld);

async function expectError(response: Response, status: number, code: string): Promise<void> {
  expect(response.status).toBe(status);
  expect(response.headers.get("Content-Type")).toBe("application/json; charset=utf-8");
  const body = (await response.json()) as { error: string; message: string };
  expect(body.error).toBe(code);
  expect(body.message.length).toBeGreaterThan(0);
}

describe("requests of the wrong size or shape", () => {
  const tooLong = JSON.stringify({ product: "Tolvik", version: "0.3.8", installation_key: "a".repeat(64), pad: "x".repeat(1000) });
  it.each([
    { name: "text that is not JSON", raw: "product=Tolvik", status: 400, code: "invalid_body" },
    { name: "an empty body", raw: "", status: 400, code: "invalid_body" },
    { name: "a JSON list", raw: '[{"product":"Tolvik","version":"0.3.8"}]', status: 400, code: "invalid_body" },
    { name: "another product", body: { product: "tolvik", version: "0.3.8" }, status: 400, code: "invalid_body" },
    { name: "no version", body: { product: "Tolvik" }, status: 400, code: "invalid_body" },
    { name: "a version that is not x.y.z", body: { product: "Tolvik", version: "0.3.8; rm" }, status: 400, code: "invalid_body" },
    { name: "a version that is a number", body: { product: "Tolvik", version: 3 }, status: 400, code: "invalid_body" },
    { name: "a short key", body: keyed("a".repeat(63)), status: 400, code: "invalid_body" },
    { name: "an upper-case key", body: keyed("A".repeat(64)), status: 400, code: "invalid_body" },
    { name: "a key that is not a string", body: { product: "Tolvik", version: "0.3.8", installation_key: 1 }, status: 400, code: "invalid_body" },
    { name: "an identifying member", body: { product: "Tolvik", version: "0.3.8", machine: "PC-01" }, status: 400, code: "invalid_body" },
    { name: "bytes that are not UTF-8", raw: new Uint8Array([0x7b, 0xff, 0x7d]), status: 400, code: "invalid_body" },
    { name: "a body over 1 KiB", raw: tooLong, status: 413, code: "body_too_large" },
    { name: "a form body", raw: "{}", headers: { "Content-Type": "application/x-www-form-urlencoded" }, status: 415, code: "unsupported_media_type" },
    { name: "a GET", method: "GET", status: 405, code: "method_not_allowed" },
    { name: "another path", path: "/v1/reservations/1", status: 404, code: "not_found" },
  ])("refuses $name with $status and makes no API call", async ({ status, code, ...options }) => {
    await expectError(await post(options), status, code);
    expect(api.calls).toEqual([]);
    expect(await rows()).toEqual([]);
  });

  it("takes a charset on the content type and a byte-order mark before the body", async () => {
    const raw = "\ufeff" + JSON.stringify({ product: "Tolvik", version: "0.3.8" });
    const response = await post({ raw, headers: { "Content-Type": "application/json; charset=utf-8" } });
    expect(response.status).toBe(200);
  });
});

describe("the rate limit", () => {
  it("refuses the 11th request of a minute from one address, and only that address", async () => {
    const address = "198.51.100.77";
    for (let i = 0; i < 10; i++) {
      expect((await post({ address, raw: "not json" })).status).toBe(400);
    }
    const limited = await post({ address, body: keyed("b".repeat(64)) });
    await expectError(limited, 429, "rate_limited");
    expect(limited.headers.get("Retry-After")).toBe("60");
    expect(api.calls).toEqual([]);
    expect((await post({ address: "198.51.100.78" })).status).toBe(200);
  });
});

describe("the daily cap", () => {
  it("refuses new reservations past the cap but still answers known keys", async () => {
    const env = { DAILY_CAP: "2" };
    expect((await post({ env, body: keyed("1".repeat(64)) })).status).toBe(200);
    expect((await post({ env })).status).toBe(200);
    const calls = api.calls.length;
    const refused = await post({ env, body: keyed("2".repeat(64)) });
    await expectError(refused, 503, "daily_cap_reached");
    expect(api.calls.length).toBe(calls);
    expect((await post({ env, body: keyed("1".repeat(64)) })).status).toBe(200);
    expect(await rows()).toHaveLength(2);
  });
});

describe("the bearer credential", () => {
  const credential = "s3cret-credential-for-tests";
  const env = { REQUIRE_CREDENTIAL: "true", RESERVATION_CREDENTIAL: credential };

  it.each([
    { name: "no Authorization header", headers: {} },
    { name: "a wrong credential", headers: { Authorization: "Bearer wrong-credential-of-some-length" } },
    { name: "the credential with another scheme", headers: { Authorization: `Basic ${credential}` } },
    { name: "the credential as a prefix", headers: { Authorization: `Bearer ${credential}x` } },
  ])("when required, refuses $name with 401", async ({ headers }) => {
    const response = await post({ env, headers });
    await expectError(response, 401, "invalid_credential");
    expect(response.headers.get("WWW-Authenticate")).toMatch(/^Bearer /);
    expect(api.calls).toEqual([]);
  });

  it("when required, reserves with the right credential", async () => {
    expect((await post({ env, headers: { Authorization: `Bearer ${credential}` } })).status).toBe(200);
  });

  it("when not required, ignores whatever credential comes", async () => {
    expect((await post({ headers: { Authorization: "Bearer anything" } })).status).toBe(200);
  });

  it.each([
    { name: "the credential is required but not set", env: { REQUIRE_CREDENTIAL: "true", RESERVATION_CREDENTIAL: undefined } },
    { name: "the API token is missing", env: { CLOUDFLARE_API_TOKEN: undefined } },
    { name: "the domain is not a domain", env: { ENDPOINT_DOMAIN: "https://tolvik.test/" } },
    { name: "the cap is not a number", env: { DAILY_CAP: "many" } },
  ])("answers 500 when $name, before any API call", async ({ env: broken }) => {
    await expectError(await post({ env: broken as object }), 500, "service_misconfigured");
    expect(api.calls).toEqual([]);
  });
});

describe("the API base", () => {
  it("is Cloudflare's own API unless set", async () => {
    const response = await post({ env: { CLOUDFLARE_API_BASE: undefined } });
    // The suite's fetch refuses anything but the test base, so this ends as an API failure.
    expect(response.status).toBe(502);
    const [input] = vi.mocked(globalThis.fetch).mock.calls[0];
    expect(String(input)).toBe(`https://api.cloudflare.com/client/v4/accounts/${testEnv.CLOUDFLARE_ACCOUNT_ID}/cfd_tunnel`);
  });
});
