import { cloudflareTest, readD1Migrations } from "@cloudflare/vitest-pool-workers";
import { defineConfig } from "vitest/config";

export default defineConfig(async () => {
  const migrations = await readD1Migrations("migrations");
  return {
    plugins: [
      cloudflareTest({
        wrangler: { configPath: "./wrangler.toml" },
        miniflare: {
          // Test values: the suite's mock API knows the same ones.
          bindings: {
            TEST_MIGRATIONS: migrations,
            CLOUDFLARE_API_BASE: "https://api.cloudflare.test/client/v4",
            CLOUDFLARE_API_TOKEN: "test-api-token",
            CLOUDFLARE_ACCOUNT_ID: "0123456789abcdef0123456789abcdef",
            CLOUDFLARE_ZONE_ID: "fedcba9876543210fedcba9876543210",
            ENDPOINT_DOMAIN: "tolvik.test",
          },
        },
      }),
    ],
    // Log lines show only for a failing test.
    test: { include: ["test/**/*.test.ts"], silent: "passed-only" },
  };
});
