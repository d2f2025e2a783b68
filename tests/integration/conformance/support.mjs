// Shared set-up for the conformance suite: clients of the official library against the localbase that
// run.sh started, new users, and waiting helpers.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHmac, randomUUID } from 'node:crypto';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { createClient, FunctionsHttpError } from '@supabase/supabase-js';
import WebSocket from 'ws';

function setting(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set: run the suite through run.sh`);
    return value;
}

export const url = setting('LOCALBASE_URL');
export const publishableKey = setting('LOCALBASE_PUBLISHABLE_KEY');
export const secretKey = setting('LOCALBASE_SECRET_KEY');
export const anonKey = setting('LOCALBASE_ANON_KEY');
export const serviceKey = setting('LOCALBASE_SERVICE_KEY');
export const jwtSecret = setting('LOCALBASE_JWT_SECRET');
export const databaseUrl = setting('LOCALBASE_DB_URL');
export const password = 'correct horse battery staple';

const clients = [];

// A client as the app and the phone make one: the publishable key, no session storage of its own
// beyond memory, and `ws` as the realtime transport.
export function client(key = publishableKey) {
    const c = createClient(url, key, {
        auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
        realtime: { transport: WebSocket, params: { eventsPerSecond: 100 } },
    });
    clients.push(c);
    return c;
}

export function admin() {
    return client(serviceKey);
}

// A user signed up (and so signed in) on a fresh client.
export async function newUser() {
    const c = client();
    const email = `u-${randomUUID()}@example.test`;
    const { data, error } = await c.auth.signUp({ email, password });
    assert.ifError(error);
    assert.ok(data.session, 'sign-up gives a session at once');
    return { client: c, email, id: data.user.id, session: data.session };
}

// A second signed-in client of an existing user.
export async function signIn(email) {
    const c = client();
    const { data, error } = await c.auth.signInWithPassword({ email, password });
    assert.ifError(error);
    return { client: c, session: data.session };
}

// The status and decoded body of a function's error reply.
export async function failure(error) {
    assert.ok(error instanceof FunctionsHttpError, `expected an error reply, got ${error}`);
    const response = error.context;
    const text = await response.text();
    let body = text;
    try {
        body = JSON.parse(text);
    } catch {}
    return { status: response.status, body };
}

// A Mac paired with `phone`'s user as the app pairs: the code and its install exchanged for a session,
// already linked to the key, and the key.
export async function pairMac(phone, install = `install-${randomUUID()}`) {
    const { data: started, error: startError } = await phone.functions.invoke('pair-start', { body: {} });
    assert.ifError(startError);
    const mac = client();
    const { data, error } = await mac.functions.invoke('pair-finish', { body: { code: started.code, install } });
    assert.ifError(error);
    const session = await takeSession(mac, data.session);
    return { client: mac, key: data.macKey, session, install };
}

// `c` takes a session a function handed out, as the app does; returns the session.
export async function takeSession(c, session) {
    assert.equal(typeof session?.access_token, 'string', 'a session in the reply');
    const { data, error } = await c.auth.setSession(session);
    assert.ifError(error);
    return data.session;
}

// The key sign-in of a Mac of `install` (one no key belongs to, unless given).
export function macSignIn(macKey, install = `install-${randomUUID()}`) {
    return client().functions.invoke('mac-signin', { body: { macKey, install } });
}

export async function insertJob(c, fields = {}) {
    const { data, error } = await c.from('jobs').insert({ transcript: 'Tell Sam I am late', ...fields }).select().single();
    assert.ifError(error);
    return data;
}

// Resolves once `check` returns a truthy value; fails after `ms`.
export async function eventually(check, ms = 5000, what = 'condition') {
    const end = Date.now() + ms;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(25);
    }
}

export function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Subscribes a channel and resolves with the status once it is SUBSCRIBED (or fails with the error).
export function subscribed(channel) {
    return new Promise((resolve, reject) => {
        channel.subscribe((status, err) => {
            if (status === 'SUBSCRIBED') resolve(status);
            else if (status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') reject(err ?? new Error(status));
        });
    });
}

// A channel of `c` that records every postgres_changes event of `bindings` ({event, table, filter}).
export async function watch(c, bindings) {
    const events = [];
    let channel = c.channel(`watch-${randomUUID()}`);
    for (const b of bindings) {
        const params = { event: b.event ?? '*', schema: 'public', table: b.table };
        if (b.filter) params.filter = b.filter;
        channel = channel.on('postgres_changes', params, (payload) => events.push({ binding: b, ...payload }));
    }
    await subscribed(channel);
    return { channel, events };
}

// An HS256 token signed with localbase's secret, for cases the auth service never issues.
export function signToken(claims) {
    const b64 = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
    const input = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64(claims)}`;
    return `${input}.${createHmac('sha256', jwtSecret).update(input).digest('base64url')}`;
}

// Raw realtime connection for what the library never sends (garbage, half joins, the 1.0.0 frames).
export function rawSocket(vsn = '2.0.0', key = publishableKey) {
    const wsUrl = `${url.replace(/^http/, 'ws')}/realtime/v1/websocket?apikey=${encodeURIComponent(key)}&vsn=${vsn}`;
    const socket = new WebSocket(wsUrl);
    const frames = [];
    socket.on('message', (data) => frames.push(JSON.parse(data.toString())));
    const opened = new Promise((resolve, reject) => {
        socket.once('open', resolve);
        socket.once('error', reject);
    });
    return { socket, frames, opened };
}

export async function closeAll() {
    for (const c of clients.splice(0)) {
        await c.removeAllChannels().catch(() => {});
        c.realtime.disconnect();
    }
}

// Runs `sql` on localbase's database (or the one at `url`) as its superuser; `vars` become psql
// variables (:'name' quotes one as a literal). Returns the rows as lines of tab-separated fields.
export function psql(sql, vars = {}, url = databaseUrl) {
    const args = [url, '-X', '-q', '-A', '-t', '-F', '\t', '-v', 'ON_ERROR_STOP=1'];
    for (const [name, value] of Object.entries(vars)) args.push('-v', `${name}=${value}`);
    const out = execFileSync('psql', args, { input: sql, encoding: 'utf8' });
    return out.split('\n').filter((line) => line !== '');
}

// A second localbase like the suite's own (the same kind of functions) with `args` added; stop() ends
// it. For the settings that the suite's localbase must not have.
export async function startLocalbase(args) {
    const all = ['--port', '0', ...args];
    if (process.env.LOCALBASE_FUNCTIONS_DIR) {
        all.push('--functions-dir', process.env.LOCALBASE_FUNCTIONS_DIR, '--deno', process.env.LOCALBASE_DENO ?? 'deno');
    }
    const child = spawn(setting('LOCALBASE_EXECUTABLE'), all, { stdio: ['ignore', 'pipe', 'inherit'] });
    const values = {};
    const lines = createInterface({ input: child.stdout });
    const ready = new Promise((resolve, reject) => {
        child.once('exit', (code) => reject(new Error(`localbase ended (${code}) before it was ready`)));
        lines.on('line', (line) => {
            const colon = line.indexOf(': ');
            if (colon > 0) values[line.slice(0, colon)] = line.slice(colon + 2);
            if (line === 'localbase ready') resolve();
        });
    });
    await ready;
    return {
        pid: child.pid,
        url: values['API URL'],
        publishableKey: values['Publishable key'],
        databaseUrl: values['Database URL'],
        client() {
            return createClient(values['API URL'], values['Publishable key'], {
                auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
                realtime: { transport: WebSocket },
            });
        },
        async stop() {
            if (child.exitCode === null) {
                child.kill('SIGTERM');
                await once(child, 'exit');
            }
        },
    };
}
