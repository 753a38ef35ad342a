// Preloaded (node --import) into the conformance CLI, which has no option for
// a static bearer: every fetch it makes gets the passphrase header.
const passphrase = process.env.BRISKLET_E2E_BEARER;
if (!passphrase) throw new Error('BRISKLET_E2E_BEARER is not set');

const originalFetch = globalThis.fetch;
globalThis.fetch = (input, init = {}) => {
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  if (!headers.has('authorization')) headers.set('authorization', `Bearer ${passphrase}`);
  return originalFetch(input, { ...init, headers });
};

// Some scenarios send raw requests through undici rather than fetch: they go
// through the process-wide dispatcher, which adds the same header.
const { Agent, setGlobalDispatcher } = await import('undici');
class BearerAgent extends Agent {
  dispatch(options, handler) {
    const headers = options.headers;
    const named = (name) => (Array.isArray(headers)
      ? headers.some((h, i) => i % 2 === 0 && String(h).toLowerCase() === name)
      : Object.keys(headers ?? {}).some((k) => k.toLowerCase() === name));
    if (!named('authorization')) {
      const added = Array.isArray(headers)
        ? [...headers, 'authorization', `Bearer ${passphrase}`]
        : { ...(headers ?? {}), authorization: `Bearer ${passphrase}` };
      return super.dispatch({ ...options, headers: added }, handler);
    }
    return super.dispatch(options, handler);
  }
}
setGlobalDispatcher(new BearerAgent());
