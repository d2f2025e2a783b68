// The functions that take a secret without a session (pair-finish, mac-signin, mac-command, and
// mac-key's withdrawal by key) count failures per minute and caller address, in the database; past the
// limit they answer 429. A right Mac key is never refused; a pairing code is refused before it is
// looked at, since codes are short.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { after, before, test } from 'node:test';
import { password, psql, sleep, startLocalbase } from './support.mjs';

let backend;
before(async () => {
    backend = await startLocalbase(['--attempts-per-minute', '3']);
});
after(() => backend?.stop());

// A function called from `from`, a loopback address of the caller's choice: what localbase sees as
// the caller's address.
function call(name, body, from = '127.0.0.1') {
    const target = new URL(`${backend.url}/functions/v1/${name}`);
    const payload = typeof body === 'string' ? body : JSON.stringify(body);
    return new Promise((resolve, reject) => {
        const request = http.request(
            {
                host: target.hostname, port: target.port, path: target.pathname, method: 'POST', localAddress: from,
                headers: { apikey: backend.publishableKey, 'Content-Type': 'application/json' },
            },
            (response) => {
                let text = '';
                response.on('data', (chunk) => (text += chunk));
                response.on('end', () => resolve({ status: response.statusCode, body: JSON.parse(text || 'null') }));
            },
        );
        request.on('error', reject);
        request.end(payload);
    });
}

// A fresh pairing code of a new user.
async function code() {
    const phone = backend.client();
    const email = `u-${randomUUID()}@example.test`;
    const { error } = await phone.auth.signUp({ email, password });
    assert.ifError(error);
    const { data, error: startError } = await phone.functions.invoke('pair-start', { body: {} });
    assert.ifError(startError);
    return data.code;
}

async function startOfAMinute() {
    // The count is per minute: start early in one.
    const second = new Date().getSeconds();
    if (second > 40) await sleep((61 - second) * 1000);
}

test('past three wrong codes an address is refused before its code is checked; another address is not', async () => {
    const right = await code();
    await startOfAMinute();
    for (let i = 0; i < 3; ++i) {
        const wrong = await call('pair-finish', { code: 'ABCD-EFGH', install: 'install-attempts' });
        assert.equal(wrong.status, 400, 'a wrong code is still answered as such');
        assert.match(wrong.body.error, /not right/);
    }
    const refused = await call('pair-finish', { code: right, install: 'install-attempts' });
    assert.equal(refused.status, 429, 'even the right code waits');
    assert.equal(typeof refused.body.error, 'string');
    const elsewhere = await call('pair-finish', { code: right, install: 'install-attempts' }, '127.0.0.2');
    assert.equal(elsewhere.status, 200, JSON.stringify(elsewhere.body));
    assert.equal(typeof elsewhere.body.macKey, 'string');
});

test('fifty wrong Mac keys leave the right one signing in; the watchdog\u2019s question is limited alike', async () => {
    const paired = await call('pair-finish', { code: await code(), install: 'install-attempts' }, '127.0.0.3');
    assert.equal(paired.status, 200);
    const key = paired.body.macKey;
    await startOfAMinute();

    const statuses = [];
    for (let i = 0; i < 50; ++i) statuses.push((await call('mac-signin', { macKey: randomUUID(), install: 'install-attempts' })).status);
    assert.deepEqual(statuses, [404, 404, 404, ...Array(47).fill(429)]);
    assert.equal((await call('mac-signin', 'not an object')).status, 429, 'a malformed attempt counts too');
    const right = await call('mac-signin', { macKey: key, install: 'install-attempts' });
    assert.equal(right.status, 200, JSON.stringify(right.body));
    assert.equal(typeof right.body.session.access_token, 'string');

    const answers = [];
    for (let i = 0; i < 4; ++i) answers.push((await call('mac-command', { macKey: randomUUID() })).status);
    assert.deepEqual(answers, [200, 200, 200, 429]);
    const watchdog = await call('mac-command', { macKey: key });
    assert.deepEqual([watchdog.status, watchdog.body.restart], [200, false]);
});

// The loopback port a child of process `pid` (localbase's functions runtime) listens on, read from
// /proc; null when it has no such child.
function childListeningPort(pid) {
    const children = fs.readdirSync('/proc').filter((entry) => {
        if (!/^\d+$/.test(entry)) return false;
        try {
            const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
            return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === String(pid);
        } catch {
            return false;
        }
    });
    const sockets = new Set();
    for (const child of children) {
        for (const fd of fs.readdirSync(`/proc/${child}/fd`)) {
            try {
                const target = fs.readlinkSync(`/proc/${child}/fd/${fd}`);
                if (target.startsWith('socket:[')) sockets.add(target.slice(8, -1));
            } catch {
                // closed meanwhile
            }
        }
    }
    for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
        const fields = line.trim().split(/\s+/);
        if (fields.length > 9 && fields[3] === '0A' && sockets.has(fields[9])) return parseInt(fields[1].split(':')[1], 16);
    }
    return null;
}

test('the functions\u2019 runtime answers localbase alone: a caller address forged on its own port counts nothing', async (t) => {
    const port = childListeningPort(backend.pid);
    if (!port) return t.skip('these functions are built in: no runtime of their own listens');
    const statuses = [];
    for (let i = 0; i < 25; ++i) {
        const response = await fetch(`http://127.0.0.1:${port}/mac-signin`, {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', 'x-localbase-caller-address': `10.9.0.${i}` },
            body: JSON.stringify({ macKey: randomUUID(), install: 'install-forged' }),
        });
        statuses.push(response.status);
        await response.body?.cancel();
    }
    assert.deepEqual(statuses, Array(25).fill(403));
    const buckets = psql("select count(*) from parlevo.attempts where bucket like '%10.9.0.%'", {}, backend.databaseUrl);
    assert.deepEqual(buckets, ['0']);
});
