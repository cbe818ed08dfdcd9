// Client of the program's local API. Every path is relative to "/api".

import { storeGet, storeSet } from './util.js';

export const TOKEN_KEY = 'vtl_token';

// A frozen or busy program must not leave the page waiting with live-looking
// figures: reads give up after 5 s. Writes may wait for the engine to stop a
// running download, so they get longer; a call can name its own time
// (timeout 0: none, for the system's folder dialog, which waits for the user).
export const READ_TIMEOUT_MS = 5000;
export const WRITE_TIMEOUT_MS = 30000;

export class ApiError extends Error {
  constructor(message, status, code) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code || '';
  }
}

// createApi({fetch, onLocked}) gives an independent client; the page uses the
// shared one exported as `api`.
export function createApi(opts = {}) {
  const doFetch = opts.fetch || ((...a) => globalThis.fetch(...a));
  let token = opts.token !== undefined ? opts.token : (storeGet(TOKEN_KEY) || '');
  let onLocked = opts.onLocked || null;
  // A dialog opened by the browser extension holds a token of its own that
  // reaches that dialog only; it is never stored, where it would take the
  // place of the interface's token for every window.
  let scoped = false;

  async function call(method, path, body, o = {}) {
    const headers = {};
    if (token && !o.noToken) headers['X-VTL-Token'] = token;
    const init = { method, headers, cache: 'no-store', credentials: 'same-origin' };
    if (body !== undefined && o.type) {
      // A file as it is (a .torrent): its own type, no JSON around it.
      headers['Content-Type'] = o.type;
      init.body = body;
    } else if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (o.keepalive) init.keepalive = true;
    const limit = o.timeout !== undefined ? o.timeout : (method === 'GET' ? READ_TIMEOUT_MS : WRITE_TIMEOUT_MS);
    let timer = 0;
    let timedOut = false;
    if (limit > 0 && typeof AbortController !== 'undefined') {
      const ctl = new AbortController();
      init.signal = ctl.signal;
      timer = setTimeout(() => { timedOut = true; ctl.abort(); }, limit);
    }
    let res;
    let text = '';
    try {
      try {
        res = await doFetch('/api' + path, init);
      } catch {
        throw timedOut ? new ApiError('timeout', 0, 'timeout') : new ApiError('offline', 0, 'offline');
      }
      try { text = await res.text(); } catch { if (timedOut) throw new ApiError('timeout', 0, 'timeout'); text = ''; }
    } finally {
      clearTimeout(timer);
    }
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch { data = null; }
    if (res.status === 401) {
      if (!o.quiet && onLocked) onLocked();
      throw new ApiError('unauthorized', 401, data && data.code);
    }
    if (!res.ok) {
      const msg = data && typeof data.error === 'string' && data.error ? data.error : 'HTTP ' + res.status;
      throw new ApiError(msg, res.status, data && data.code);
    }
    return data && typeof data === 'object' ? data : {};
  }

  return {
    call,
    get: (path, o) => call('GET', path, undefined, o),
    post: (path, body, o) => call('POST', path, body === undefined ? {} : body, o),
    put: (path, body, o) => call('PUT', path, body, o),
    postFile: (path, file, type, o) => call('POST', path, file, { ...(o || {}), type }),
    get token() { return token; },
    get scoped() { return scoped; },
    setToken(t) {
      token = t || '';
      scoped = false;
      // A page without local storage still keeps the token in memory.
      storeSet(TOKEN_KEY, token || null);
    },
    setLockedHandler(fn) { onLocked = fn; },
    // Turns a one-time window code into the interface token.
    async exchange(code) {
      const r = await call('POST', '/auth/exchange', { code }, { noToken: true, quiet: true });
      if (r && typeof r.token === 'string' && r.token) {
        if (r.scope === 'dialog') {
          token = r.token;
          scoped = true;
        } else {
          this.setToken(r.token);
        }
        return true;
      }
      return false;
    },
  };
}

export const api = createApi();
