// Functions: pairing, Mac keys, notifications and restart commands, called as the phone, the Mac and
// the watchdog call them.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { FunctionsHttpError } from '@supabase/supabase-js';
import { client, closeAll, insertJob, newUser } from './support.mjs';

after(closeAll);

// The status and decoded body of a function's error reply.
async function failure(error) {
    assert.ok(error instanceof FunctionsHttpError, `expected an error reply, got ${error}`);
    const response = error.context;
    const text = await response.text();
    let body = text;
    try {
        body = JSON.parse(text);
    } catch {}
    return { status: response.status, body };
}

async function pairStart(phone) {
    const { data, error } = await phone.functions.invoke('pair-start', { body: {} });
    assert.ifError(error);
    return data;
}

// A Mac paired with `phone`'s user: signed in through the token hash, holding its key.
async function pairMac(phone) {
    const { code } = await pairStart(phone);
    const mac = client();
    const { data, error } = await mac.functions.invoke('pair-finish', { body: { code } });
    assert.ifError(error);
    const verified = await mac.auth.verifyOtp({ type: 'magiclink', token_hash: data.tokenHash });
    assert.ifError(verified.error);
    return { client: mac, key: data.macKey, session: verified.data.session };
}

async function macSignIn(macKey) {
    return client().functions.invoke('mac-signin', { body: { macKey } });
}

describe('pairing', () => {
    test('the phone gets a code; the Mac exchanges it once for a sign-in and a key', async () => {
        const phone = await newUser();
        const { code, expires_at } = await pairStart(phone.client);
        assert.match(code, /^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$/);
        const minutes = (Date.parse(expires_at) - Date.now()) / 60000;
        assert.ok(minutes > 9 && minutes <= 10.1, `valid for ten minutes, not ${minutes}`);

        const mac = client();
        const { data, error } = await mac.functions.invoke('pair-finish', { body: { code: code.toLowerCase() } });
        assert.ifError(error);
        assert.equal(typeof data.tokenHash, 'string');
        assert.ok(data.macKey.length >= 32, 'a long key');
        const verified = await mac.auth.verifyOtp({ type: 'magiclink', token_hash: data.tokenHash });
        assert.ifError(verified.error);
        assert.equal(verified.data.session.user.id, phone.id);

        const again = await client().functions.invoke('pair-finish', { body: { code } });
        const { status, body } = await failure(again.error);
        assert.ok(status >= 400 && status < 500, `status ${status}`);
        assert.equal(typeof body.error, 'string');
        assert.ok(body.error.length > 10, 'a sentence for the user');
    });

    test('an unknown or empty code is refused with a sentence', async () => {
        for (const code of ['ABCD-EFGH', '', "x'); drop table jobs; --"]) {
            const { error } = await client().functions.invoke('pair-finish', { body: { code } });
            const { status, body } = await failure(error);
            assert.ok(status >= 400 && status < 500);
            assert.equal(typeof body.error, 'string');
        }
    });

    test('pair-start needs a signed-in phone', async () => {
        const { error } = await client().functions.invoke('pair-start', { body: {} });
        const { status } = await failure(error);
        assert.ok(status === 401 || status === 403, `status ${status}`);
    });
});

describe('Mac keys', () => {
    test('mac-signin turns a key into a sign-in; an unknown key is 404', async () => {
        const phone = await newUser();
        const mac = await pairMac(phone.client);
        const { data, error } = await macSignIn(mac.key);
        assert.ifError(error);
        const again = client();
        const verified = await again.auth.verifyOtp({ type: 'magiclink', token_hash: data.tokenHash });
        assert.ifError(verified.error);
        assert.equal(verified.data.session.user.id, phone.id);

        const unknown = await macSignIn('0'.repeat(64));
        assert.equal((await failure(unknown.error)).status, 404);
    });

    test('mac-key POST issues a key for this Mac; DELETE withdraws exactly this Mac\u2019s key', async () => {
        const phone = await newUser();
        const first = await pairMac(phone.client);
        const second = await pairMac(phone.client);

        const issued = await second.client.functions.invoke('mac-key', { method: 'POST' });
        assert.ifError(issued.error);
        assert.equal(typeof issued.data.macKey, 'string');
        assert.notEqual(issued.data.macKey, second.key);
        const withNew = await macSignIn(issued.data.macKey);
        assert.ifError(withNew.error);

        const withdrawn = await first.client.functions.invoke('mac-key', { method: 'DELETE' });
        assert.ifError(withdrawn.error);
        assert.equal((await failure((await macSignIn(first.key)).error)).status, 404, "the first Mac's key is gone");
        const stillThere = await macSignIn(issued.data.macKey);
        assert.ifError(stillThere.error, "the second Mac's key still works");
    });

    test('mac-key needs a session', async () => {
        const { error } = await client().functions.invoke('mac-key', { method: 'POST' });
        const { status } = await failure(error);
        assert.ok(status === 401 || status === 403, `status ${status}`);
    });
});

describe('notifications and commands', () => {
    test('notify accepts the caller\u2019s own job only', async () => {
        const a = await newUser();
        const b = await newUser();
        const job = await insertJob(a.client);
        const mine = await a.client.functions.invoke('notify', { body: { jobId: job.id } });
        assert.ifError(mine.error);
        const theirs = await b.client.functions.invoke('notify', { body: { jobId: job.id } });
        assert.ok(theirs.error, 'another user cannot notify about the job');
        const anonymous = await client().functions.invoke('notify', { body: { jobId: job.id } });
        assert.ok(anonymous.error);
    });

    test('mac-command says restart once after the phone asked, with the publishable key only', async () => {
        const phone = await newUser();
        const mac = await pairMac(phone.client);
        const watchdog = client();
        const ask = async () => {
            const { data, error } = await watchdog.functions.invoke('mac-command', { body: { macKey: mac.key } });
            assert.ifError(error);
            return data.restart;
        };
        assert.equal(await ask(), false);
        const restart = await phone.client.functions.invoke('mac-restart', { body: {} });
        assert.ifError(restart.error);
        assert.equal(await ask(), true);
        assert.equal(await ask(), false);
        const { data, error } = await watchdog.functions.invoke('mac-command', { body: { macKey: 'nonsense' } });
        assert.ifError(error);
        assert.equal(data.restart, false);
    });
});
