// Serves the endpoint-reservation Worker on loopback with its mocked Cloudflare API
// (reservation/local) until SIGTERM, for the rehearsal's wizard. Writes its address and
// credential as JSON to the file given as the first argument; on SIGTERM it fails when
// the mock got a request it did not expect.
import { randomBytes } from 'node:crypto';
import { writeFile, rename } from 'node:fs/promises';
import { startLocalService } from '../../reservation/local/service.mjs';

const out = process.argv[2];
const credential = randomBytes(24).toString('hex');
const service = await startLocalService({ vars: { REQUIRE_CREDENTIAL: 'true', RESERVATION_CREDENTIAL: credential } });
await writeFile(`${out}.tmp`, JSON.stringify({ url: service.url, credential, mockUrl: service.mockUrl }));
await rename(`${out}.tmp`, out);
console.log(`reservation service on ${service.url}`);

process.once('SIGTERM', async () => {
  const unexpected = service.mock.unexpected;
  await service.stop();
  if (unexpected.length > 0) {
    console.error(`the Cloudflare API mock got requests it did not expect:\n${unexpected.join('\n')}`);
    process.exit(1);
  }
  process.exit(0);
});
