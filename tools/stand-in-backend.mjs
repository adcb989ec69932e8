#!/usr/bin/env node
// A STAND-IN for the hosted sign-in backend, for running Tessivane and its tests
// without the real service. It listens on 127.0.0.1 only and answers the auth
// endpoints the real backend's client libraries call, for one local account:
//
//   GET  /auth/v1/authorize?provider=google&redirect_to=…&code_challenge=…&code_challenge_method=s256
//        no Google page: it sends the browser straight back to
//        tessivane://auth-callback?code=… (or ?error=… when the request is wrong)
//   POST /auth/v1/token?grant_type=pkce            {"auth_code", "code_verifier"}
//   POST /auth/v1/token?grant_type=refresh_token   {"refresh_token"}
//   GET  /auth/v1/user                             (Authorization: Bearer <access token>)
//   POST /auth/v1/logout?scope=global|local|others (Authorization: Bearer <access token>)
//
// Every API request must carry the anonymous key in its "apikey" header (the
// authorize page is opened by a browser, without it). As the real service does:
//   - a code is good for one exchange within five minutes (then 422
//     flow_state_expired), with the verifier whose SHA-256 challenge it was issued
//     for; a wrong verifier is refused and does not use the code up;
//   - refresh tokens rotate. A used one is still answered with the session's current
//     tokens when it is the parent of the active one (the client lost the answer) or
//     when it was used within the reuse interval (10 s); any other reuse is refused
//     with refresh_token_already_used and ends the session (the whole token family);
//   - a sign-out with a token of a session that has ended answers 403
//     session_not_found, with an expired or unknown token 403 bad_jwt.
//
// Only for tests and local runs, never a real account service:
//   /__stand-in/log      GET: the requests seen (method, path, grant_type, scope, status; no secrets)
//   /__stand-in/revoke   POST: ends every session, as a sign-out elsewhere would
//   /__stand-in/garbage  POST: from now on every auth endpoint answers 200 with HTML
//                        (POST /__stand-in/garbage?on=0 ends that)
//   /__stand-in/misbehave POST {"mode": …}: from now on every auth API endpoint
//                        (not the authorize page) misbehaves:
//                        "trickle"  a 200 JSON answer that sends one byte every 100 ms, forever
//                        "flood"    a 200 JSON answer of 64 MiB
//                        "answer"   {"status", "contentType", "body"} as given, such as a
//                                   captive portal's page
//                        "off"      answers as it should again
//
// Usage: node tools/stand-in-backend.mjs [--port N] [--anon-key K] [--expires-in SECONDS]
//                                        [--email ADDRESS] [--name "FULL NAME"]
//                                        [--reuse-interval SECONDS] [--code-lifetime SECONDS]
// The first line on standard output is "stand-in backend listening on http://127.0.0.1:<port>".
// Point the app at it with SUPABASE_URL=http://127.0.0.1:<port> SUPABASE_ANON_KEY=<key>.

import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { createServer } from 'node:http';

const REDIRECT = 'tessivane://auth-callback';

function option(name, fallback) {
    const at = process.argv.indexOf(`--${name}`);
    return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const port = Number(option('port', '0'));
const anonKey = option('anon-key', 'stand-in-anon-key');
const expiresIn = Number(option('expires-in', '3600'));
const reuseIntervalMs = Number(option('reuse-interval', '10')) * 1000;
const codeLifetimeMs = Number(option('code-lifetime', '300')) * 1000;
const user = {
    id: '6f1c2a8e-4b7d-4e3a-9c55-0d2f8b1a7e42',
    aud: 'authenticated',
    role: 'authenticated',
    email: option('email', 'local.user@example.com'),
    app_metadata: { provider: 'google', providers: ['google'] },
    user_metadata: { full_name: option('name', 'Local User') },
    created_at: '2026-01-01T00:00:00Z',
};

const codes = new Map();        // code -> { challenge, issued }
const accessTokens = new Map(); // token -> { session, expires }
const refreshTokens = new Map(); // token -> { session, parent, revokedAt }
const activeRefresh = new Map(); // session -> its active refresh token
const endedSessions = new Set();
const log = [];
let garbage = false;
let misbehaviour = { mode: 'off' };

const token = () => randomBytes(32).toString('base64url');

// New tokens for the session: a new refresh token (a child of `parent`), or
// the active one again when `refresh` is given.
function issueSession(sessionId, { parent = null, refresh = null } = {}) {
    const access = token();
    const expiresAt = Math.floor(Date.now() / 1000) + expiresIn;
    accessTokens.set(access, { session: sessionId, expires: expiresAt * 1000 });
    if (!refresh) {
        refresh = token();
        refreshTokens.set(refresh, { session: sessionId, parent, revokedAt: null });
        activeRefresh.set(sessionId, refresh);
    }
    return {
        access_token: access,
        token_type: 'bearer',
        expires_in: expiresIn,
        expires_at: expiresAt,
        refresh_token: refresh,
        user,
    };
}

// Their refresh tokens go; their access tokens are still signed, but name a
// session that is no more.
function endSessions(which) {
    for (const [key, entry] of refreshTokens) {
        if (which(entry.session)) {
            refreshTokens.delete(key);
            activeRefresh.delete(entry.session);
        }
    }
    for (const entry of accessTokens.values()) {
        if (which(entry.session))
            endedSessions.add(entry.session);
    }
}

function send(res, status, body, headers = {}) {
    res.statusCode = status;
    for (const [name, value] of Object.entries(headers))
        res.setHeader(name, value);
    if (body === undefined)
        return res.end();
    if (typeof body === 'string')
        return res.end(body);
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(body));
}

const fail = (res, status, errorCode, msg) => send(res, status, { code: status, error_code: errorCode, msg });

// The unexpired access token's entry, its session live or ended.
function signedToken(req) {
    const match = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    const entry = match && accessTokens.get(match[1]);
    return entry && entry.expires > Date.now() ? entry : undefined;
}

function bearer(req) {
    const entry = signedToken(req);
    return entry && !endedSessions.has(entry.session) ? entry : undefined;
}

async function readJson(req) {
    const chunks = [];
    for await (const chunk of req)
        chunks.push(chunk);
    try {
        const value = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        return value && typeof value === 'object' ? value : {};
    } catch {
        return {};
    }
}

function authorize(res, query) {
    const redirect = query.get('redirect_to');
    if (redirect !== REDIRECT)
        return fail(res, 400, 'validation_failed', 'redirect_to is not an allowed address');
    const back = (params) => {
        const location = `${REDIRECT}?${new URLSearchParams(params)}`;
        send(res, 302, `<!doctype html><title>Signing in</title><p><a href="${location}">Back to Tessivane</a></p>`,
            { Location: location, 'Content-Type': 'text/html; charset=utf-8' });
    };
    if (query.get('provider') !== 'google')
        return back({ error: 'invalid_request', error_code: 'validation_failed', error_description: 'Unsupported provider' });
    const challenge = query.get('code_challenge') ?? '';
    if ((query.get('code_challenge_method') ?? '').toLowerCase() !== 's256' || !/^[A-Za-z0-9_-]{43}$/.test(challenge))
        return back({ error: 'invalid_request', error_code: 'validation_failed', error_description: 'PKCE S256 challenge required' });
    const code = randomUUID();
    codes.set(code, { challenge, issued: Date.now() });
    back({ code });
}

async function tokenGrant(req, res, query) {
    const body = await readJson(req);
    switch (query.get('grant_type')) {
    case 'pkce': {
        const entry = codes.get(body.auth_code);
        if (!entry)
            return fail(res, 404, 'flow_state_not_found', 'invalid flow state, no valid flow state found');
        if (Date.now() - entry.issued > codeLifetimeMs)
            return fail(res, 422, 'flow_state_expired', 'invalid flow state, flow state has expired');
        const verifier = typeof body.code_verifier === 'string' ? body.code_verifier : '';
        if (createHash('sha256').update(verifier).digest('base64url') !== entry.challenge)
            return fail(res, 400, 'bad_code_verifier', 'code challenge does not match previously saved code verifier');
        codes.delete(body.auth_code);
        return send(res, 200, issueSession(randomUUID()));
    }
    case 'refresh_token': {
        const entry = refreshTokens.get(body.refresh_token);
        if (!entry)
            return fail(res, 400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
        if (entry.revokedAt === null) {
            entry.revokedAt = Date.now();
            return send(res, 200, issueSession(entry.session, { parent: body.refresh_token }));
        }
        const active = activeRefresh.get(entry.session);
        const parentOfActive = active && refreshTokens.get(active)?.parent === body.refresh_token;
        if (active && (parentOfActive || Date.now() - entry.revokedAt < reuseIntervalMs))
            return send(res, 200, issueSession(entry.session, { refresh: active }));
        // Reuse of an older token: taken for a stolen one, the whole family goes.
        endSessions((session) => session === entry.session);
        return fail(res, 400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
    }
    default:
        return fail(res, 400, 'unsupported_grant_type', 'unsupported_grant_type');
    }
}

function misbehave(req, res) {
    switch (misbehaviour.mode) {
    case 'trickle': {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.write('{');
        const timer = setInterval(() => res.write(' '), 100);
        res.on('close', () => clearInterval(timer));
        return;
    }
    case 'flood': {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        const chunk = Buffer.alloc(64 * 1024, 0x20);
        let left = 1024;
        const pour = () => {
            while (left > 0) {
                --left;
                if (!res.write(chunk))
                    return res.once('drain', pour);
            }
            res.end();
        };
        res.on('close', () => { left = 0; });
        return pour();
    }
    case 'answer':
        return send(res, Number(misbehaviour.status) || 200, String(misbehaviour.body ?? ''),
            { 'Content-Type': String(misbehaviour.contentType ?? 'text/html') });
    default:
        return send(res, 500, { code: 500, error_code: 'unexpected_failure', msg: 'unknown misbehaviour' });
    }
}

const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const query = url.searchParams;
    const record = { method: req.method, path: url.pathname };
    for (const key of ['grant_type', 'scope', 'provider', 'code_challenge_method'])
        if (query.has(key))
            record[key] = query.get(key);
    res.on('finish', () => { record.status = res.statusCode; });
    if (!url.pathname.startsWith('/__stand-in/'))
        log.push(record);

    if (url.pathname === '/__stand-in/log')
        return send(res, 200, log);
    if (url.pathname === '/__stand-in/revoke' && req.method === 'POST') {
        endSessions(() => true);
        return send(res, 204);
    }
    if (url.pathname === '/__stand-in/garbage' && req.method === 'POST') {
        garbage = query.get('on') !== '0';
        return send(res, 204);
    }

    if (url.pathname === '/__stand-in/misbehave' && req.method === 'POST') {
        const how = await readJson(req);
        misbehaviour = typeof how.mode === 'string' ? how : { mode: 'off' };
        return send(res, 204);
    }

    const route = `${req.method} ${url.pathname}`;
    if (misbehaviour.mode !== 'off' && route !== 'GET /auth/v1/authorize')
        return misbehave(req, res);
    if (garbage)
        return send(res, 200, '<html><body>Bad gateway, try again</body></html>', { 'Content-Type': 'text/html' });
    if (route === 'GET /auth/v1/authorize')
        return authorize(res, query);
    if (req.headers.apikey !== anonKey)
        return send(res, 401, { message: 'Invalid API key' });
    if (route === 'POST /auth/v1/token')
        return tokenGrant(req, res, query);
    if (route === 'GET /auth/v1/user') {
        if (!bearer(req))
            return fail(res, 401, 'bad_jwt', 'invalid JWT: unable to parse or verify signature');
        return send(res, 200, user);
    }
    if (route === 'POST /auth/v1/logout') {
        const signed = signedToken(req);
        if (!signed)
            return fail(res, 403, 'bad_jwt', 'invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired');
        if (endedSessions.has(signed.session))
            return fail(res, 403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
        const entry = signed;
        const scope = query.get('scope') ?? 'global';
        if (scope === 'global')
            endSessions(() => true); // the one account: every session of it
        else if (scope === 'local')
            endSessions((session) => session === entry.session);
        else if (scope === 'others')
            endSessions((session) => session !== entry.session);
        else
            return fail(res, 400, 'validation_failed', 'unknown scope');
        return send(res, 204);
    }
    send(res, 404, { code: 404, error_code: 'not_found', msg: 'not found' });
});

server.listen(port, '127.0.0.1', () => {
    process.stdout.write(`stand-in backend listening on http://127.0.0.1:${server.address().port}\n`);
});
for (const signal of ['SIGINT', 'SIGTERM'])
    process.on(signal, () => server.close(() => process.exit(0)));
