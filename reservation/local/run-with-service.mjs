// Runs one command against the Worker served on loopback (see service.mjs), with the
// service's address, its bearer credential and the mock API's address in the
// environment, then fails if the mock saw any request it did not expect.
//
//   node run-with-service.mjs -- COMMAND [ARGUMENTS...]
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { startLocalService } from "./service.mjs";

const separator = process.argv.indexOf("--");
const command = process.argv.slice(separator + 1);
if (separator < 0 || command.length === 0) {
  console.error("usage: run-with-service.mjs -- COMMAND [ARGUMENTS...]");
  process.exit(2);
}

// The service runs as deployed with the credential required, so the suite proves both.
const credential = randomBytes(24).toString("hex");
// The rate limit has tests of its own; here it would only cap how many cases a suite has.
const service = await startLocalService({ vars: { REQUIRE_CREDENTIAL: "true", RESERVATION_CREDENTIAL: credential }, rateLimit: 1000 });
let code = 1;
try {
  code = await new Promise((resolve, reject) => {
    const child = spawn(command[0], command.slice(1), {
      stdio: "inherit",
      env: {
        ...process.env,
        TOLVIK_TEST_RESERVATION_URL: service.url,
        TOLVIK_TEST_RESERVATION_CREDENTIAL: credential,
        TOLVIK_TEST_CLOUDFLARE_MOCK_URL: service.mockUrl,
      },
    });
    child.once("error", reject);
    child.once("exit", (status, signal) => resolve(signal ? 1 : status));
  });
  if (service.mock.unexpected.length > 0) {
    console.error("The Cloudflare API mock got requests it did not expect:\n" + service.mock.unexpected.join("\n"));
    code = code || 1;
  }
} finally {
  await service.stop();
}
process.exit(code);
