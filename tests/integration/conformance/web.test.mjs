// What the phone's web app needs of the backend: localbase serving the built app (a tiny fixture
// here), password recovery through the mailed link, and "Don't send" on a drafted job.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brotliCompressSync, brotliDecompressSync, gunzipSync, gzipSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import {
    client,
    closeAll,
    failure,
    insertJob,
    macSignIn,
    newUser,
    pairMac,
    password,
    signIn,
    startLocalbase,
    url,
} from './support.mjs';

after(closeAll);

// One GET (or `method`) with the path sent exactly as written, as no browser would send some of them.
function get(base, path, headers = {}, method = 'GET') {
    const { hostname, port } = new URL(base);
    return new Promise((resolve, reject) => {
        const req = request({ hostname, port, path, method, headers }, (res) => {
            const chunks = [];
            res.on('data', (c) => chunks.push(c));
            res.on('end', () => {
                const raw = Buffer.concat(chunks);
                const coding = res.headers['content-encoding'];
                const body = (coding === 'br' ? brotliDecompressSync(raw) : coding === 'gzip' ? gunzipSync(raw) : raw).toString();
                resolve({ status: res.statusCode, headers: res.headers, body });
            });
        });
        req.on('error', reject);
        req.end();
    });
}

describe('the web app served by localbase', () => {
    let server;
    let folder;
    before(async () => {
        // The built app's layout; each compressed form decodes to a text of its own, so that the
        // answer shows which file went.
        folder = mkdtempSync(join(tmpdir(), 'web-'));
        const dist = join(folder, 'dist');
        mkdirSync(join(dist, 'assets'), { recursive: true });
        const files = {
            'index.html': '<!doctype html><title>Parlevo</title>',
            'sw.js': 'self.skipWaiting()',
            'manifest.webmanifest': '{"name":"Parlevo"}',
            'icon-192.png': 'png',
            'assets/index-3f9a1c.js': 'console.log(1)',
            'assets/index-b2e4d0.css': 'body{}',
            '.env': 'hidden',
        };
        for (const [name, text] of Object.entries(files)) writeFileSync(join(dist, name), text);
        for (const name of ['index.html', 'assets/index-3f9a1c.js']) {
            writeFileSync(join(dist, `${name}.br`), brotliCompressSync(`${files[name]} (br)`));
            writeFileSync(join(dist, `${name}.gz`), gzipSync(`${files[name]} (gz)`));
        }
        writeFileSync(join(folder, 'secret.txt'), 'outside');
        symlinkSync(join(folder, 'secret.txt'), join(dist, 'leak.txt'));
        symlinkSync(folder, join(dist, 'up'));
        server = await startLocalbase(['--web-dir', dist]);
    });
    after(async () => {
        await server?.stop();
        rmSync(folder, { recursive: true, force: true });
    });

    const page = '<!doctype html><title>Parlevo</title>';
    const never = 'no-store';
    const forGood = 'public, max-age=31536000, immutable';
    const cases = [
        // path, Accept-Encoding, status, content type, encoding, cache, body
        ['/', '', 200, 'text/html; charset=utf-8', undefined, never, page],
        ['/index.html', 'gzip, deflate, br', 200, 'text/html; charset=utf-8', 'br', never, `${page} (br)`],
        ['/jobs/7c1e', 'gzip', 200, 'text/html; charset=utf-8', 'gzip', never, `${page} (gz)`],
        ['/assets/index-3f9a1c.js', 'br;q=0, gzip', 200, 'text/javascript; charset=utf-8', 'gzip', forGood, 'console.log(1) (gz)'],
        ['/assets/index-3f9a1c.js', 'identity', 200, 'text/javascript; charset=utf-8', undefined, forGood, 'console.log(1)'],
        ['/assets/index-b2e4d0.css', 'br', 200, 'text/css; charset=utf-8', undefined, forGood, 'body{}'],
        ['/sw.js', '', 200, 'text/javascript; charset=utf-8', undefined, never, 'self.skipWaiting()'],
        ['/manifest.webmanifest', '', 200, 'application/manifest+json; charset=utf-8', undefined, never, '{"name":"Parlevo"}'],
        ['/icon-192.png', '', 200, 'image/png', undefined, never, 'png'],
        // A missing file is missing, never the page.
        ['/assets/index-000000.js', '', 404],
        ['/assets/chunk', '', 404],
        ['/favicon.ico', '', 404],
        // Nothing outside the folder, however the path is spelt, and nothing hidden.
        ['/../secret.txt', '', 404],
        ['/%2e%2e/secret.txt', '', 404],
        ['/assets/..%2f..%2fsecret.txt', '', 404],
        ['/leak.txt', '', 404],
        ['/up/secret.txt', '', 404],
        ['/.env', '', 404],
    ];

    test('files with their types, encodings and caching; missing files and ways out are 404', async () => {
        for (const [path, accept, status, type, encoding, cache, body] of cases) {
            const res = await get(server.url, path, accept ? { 'accept-encoding': accept } : {});
            const what = `${path} (${accept || 'no encoding'})`;
            assert.equal(res.status, status, what);
            if (status !== 200) {
                assert.doesNotMatch(res.body, /outside|hidden|<title>/, what);
                continue;
            }
            assert.equal(res.headers['content-type'], type, what);
            assert.equal(res.headers['content-encoding'], encoding, what);
            assert.equal(res.headers['cache-control'], cache, what);
            assert.equal(res.body, body, what);
        }
        const compressible = await get(server.url, '/sw.js');
        assert.equal(compressible.headers.vary, 'Accept-Encoding');
        const posted = await get(server.url, '/', {}, 'POST');
        assert.equal(posted.status, 405);
    });

    test('every answer carries the policy: no inline script, no origin but the backend, no framing', async () => {
        const { port } = new URL(server.url);
        for (const path of ['/', '/assets/index-3f9a1c.js', '/config.json', '/missing.png', '/%2e%2e/secret.txt']) {
            const { headers } = await get(server.url, path);
            const policy = Object.fromEntries(
                headers['content-security-policy'].split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]),
            );
            assert.deepEqual(policy['script-src'], ["'self'"], path);
            assert.deepEqual(policy['connect-src'], ["'self'", `http://127.0.0.1:${port}`, `ws://127.0.0.1:${port}`], path);
            assert.deepEqual(policy['frame-ancestors'], ["'none'"], path);
            assert.deepEqual(policy['default-src'], ["'self'"], path);
            assert.equal(headers['x-content-type-options'], 'nosniff', path);
            assert.equal(headers['referrer-policy'], 'no-referrer', path);
        }
    });

    test('config.json names this backend; the API keeps its paths; without a folder nothing is served', async () => {
        const config = await get(server.url, '/config.json');
        assert.equal(config.headers['cache-control'], 'no-store');
        const { vapidPublicKey, ...rest } = JSON.parse(config.body);
        assert.deepEqual(rest, { url: server.url, publishableKey: server.publishableKey });
        assert.match(vapidPublicKey, /^B[A-Za-z0-9_-]{86}$/, 'the key browsers subscribe to Web Push with');
        for (const path of ['/rest/v1/', '/storage/v1/object/x.png', '/functions']) {
            const res = await get(server.url, path);
            assert.notEqual(res.status, 200, path);
            assert.doesNotMatch(res.body, /<title>/, path);
        }
        const plain = await get(url, '/');
        assert.equal(plain.status, 404);
        assert.match(plain.headers['content-type'], /^application\/json/);
    });
});

// The messages in the outbox to `email`, oldest first.
function mailTo(email) {
    const outbox = process.env.LOCALBASE_MAIL_OUTBOX;
    let names = [];
    try {
        names = readdirSync(outbox).filter((n) => n.endsWith('.eml')).sort();
    } catch {}
    return names.map((n) => readFileSync(join(outbox, n), 'utf8')).filter((text) => text.startsWith(`To: ${email}\n`));
}

function linkIn(mail) {
    const link = mail.split('\n').find((line) => line.startsWith(`${url}/auth/v1/verify?`));
    assert.ok(link, `a link on a line of its own in:\n${mail}`);
    return link;
}

// Follows a mailed link as a browser does: where it leads, and what the fragment holds.
async function follow(link) {
    const res = await fetch(link, { redirect: 'manual' });
    assert.equal(res.status, 303);
    const location = new URL(res.headers.get('location'));
    return { to: `${location.origin}${location.pathname}`, params: new URLSearchParams(location.hash.slice(1)) };
}

describe('password recovery', () => {
    test('a forgotten password is reset through the mailed link, once, and the Macs lose their keys', async () => {
        const user = await newUser();
        const mac = await pairMac(user.client, 'install-web');
        const phone = client();
        const page = `${url}/account`;
        const { data, error } = await phone.auth.resetPasswordForEmail(user.email, { redirectTo: page });
        assert.ifError(error);
        assert.deepEqual(data, {});

        const [mail] = mailTo(user.email);
        assert.match(mail ?? '', /^Subject: .+$/m);
        const link = linkIn(mail);
        const { to, params } = await follow(link);
        assert.equal(to, page);
        assert.equal(params.get('type'), 'recovery');
        assert.equal(params.get('token_type'), 'bearer');
        const spent = await follow(link);
        assert.equal(spent.params.get('error_code'), 'otp_expired');
        assert.equal(spent.params.get('access_token'), null);

        const session = await phone.auth.setSession({
            access_token: params.get('access_token'),
            refresh_token: params.get('refresh_token'),
        });
        assert.ifError(session.error);
        assert.equal(session.data.user.email, user.email);
        const updated = await phone.auth.updateUser({ password: 'a brand new passphrase' });
        assert.ifError(updated.error);

        const old = await client().auth.signInWithPassword({ email: user.email, password });
        assert.equal(old.error?.code, 'invalid_credentials');
        const { error: newError } = await client().auth.signInWithPassword({ email: user.email, password: 'a brand new passphrase' });
        assert.ifError(newError);
        const { error: keyError } = await macSignIn(mac.key);
        assert.equal((await failure(keyError)).status, 404, 'the Mac key is taken back');
    });

    test('an unknown address is answered alike, each address is limited, and a link never leads elsewhere', async () => {
        const user = await newUser();
        const unknown = `nobody-${randomUUID()}@example.test`;
        for (const email of [user.email, unknown]) {
            const first = await client().auth.resetPasswordForEmail(email, { redirectTo: 'https://elsewhere.example/steal' });
            assert.ifError(first.error, email);
            assert.deepEqual(first.data, {});
            const second = await client().auth.resetPasswordForEmail(email);
            assert.equal(second.error?.status, 429, email);
            assert.equal(second.error?.code, 'over_email_send_rate_limit', email);
        }
        assert.deepEqual(mailTo(unknown), []);
        const { to, params } = await follow(linkIn(mailTo(user.email)[0]));
        assert.equal(to, `${url}/`, 'the site itself, not the address asked for');
        assert.ok(params.get('access_token'));

        const forged = await follow(`${url}/auth/v1/verify?token=${'0'.repeat(56)}&type=recovery&redirect_to=${encodeURIComponent(`${url}/`)}`);
        assert.equal(forged.params.get('error_code'), 'otp_expired');
    });
});

describe("Don't send", () => {
    test('the phone sets a drafted job aside for good, and its history says the phone did it', async () => {
        const user = await newUser();
        const mac = await signIn(user.email); // a second session plays the Mac's part
        const job = await insertJob(user.client);
        const claimed = await mac.client.rpc('claim_next', { want: 'queued', becomes: 'working', mac: 'install-web' });
        assert.equal(claimed.data?.length, 1);
        const drafted = await mac.client
            .from('jobs')
            .update({ status: 'drafted', kind: 'email', draft_to: ['sam@example.test'], draft_subject: 'Late', draft_body: 'Late' })
            .eq('id', job.id);
        assert.ifError(drafted.error);

        const discard = () => user.client.from('jobs').update({ status: 'discarded' }).eq('id', job.id).eq('status', 'drafted').select('status');
        const first = await discard();
        assert.ifError(first.error);
        assert.deepEqual(first.data, [{ status: 'discarded' }]);
        assert.deepEqual((await discard()).data, [], 'a job no longer drafted is left as it is');

        for (const want of ['drafted', 'send_requested', 'draft_requested']) {
            const { data } = await mac.client.rpc('claim_next', { want, becomes: 'sending', mac: 'install-web' });
            assert.deepEqual(data, [], `nothing for the Mac to claim from ${want}`);
        }
        const { data: events } = await user.client.from('job_events').select('kind, detail').eq('job_id', job.id).order('id');
        assert.deepEqual(events.at(-1), { kind: 'status', detail: { from: 'drafted', to: 'discarded', by: 'phone' } });
    });
});
