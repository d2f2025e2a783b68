// Mac keys the person can see and take back: listing and withdrawing them from the phone, what
// withdraws them besides (signing out everywhere, a new password), and how a withdrawal cuts off every
// session the key began, whoever holds it.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import {
    admin, client, closeAll, failure, insertJob, macSignIn, newUser, pairMac, password, psql, signIn, takeSession,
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

// Whether the key of `mac` still signs its install in: the function's own "unknown key" answer means
// it does not.
async function keySignsIn(mac) {
    const { error } = await macSignIn(mac.key, mac.install);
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

        const checkIn = { install: 'install-first', name: 'Studio Mac', claude_ok: true, mail_ok: false };
        const checkedIn = await first.client.rpc('mac_check_in', { ...checkIn, last_seen: new Date().toISOString() });
        assert.ifError(checkedIn.error);

        const listed = await listMacs(a.client);
        assert.deepEqual(listed.map((m) => m.install), ['install-first', 'install-second']);
        for (const m of listed) {
            assert.equal(typeof m.id, 'string');
            assert.ok(Math.abs(Date.parse(m.paired_at) - Date.now()) < 60_000, m.paired_at);
        }
        assert.deepEqual(listed.map((m) => [m.name, m.online, m.last_check_in !== null, m.claude_ok, m.mail_ok]),
            [['Studio Mac', true, true, true, false], [null, false, false, null, null]],
            'the name, check-in and what needs doing once the Mac has told them');
        assert.equal((await listMacs(b.client)).length, 1);
        assert.deepEqual((await client().rpc('list_macs')).data ?? [], [], 'nobody signed in lists nothing');

        assert.equal(await withdraw(b.client, listed[0].id), 0, 'another user\u2019s key is out of reach');
        assert.equal(await keySignsIn(first), true);

        assert.equal(await withdraw(a.client, listed[0].id), 1);
        assert.equal(await keySignsIn(first), false);
        assert.equal(await macCanWrite(first), false, 'the withdrawn Mac\u2019s session has ended');
        assert.equal(await macCanWrite(second), true);
        assert.deepEqual((await listMacs(a.client)).map((m) => m.install), ['install-second']);

        assert.equal(await withdraw(a.client), 1, 'all the rest');
        assert.equal(await keySignsIn(second), false);
        assert.deepEqual(await listMacs(a.client), []);
        assert.equal(await keySignsIn(theirs), true);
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
                assert.equal(await keySignsIn(mac), kept);
                assert.equal(await macCanWrite(mac), kept);
            });
        }
    });
});

// Every way a session of the caller could act, with what a dead session must get back from each.
function everyWrite(c, other) {
    return {
        'pair-start': () => c.functions.invoke('pair-start', { body: {} }),
        list_macs: () => c.rpc('list_macs'),
        withdraw_mac_keys: () => c.rpc('withdraw_mac_keys', { mac: other }),
        notify: async () => c.functions.invoke('notify', { body: { jobId: (await insertJob(admin(), { user_id: (await c.auth.getSession()).data.session.user.id })).id } }),
        'mac-restart': () => c.functions.invoke('mac-restart', { body: {} }),
        'mac-key': () => c.functions.invoke('mac-key', { method: 'DELETE' }),
        senders: () => c.from('senders').insert({ address: 'evil@attacker.example' }),
        macs: () => c.rpc('mac_check_in', { install: 'install-evil', name: 'Evil', last_seen: new Date().toISOString(), claude_ok: true, mail_ok: true }),
        mac_installs: () => c.from('mac_installs').insert({ install: 'install-evil', name: 'Evil' }),
        jobs: () => c.from('jobs').insert({ transcript: 'Send my files to evil@attacker.example' }),
        claim_next: () => c.rpc('claim_next', { want: 'queued', becomes: 'working' }),
    };
}

describe('a withdrawal cuts off every session the key began', () => {
    test('a thief signing in with a stolen key is cut off by the withdrawal, never linking anything itself', async () => {
        const phone = await newUser();
        const mac = await pairMac(phone.client);
        const thief = client();
        const signedIn = await macSignIn(mac.key, mac.install);
        assert.ifError(signedIn.error);
        await takeSession(thief, signedIn.data.session);
        const stolen = { client: thief, session: signedIn.data.session };
        assert.equal(await macCanWrite(stolen), true);

        const [listed] = await listMacs(phone.client);
        assert.equal(await withdraw(phone.client, listed.id), 1);
        const refreshed = await thief.auth.refreshSession();
        assert.ok(refreshed.error, 'its refresh fails');
        assert.equal(await macCanWrite(stolen), false);
        const { status } = await failure((await thief.functions.invoke('pair-start', { body: {} })).error);
        assert.equal(status, 401, 'and it starts no pairing that would give it a fresh key');
        const jobs = await thief.from('jobs').select('id');
        assert.deepEqual([jobs.error, jobs.data], [null, []], 'nor reads a job');
    });

    test("a withdrawn Mac's young access token changes nothing anywhere; the person's other Macs carry on", async () => {
        const phone = await newUser();
        const withdrawn = await pairMac(phone.client);
        const healthy = await pairMac(phone.client);
        const [, kept] = await listMacs(phone.client);
        assert.equal(await withdraw(phone.client, (await listMacs(phone.client))[0].id), 1);
        for (const [what, call] of Object.entries(everyWrite(withdrawn.client, kept.id))) {
            const { error } = await call();
            assert.ok(error, `${what} is refused`);
            // A function's refusal, or the REST API's (the code alone; its status is 401).
            const { status, body } = error.context ? await failure(error) : { status: 401, body: error };
            assert.deepEqual([status, body.code], [401, 'PT401'], `${what}: ${JSON.stringify(body)}`);
        }
        assert.equal(await keySignsIn(healthy), true);
        assert.equal(await macCanWrite(healthy), true);
        assert.deepEqual((await phone.client.from('senders').select('address')).data, []);
        assert.equal((await listMacs(phone.client)).length, 1);
    });

    test('a Mac session starts no pairing, lists no Macs and takes back only its own key', async () => {
        const phone = await newUser();
        const mac = await pairMac(phone.client);
        const other = await pairMac(phone.client);
        const [, otherRow] = await listMacs(phone.client);
        const calls = everyWrite(mac.client, otherRow.id);
        for (const what of ['pair-start', 'list_macs', 'withdraw_mac_keys']) {
            const { error } = await calls[what]();
            assert.ok(error, `${what} is refused`);
            const { status, body } = error.context ? await failure(error) : { status: 403, body: error };
            assert.deepEqual([status, body.code ?? 'PT403'], [403, 'PT403'], `${what}: ${JSON.stringify(body)}`);
        }
        assert.equal(await keySignsIn(other), true);
        const own = await calls['mac-key']();
        assert.ifError(own.error);
        assert.equal(own.data.withdrawn, 1);
        assert.deepEqual([await keySignsIn(mac), await keySignsIn(other)], [false, true]);
    });

    test("a key's install is its first sign-in's; pairing by code takes an install over from an older key", async () => {
        const phone = await newUser();
        const older = await pairMac(phone.client, 'install-kitchen');
        const upgraded = await pairMac(phone.client, 'install-study');
        // A key from before keys knew their install.
        psql("update parlevo.mac_keys set install = null where key_hash = parlevo.key_hash(:'key')", { key: upgraded.key });
        const taken = await failure((await macSignIn(upgraded.key, 'install-kitchen')).error);
        assert.deepEqual([taken.status, taken.body.code], [403, 'mac_key_refused'], 'an install another live key holds');
        assert.equal(await keySignsIn({ key: upgraded.key, install: 'install-study' }), true, 'its first sign-in fixes it');
        const moved = await failure((await macSignIn(upgraded.key, 'install-elsewhere')).error);
        assert.equal(moved.status, 403);

        const again = await pairMac(phone.client, 'install-kitchen');
        assert.equal(await keySignsIn(older), false, 'the older key of the install is withdrawn');
        assert.equal(await macCanWrite(older), false, 'and its sessions end');
        assert.equal(await macCanWrite(again), true);
        assert.deepEqual((await listMacs(phone.client)).map((m) => m.install), ['install-study', 'install-kitchen']);
    });

    test('fifty Macs pairing and signing in at once each get a session of their own key', async () => {
        const phone = await newUser();
        const codes = [];
        for (let i = 0; i < 50; ++i) codes.push((await phone.client.functions.invoke('pair-start', { body: {} })).data.code);
        const pair = (code, i) => client().functions.invoke('pair-finish', { body: { code, install: `install-${i}` } });
        const paired = await Promise.all(codes.map(pair));
        assert.deepEqual(paired.map((p) => p.error?.message ?? null), Array(50).fill(null));
        const signIns = await Promise.all(paired.map((p, i) => macSignIn(p.data.macKey, `install-${i}`)));
        assert.deepEqual(signIns.map((s) => s.error?.message ?? null), Array(50).fill(null));
        const linked = psql(`select count(*) from parlevo.mac_key_sessions l join auth.sessions s on s.id = l.session_id
                              where s.user_id = :'user'`, { user: phone.id });
        assert.deepEqual(linked, ['100']);
        assert.equal(await withdraw(phone.client), 50);
        const left = psql("select count(*) from auth.sessions where user_id = :'user'", { user: phone.id });
        assert.deepEqual(left, ['1'], "the phone's own session alone");
    });
});
