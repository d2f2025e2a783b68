// Mac keys the person can see and take back: listing and withdrawing them from the phone, what
// withdraws them besides (signing out everywhere, a new password), and who may hold or link one.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import {
    admin, client, closeAll, failure, insertJob, macSignIn, newUser, pairMac, password, psql, signIn, signToken,
} from './support.mjs';

after(closeAll);

const listMacs = async (c) => {
    const { data, error } = await c.rpc('list_macs');
    assert.ifError(error);
    return data;
};
const withdraw = async (c, mac) => {
    const { data, error } = await c.rpc('withdraw_mac_keys', mac ? { mac } : {});
    assert.ifError(error);
    return data;
};

// Whether `key` still signs in: the function's own "unknown key" answer means it does not.
async function keySignsIn(key) {
    const { error } = await macSignIn(key);
    if (!error) return true;
    const { status, body } = await failure(error);
    assert.equal(status, 404);
    assert.equal(body.code, 'mac_key_unknown');
    return false;
}

// Whether the Mac's session can still change a job: a claim and a plain update.
async function macCanWrite(mac) {
    const job = await insertJob(admin(), { user_id: mac.session.user.id });
    const claim = await mac.client.rpc('claim_next', { want: 'queued', becomes: 'working' });
    const update = await mac.client.from('jobs').update({ progress: 'still here' }).eq('id', job.id).select('id');
    if (!claim.error && !update.error) {
        assert.equal(claim.data.length, 1);
        return true;
    }
    assert.equal(claim.error?.code, 'PT401', JSON.stringify(claim.error));
    assert.equal(update.error?.code, 'PT401', JSON.stringify(update.error));
    return false;
}

describe('the phone lists and withdraws Mac keys', () => {
    test('each user lists and withdraws only their own keys; a withdrawal ends the Mac\u2019s sessions', async () => {
        const a = await newUser();
        const b = await newUser();
        const first = await pairMac(a.client, 'install-first');
        const second = await pairMac(a.client, 'install-second');
        const theirs = await pairMac(b.client);

        const checkIn = { install: 'install-first', name: 'Studio Mac', claude_ok: true, mail_ok: true };
        const checkedIn = await first.client.rpc('mac_check_in', { ...checkIn, last_seen: new Date().toISOString() });
        assert.ifError(checkedIn.error);

        const listed = await listMacs(a.client);
        assert.deepEqual(listed.map((m) => m.install), ['install-first', 'install-second']);
        for (const m of listed) {
            assert.equal(typeof m.id, 'string');
            assert.ok(Math.abs(Date.parse(m.paired_at) - Date.now()) < 60_000, m.paired_at);
        }
        assert.deepEqual(listed.map((m) => [m.name, m.online, m.last_check_in !== null]),
            [['Studio Mac', true, true], [null, false, false]], 'the name and check-in once the Mac has told them');
        assert.equal((await listMacs(b.client)).length, 1);
        assert.deepEqual((await client().rpc('list_macs')).data ?? [], [], 'nobody signed in lists nothing');

        assert.equal(await withdraw(b.client, listed[0].id), 0, 'another user\u2019s key is out of reach');
        assert.equal(await keySignsIn(first.key), true);

        assert.equal(await withdraw(a.client, listed[0].id), 1);
        assert.equal(await keySignsIn(first.key), false);
        assert.equal(await macCanWrite(first), false, 'the withdrawn Mac\u2019s session has ended');
        assert.equal(await macCanWrite(second), true);
        assert.deepEqual((await listMacs(a.client)).map((m) => m.install), ['install-second']);

        assert.equal(await withdraw(a.client), 1, 'all the rest');
        assert.equal(await keySignsIn(second.key), false);
        assert.deepEqual(await listMacs(a.client), []);
        assert.equal(await keySignsIn(theirs.key), true);
        const { data } = await client().functions.invoke('mac-command', { body: { macKey: first.key } });
        assert.equal(data.restart, false);
    });

    test('signing out everywhere, or a new password, withdraws every key; a sign-out here does not', async (t) => {
        for (const how of ['local sign-out', 'global sign-out', 'password change']) {
            await t.test(how, async () => {
                const phone = await newUser();
                const mac = await pairMac(phone.client);
                const other = await signIn(phone.email);
                if (how === 'password change') {
                    const { error } = await other.client.auth.updateUser({ password: `${password} again` });
                    assert.ifError(error);
                } else {
                    const { error } = await other.client.auth.signOut({ scope: how === 'local sign-out' ? 'local' : 'global' });
                    assert.ifError(error);
                }
                const kept = how === 'local sign-out';
                assert.equal(await keySignsIn(mac.key), kept);
                assert.equal(await macCanWrite(mac), kept);
            });
        }
    });
});

describe('who holds and links a key', () => {
    test('a phone session cannot mint a key; a paired Mac\u2019s can', async () => {
        const phone = await newUser();
        const { status } = await failure((await phone.client.functions.invoke('mac-key', { method: 'POST' })).error);
        assert.equal(status, 403);
        const mac = await pairMac(phone.client);
        const issued = await mac.client.functions.invoke('mac-key', { method: 'POST' });
        assert.ifError(issued.error);
        assert.equal(await keySignsIn(issued.data.macKey), true);
        assert.equal(await keySignsIn(mac.key), false, 'the new key replaces the old');
    });

    test('a phone magic link during pairing never links to the Mac\u2019s key', async () => {
        const phone = await newUser();
        const { data: code } = await phone.client.functions.invoke('pair-start', { body: {} });
        const mac = client();
        const paired = await mac.functions.invoke('pair-finish', { body: { code: code.code } });
        assert.ifError(paired.error);

        // The phone signs in with a magic link of its own while the Mac has not used its token yet.
        const link = await admin().auth.admin.generateLink({ type: 'magiclink', email: phone.email });
        assert.ifError(link.error);
        const other = client();
        assert.ifError((await other.auth.verifyOtp({ type: 'magiclink', token_hash: link.data.properties.hashed_token })).error);
        const unused = await other.functions.invoke('mac-link', { body: { tokenHash: paired.data.tokenHash } });
        assert.equal((await failure(unused.error)).status, 404, 'a token not used by its holder proves nothing');
        const mint = await other.functions.invoke('mac-key', { method: 'POST' });
        assert.equal((await failure(mint.error)).status, 403);

        assert.ifError((await mac.auth.verifyOtp({ type: 'magiclink', token_hash: paired.data.tokenHash })).error);
        const proved = await mac.functions.invoke('mac-link', { body: { tokenHash: paired.data.tokenHash } });
        assert.ifError(proved.error);
        const again = await mac.functions.invoke('mac-link', { body: { tokenHash: paired.data.tokenHash } });
        assert.equal((await failure(again.error)).status, 404, 'a token proves one session at most');

        const notMine = await other.functions.invoke('mac-key', { method: 'DELETE' });
        assert.ifError(notMine.error);
        assert.equal(notMine.data.withdrawn, 0, 'the phone\u2019s session holds no key');
        assert.equal(await keySignsIn(paired.data.macKey), true);
        const mine = await mac.functions.invoke('mac-key', { method: 'DELETE' });
        assert.ifError(mine.error);
        assert.equal(mine.data.withdrawn, 1);
    });

    test('a key proves only a session of its own user', async () => {
        const a = await newUser();
        const b = await newUser();
        const mac = await pairMac(a.client);
        const { error } = await b.client.functions.invoke('mac-link', { body: { macKey: mac.key } });
        assert.equal((await failure(error)).status, 404);
        const withdrawn = await b.client.functions.invoke('mac-key', { method: 'DELETE' });
        assert.equal(withdrawn.data.withdrawn, 0);
    });

    test('an unpaired Mac withdraws its key with the key alone, once', async () => {
        const phone = await newUser();
        const mac = await pairMac(phone.client);
        await mac.client.auth.signOut({ scope: 'local' });
        const first = await client().functions.invoke('mac-key', { method: 'DELETE', body: { macKey: mac.key } });
        assert.ifError(first.error);
        assert.equal(first.data.withdrawn, 1);
        const again = await client().functions.invoke('mac-key', { method: 'DELETE', body: { macKey: mac.key } });
        const { status, body } = await failure(again.error);
        assert.equal(status, 404);
        assert.equal(body.code, 'mac_key_unknown');
    });
});
