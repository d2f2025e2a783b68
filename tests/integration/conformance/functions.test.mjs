// Functions: pairing, Mac keys, notifications and restart commands, called as the phone, the Mac and
// the watchdog call them.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import {
    client, closeAll, eventually, failure, insertJob, macSignIn, newUser, pairMac, psql, signToken, sleep, watch,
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

describe('linking a session to its key on a hosted project', () => {
    // A hosted auth service starts the session without telling the backend which token it used, and
    // calls the access-token hook of a project that still has it on. Here the verification is done as
    // that service does it, in SQL, hook included; the link comes only from the Mac's proof.
    function verifyAsHostedAuth(tokenHash) {
        const [userId, sessionId] = psql(
            `begin;
             delete from auth.one_time_tokens where token_hash = :'hash' returning user_id \\gset
             insert into auth.sessions (user_id) values (:'user_id') returning id as session_id \\gset
             set local role supabase_auth_admin;
             select parlevo.access_token_hook(jsonb_build_object(
                 'user_id', :'user_id', 'authentication_method', 'otp',
                 'claims', jsonb_build_object('sub', :'user_id', 'session_id', :'session_id',
                                              'role', 'authenticated', 'aud', 'authenticated'))) -> 'claims' ->> 'sub';
             commit;
             select :'user_id', :'session_id';`,
            { hash: tokenHash },
        ).at(-1).split('\t');
        const now = Math.floor(Date.now() / 1000);
        const token = signToken({
            sub: userId, session_id: sessionId, role: 'authenticated', aud: 'authenticated',
            iat: now, exp: now + 3600,
        });
        const c = client();
        const headers = { Authorization: `Bearer ${token}` };
        return {
            macKey: (method) => c.functions.invoke('mac-key', { method, headers }),
            link: (body) => c.functions.invoke('mac-link', { body, headers }),
        };
    }

    test('the hook links nothing; the proof with the pairing token does, and unpairing then withdraws', async () => {
        const phone = await newUser();
        const { data: code } = await phone.client.functions.invoke('pair-start', { body: {} });
        const paired = await client().functions.invoke('pair-finish', { body: { code: code.code } });
        assert.ifError(paired.error);
        const mac = verifyAsHostedAuth(paired.data.tokenHash);

        const unlinked = await mac.macKey('DELETE');
        assert.ifError(unlinked.error);
        assert.equal(unlinked.data.withdrawn, 0, 'no link without the proof');
        assert.ifError((await mac.link({ tokenHash: paired.data.tokenHash })).error);
        const withdrawn = await mac.macKey('DELETE');
        assert.ifError(withdrawn.error);
        assert.equal(withdrawn.data.withdrawn, 1);
        assert.equal((await failure((await macSignIn(paired.data.macKey)).error)).status, 404);
    });
});
