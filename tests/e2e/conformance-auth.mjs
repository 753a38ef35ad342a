// Preloaded (node --import) into the conformance CLI, which has no option for
// a static bearer: every fetch it makes gets the passphrase header, and so
// does every request it sends with undici (conformance-undici.mjs).
import { register } from 'node:module';

const passphrase = process.env.BRISKLET_E2E_BEARER;
if (!passphrase) throw new Error('BRISKLET_E2E_BEARER is not set');

const originalFetch = globalThis.fetch;
globalThis.fetch = (input, init = {}) => {
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  if (!headers.has('authorization')) headers.set('authorization', `Bearer ${passphrase}`);
  return originalFetch(input, { ...init, headers });
};

register(new URL('./conformance-undici.mjs', import.meta.url));
