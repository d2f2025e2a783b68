// Functions: pairing, Mac keys, notifications and restart commands, called as the phone, the Mac and
// the watchdog call them.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import {
    client, closeAll, eventually, failure, insertJob, macSignIn, newUser, pairMac, sleep, takeSession, watch,
} from './support.mjs';

after(closeAll);

async function pairStart(phone) {
    const { data, error } = await phone.functions.invoke('pair-start', { body: {} });
    assert.ifError(error);
    return data;
}

describe('pairing', () => {
    test('the phone gets a code; the Mac exchanges it once for a sign-in and a key', async () => {
        const phone = await newUser();
        const { code, expires_at } = await pairStart(phone.client);
        assert.match(code, /^[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}$/);
        const minutes = (Date.parse(expires_at) - Date.now()) / 60000;
        assert.ok(minutes > 9 && minutes <= 10.1, `valid for ten minutes, not ${minutes}`);

        const mac = client();
        const request = { code: code.toLowerCase(), install: 'install-new' };
        const { data, error } = await mac.functions.invoke('pair-finish', { body: request });
        assert.ifError(error);
        assert.equal(data.tokenHash, undefined, 'no sign-in token that another session could claim');
        assert.ok(data.macKey.length >= 32, 'a long key');
        const session = await takeSession(mac, data.session);
        assert.equal(session.user.id, phone.id);

        const again = await client().functions.invoke('pair-finish', { body: { code, install: 'install-new' } });
        const { status, body } = await failure(again.error);
        assert.ok(status >= 400 && status < 500, `status ${status}`);
        assert.equal(typeof body.error, 'string');
        assert.ok(body.error.length > 10, 'a sentence for the user');
    });

    test('an unknown or empty code is refused with a sentence', async () => {
        for (const code of ['ABCD-EFGH', '', "x'); drop table jobs; --"]) {
            const { error } = await client().functions.invoke('pair-finish', { body: { code, install: 'install-new' } });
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
    test('mac-signin turns a key into a session of its install; an unknown key is 404', async () => {
        const phone = await newUser();
        const mac = await pairMac(phone.client);
        const { data, error } = await macSignIn(mac.key, mac.install);
        assert.ifError(error);
        const session = await takeSession(client(), data.session);
        assert.equal(session.user.id, phone.id);

        const unknown = await failure((await macSignIn('0'.repeat(64))).error);
        assert.deepEqual([unknown.status, unknown.body.code], [404, 'mac_key_unknown']);
        const elsewhere = await failure((await macSignIn(mac.key, 'install-of-a-thief')).error);
        assert.deepEqual([elsewhere.status, elsewhere.body.code], [403, 'mac_key_refused'], 'a key stays with its install');
    });

    test('a request of the form older Macs send is refused with its code and sentence', async () => {
        const phone = await newUser();
        const mac = await pairMac(phone.client);
        const { data: started } = await phone.client.functions.invoke('pair-start', { body: {} });
        for (const [name, body] of [['mac-signin', { macKey: mac.key }], ['pair-finish', { code: started.code }],
            ['mac-signin', { macKey: mac.key, install: '  ' }]]) {
            const { status, body: reply } = await failure((await client().functions.invoke(name, { body })).error);
            assert.deepEqual([status, reply.code, reply.error], [400, 'update_required', 'Update Parlevo on this Mac to sign in.'], name);
        }
        const paired = await client().functions.invoke('pair-finish', { body: { code: started.code, install: 'install-later' } });
        assert.ifError(paired.error, 'the code was not used up by the refused request');
        const { data: gone } = await client().functions.invoke('mac-link', { body: { macKey: mac.key } });
        assert.equal(gone, null, 'mac-link is no more');
    });

    test('mac-key POST is refused to a Mac whose key is live, and to the phone; DELETE withdraws this Mac’s key', async () => {
        const phone = await newUser();
        const first = await pairMac(phone.client);
        const second = await pairMac(phone.client);
        for (const c of [second.client, phone.client]) {
            const { status } = await failure((await c.functions.invoke('mac-key', { method: 'POST' })).error);
            assert.equal(status, 403);
        }
        const withdrawn = await first.client.functions.invoke('mac-key', { method: 'DELETE' });
        assert.ifError(withdrawn.error);
        assert.equal(withdrawn.data.withdrawn, 1);
        assert.equal((await failure((await macSignIn(first.key, first.install)).error)).status, 404, "the first Mac's key is gone");
        assert.ifError((await macSignIn(second.key, second.install)).error, "the second Mac's key still works");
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

describe('what the phone reads', () => {
    test('notify records a row the job\u2019s owner receives through realtime and nobody else reads', async () => {
        const a = await newUser();
        const b = await newUser();
        const job = await insertJob(a.client);
        const mine = await watch(a.client, [{ table: 'phone_notifications', event: 'INSERT' }]);
        const theirs = await watch(b.client, [{ table: 'phone_notifications', event: 'INSERT' }]);

        const { error } = await a.client.functions.invoke('notify', { body: { jobId: job.id } });
        assert.ifError(error);
        const event = await eventually(() => mine.events[0], 5000, 'the notification');
        assert.equal(event.new.job_id, job.id);
        assert.equal(event.new.status, 'queued');
        assert.equal(event.new.user_id, a.id);

        const read = await b.client.from('phone_notifications').select();
        assert.ifError(read.error);
        assert.deepEqual(read.data, []);
        const write = await a.client.from('phone_notifications').insert({ user_id: a.id, job_id: job.id, status: 'sent' });
        assert.ok(write.error, 'clients do not write notifications');
        await sleep(300);
        assert.equal(theirs.events.length, 0);
    });
});
