// Serves the Worker on loopback inside workerd (Miniflare), built exactly as
// `wrangler deploy` builds it, with a local D1 and the Cloudflare API answered by the
// mock on another loopback port. Used by the wizard's suite against the Worker and by
// the latency benchmark. Needs the Node that wrangler needs (22).
import { execFile } from "node:child_process";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { convertV4MiniflareOptions, Miniflare } from "miniflare";
import { CloudflareApiMock } from "../test/cloudflare-api-mock.mjs";

const root = new URL("..", import.meta.url).pathname;

export const TEST_SETTINGS = {
  CLOUDFLARE_API_TOKEN: "local-api-token",
  CLOUDFLARE_ACCOUNT_ID: "0123456789abcdef0123456789abcdef",
  CLOUDFLARE_ZONE_ID: "fedcba9876543210fedcba9876543210",
  ENDPOINT_DOMAIN: "tolvik.test",
};

async function build(outdir) {
  const wrangler = join(root, "node_modules/wrangler/bin/wrangler.js");
  await promisify(execFile)(process.execPath, [wrangler, "deploy", "--dry-run", "--outdir", outdir], {
    cwd: root,
    env: { ...process.env, WRANGLER_SEND_METRICS: "false", CI: "true" },
  });
}

// The migrations as single statements, in file order.
async function migrationStatements() {
  const dir = join(root, "migrations");
  const files = (await readdir(dir)).filter((f) => f.endsWith(".sql")).sort();
  const statements = [];
  for (const file of files) {
    const text = (await readFile(join(dir, file), "utf8")).replace(/--.*$/gm, "");
    statements.push(...text.split(";").map((s) => s.trim()).filter(Boolean));
  }
  return statements;
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

// The mock API over HTTP, plus GET /__state, which lets a test see what the mock holds.
async function startMockServer(mock) {
  const server = createServer(async (req, res) => {
    try {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const body = Buffer.concat(chunks);
      let response;
      if (req.url === "/__state") {
        const tunnels = mock.liveTunnels().map((t) => ({ id: t.id, name: t.name, token: mock.tokenOf(t.id) }));
        response = Response.json({ tunnels, records: [...mock.records.values()], unexpected: mock.unexpected });
      } else {
        const request = new Request(`http://${req.headers.host}${req.url}`, {
          method: req.method,
          headers: Object.entries(req.headers).filter(([, v]) => typeof v === "string"),
          body: body.length > 0 ? body : undefined,
        });
        response = await mock.handle(request);
      }
      res.writeHead(response.status, Object.fromEntries(response.headers));
      res.end(Buffer.from(await response.arrayBuffer()));
    } catch (error) {
      mock.unexpected.push(`mock server failure: ${error}`);
      res.writeHead(500).end();
    }
  });
  const port = await listen(server);
  return { server, url: `http://127.0.0.1:${port}` };
}

export async function startLocalService(options = {}) {
  const work = await mkdtemp(join(tmpdir(), "tolvik-reservation-"));
  try {
    return await start(work, options);
  } catch (error) {
    await rm(work, { recursive: true, force: true });
    throw error;
  }
}

async function start(work, { vars = {}, rateLimit = 10, quiet = false }) {
  await build(join(work, "dist"));
  const mock = new CloudflareApiMock({
    base: "http://127.0.0.1/client/v4", // replaced below once the port is known
    token: TEST_SETTINGS.CLOUDFLARE_API_TOKEN,
    accountId: TEST_SETTINGS.CLOUDFLARE_ACCOUNT_ID,
    zoneId: TEST_SETTINGS.CLOUDFLARE_ZONE_ID,
    zoneName: TEST_SETTINGS.ENDPOINT_DOMAIN,
  });
  const mockServer = await startMockServer(mock);
  mock.base = `${mockServer.url}/client/v4`;
  const toml = await readFile(join(root, "wrangler.toml"), "utf8");
  const compatibilityDate = /^compatibility_date = "([0-9-]+)"/m.exec(toml)[1];
  const mf = new Miniflare(convertV4MiniflareOptions({
    host: "127.0.0.1",
    port: 0,
    // A fixed request.cf, so nothing is fetched to fill it.
    cf: { country: "BR", colo: "GRU" },
    ...(quiet ? { handleStructuredLogs: () => {} } : {}),
    workers: [
      {
        name: "tolvik-reservation",
        modules: true,
        scriptPath: join(work, "dist/index.js"),
        modulesRoot: join(work, "dist"),
        compatibilityDate,
        d1Databases: { DB: "local-reservations" },
        ratelimits: { RATE_LIMITER: { namespace_id: "1501", simple: { limit: rateLimit, period: 60 } } },
        bindings: {
          REQUIRE_CREDENTIAL: "false",
          DAILY_CAP: "500",
          STALE_AFTER_DAYS: "60",
          CLEANUP_BATCH: "40",
          ...TEST_SETTINGS,
          CLOUDFLARE_API_BASE: mock.base,
          ...vars,
        },
      },
    ],
  }));
  const url = await mf.ready;
  const db = await mf.getD1Database("DB");
  await db.batch((await migrationStatements()).map((sql) => db.prepare(sql)));
  return {
    url: new URL("/v1/reservations", url).href,
    mock,
    mockUrl: mockServer.url,
    async stop() {
      await mf.dispose();
      await new Promise((resolve) => mockServer.server.close(resolve));
      await rm(work, { recursive: true, force: true });
    },
  };
}
