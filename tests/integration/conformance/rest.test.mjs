// REST: the table reads and writes of the app and the phone, claim_next, and row-level security.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { client, closeAll, insertJob, newUser, publishableKey, signToken, sleep, url } from './support.mjs';

after(closeAll);

describe('tables', () => {
    test('insert: empty reply without select; the row with defaults and owner with it', async () => {
        const a = await newUser();
        const plain = await a.client.from('jobs').insert({ transcript: 'First' });
        assert.ifError(plain.error);
        assert.equal(plain.status, 201);
        assert.equal(plain.data, null);

        const { data, error, status } = await a.client.from('jobs').insert({ transcript: 'Second' }).select();
        assert.ifError(error);
        assert.equal(status, 201);
        assert.equal(data.length, 1);
        assert.equal(data[0].user_id, a.id);
        assert.equal(data[0].status, 'queued');
        assert.match(data[0].created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$/);
        assert.equal(data[0].ask, null);
    });

    test('select: column lists, filters, descending order and limit', async () => {
        const a = await newUser();
        const made = [];
        for (const status of ['queued', 'drafted', 'queued', 'failed']) {
            made.push(await insertJob(a.client, { status, ask: status === 'drafted' ? { question: 'Send?' } : null }));
            await sleep(5);
        }
        const newestQueued = await a.client
            .from('jobs')
            .select('*')
            .eq('status', 'queued')
            .order('created_at', { ascending: false })
            .limit(1);
        assert.ifError(newestQueued.error);
        assert.deepEqual(newestQueued.data, [made[2]]);

        const twoNewest = await a.client.from('jobs').select().order('created_at', { ascending: false }).limit(2);
        assert.deepEqual(
            twoNewest.data.map((j) => j.id),
            [made[3].id, made[2].id],
        );

        const range = await a.client
            .from('jobs')
            .select('id')
            .gt('created_at', made[0].created_at)
            .lte('created_at', made[2].created_at)
            .order('created_at');
        assert.deepEqual(range.data, [{ id: made[1].id }, { id: made[2].id }]);

        const askOnly = await a.client.from('jobs').select('ask_reply').eq('id', made[1].id);
        assert.deepEqual(askOnly.data, [{ ask_reply: null }]);

        const listed = await a.client.from('jobs').select('id').in('status', ['drafted', 'failed']).neq('id', made[3].id);
        assert.deepEqual(listed.data, [{ id: made[1].id }]);

        const nulls = await a.client.from('jobs').select('id').is('ask', null).order('created_at');
        assert.equal(nulls.data.length, 3);

        const jsonb = await a.client.from('jobs').select('ask').eq('id', made[1].id).single();
        assert.deepEqual(jsonb.data, { ask: { question: 'Send?' } });
    });

    test('senders are listed by position, highest first, nulls last', async () => {
        const a = await newUser();
        const rows = [
            { address: 'a@example.test', name: 'A', position: 1 },
            { address: 'b@example.test', name: 'B', position: null },
            { address: 'c@example.test', name: 'C', position: 5 },
        ];
        const inserted = await a.client.from('senders').insert(rows);
        assert.ifError(inserted.error);
        const { data, error } = await a.client
            .from('senders')
            .select()
            .order('position', { ascending: false, nullsFirst: false });
        assert.ifError(error);
        assert.deepEqual(
            data.map((s) => s.address),
            ['c@example.test', 'a@example.test', 'b@example.test'],
        );
        assert.equal(data[0].user_id, a.id);
    });

    test('update and delete change only the rows their filters select', async () => {
        const a = await newUser();
        const one = await insertJob(a.client);
        const two = await insertJob(a.client);
        const updated = await a.client.from('jobs').update({ progress: 'Halfway', ask: { q: 1 } }).eq('id', one.id);
        assert.ifError(updated.error);
        assert.equal(updated.status, 204);
        // The Mac's conditional update: by id and status, no change when the status moved on.
        const missed = await a.client.from('jobs').update({ status: 'sent' }).eq('id', one.id).eq('status', 'sending');
        assert.ifError(missed.error);
        const { data } = await a.client.from('jobs').select().in('id', [one.id, two.id]).order('created_at');
        assert.equal(data[0].progress, 'Halfway');
        assert.deepEqual(data[0].ask, { q: 1 });
        assert.equal(data[0].status, 'queued');
        assert.equal(data[1].progress, null);

        const removed = await a.client.from('jobs').delete().eq('id', one.id);
        assert.ifError(removed.error);
        const left = await a.client.from('jobs').select('id');
        assert.deepEqual(left.data, [{ id: two.id }]);
    });

    test('update and delete return the changed rows when asked', async () => {
        const a = await newUser();
        const job = await insertJob(a.client);
        const updated = await a.client.from('jobs').update({ status: 'answered', answer: 'Yes' }).eq('id', job.id).select();
        assert.ifError(updated.error);
        assert.equal(updated.status, 200);
        assert.deepEqual(updated.data, [{ ...job, status: 'answered', answer: 'Yes' }]);
        const none = await a.client.from('jobs').update({ status: 'failed' }).eq('id', '00000000-0000-0000-0000-000000000000').select();
        assert.deepEqual(none.data, []);
        const removed = await a.client.from('jobs').delete().eq('id', job.id).select('id');
        assert.equal(removed.status, 200);
        assert.deepEqual(removed.data, [{ id: job.id }]);
    });

    test('update or delete without a filter is refused', async () => {
        const a = await newUser();
        await insertJob(a.client);
        for (const query of [a.client.from('jobs').update({ status: 'failed' }), a.client.from('jobs').delete()]) {
            const { error, status } = await query;
            assert.equal(status, 400);
            assert.equal(error.code, '21000');
        }
        const { data } = await a.client.from('jobs').select('status');
        assert.deepEqual(data, [{ status: 'queued' }]);
    });

    test('the Mac check-in upserts one row per Mac', async () => {
        const a = await newUser();
        const first = await a.client
            .from('macs')
            .upsert({ user_id: a.id, name: 'Studio', last_seen: '2026-12-16T06:00:00.123Z', claude_ok: true, mail_ok: false });
        assert.ifError(first.error);
        assert.equal(first.status, 201);
        const second = await a.client
            .from('macs')
            .upsert({ user_id: a.id, name: 'Studio', last_seen: '2026-12-16T06:00:30.456789Z', claude_ok: false, mail_ok: true });
        assert.ifError(second.error);
        assert.equal(second.status, 200, 'every row merged');
        const { data } = await a.client.from('macs').select();
        assert.deepEqual(data, [
            { user_id: a.id, name: 'Studio', last_seen: '2026-12-16T06:00:30.456789+00:00', claude_ok: false, mail_ok: true },
        ]);
    });

    test('a check-in keeps one row per name for the phone and one per install', async () => {
        const a = await newUser();
        const checkIn = (install, lastSeen, claudeOk) =>
            a.client.rpc('mac_check_in', { install, name: 'Studio', last_seen: lastSeen, claude_ok: claudeOk, mail_ok: true });
        for (const [install, lastSeen, claudeOk] of [
            ['install-a', '2026-12-16T06:00:00.123Z', true],
            ['install-b', '2026-12-16T06:00:10Z', false],
            ['install-a', '2026-12-16T06:00:30.456789Z', true],
        ]) {
            const { error, status } = await checkIn(install, lastSeen, claudeOk);
            assert.ifError(error);
            assert.equal(status, 204);
        }
        const { data: macs } = await a.client.from('macs').select();
        assert.deepEqual(macs, [
            { user_id: a.id, name: 'Studio', last_seen: '2026-12-16T06:00:30.456789+00:00', claude_ok: true, mail_ok: true },
        ]);
        const { data: installs } = await a.client.from('mac_installs').select('install,name,last_seen').order('install');
        assert.deepEqual(installs, [
            { install: 'install-a', name: 'Studio', last_seen: '2026-12-16T06:00:30.456789+00:00' },
            { install: 'install-b', name: 'Studio', last_seen: '2026-12-16T06:00:10+00:00' },
        ]);
    });

    test('errors come in the REST error form', async () => {
        const a = await newUser();
        const column = await a.client.from('jobs').select('nope');
        assert.equal(column.status, 400);
        assert.equal(column.error.code, '42703');
        assert.equal(typeof column.error.message, 'string');
        const table = await a.client.from('nothing_here').select();
        assert.equal(table.status, 404);
        const uuid = await a.client.from('jobs').select().eq('id', 'not-a-uuid');
        assert.equal(uuid.status, 400);
        assert.equal(uuid.error.code, '22P02');
        const fn = await a.client.rpc('no_such_function', {});
        assert.equal(fn.status, 404);
        assert.equal(fn.error.code, 'PGRST202');
    });

    test('an expired or forged access token is refused with 401', async () => {
        const a = await newUser();
        const now = Math.floor(Date.now() / 1000);
        const expired = signToken({ sub: a.id, role: 'authenticated', aud: 'authenticated', exp: now - 120 });
        const forged = `${a.session.access_token.slice(0, -4)}AAAA`;
        for (const token of [expired, forged, 'not.a.jwt']) {
            const response = await fetch(`${url}/rest/v1/jobs?select=id`, {
                headers: { apikey: publishableKey, Authorization: `Bearer ${token}` },
            });
            assert.equal(response.status, 401, token);
            assert.match(response.headers.get('www-authenticate') ?? '', /^Bearer/);
            const body = await response.json();
            assert.match(body.code, /^PGRST30[13]$/);
        }
    });

    test('hostile values stay values', async () => {
        const a = await newUser();
        const job = await insertJob(a.client, { transcript: "Robert'); drop table jobs; --" });
        const hostile = [`x'); delete from jobs; --`, 'a,b)', '"quoted"', '\\', '%00', 'null', '*'];
        for (const value of hostile) {
            const { data, error } = await a.client.from('jobs').select('id').eq('transcript', value);
            assert.ifError(error);
            assert.deepEqual(data, []);
            const listed = await a.client.from('jobs').select('id').in('transcript', [value, job.transcript]);
            assert.ifError(listed.error);
            assert.deepEqual(listed.data, [{ id: job.id }]);
        }
        const column = await a.client.from('jobs').select('id').eq('status" = status or "1', 'x');
        assert.ok(column.error, 'an unknown column name is an error, not SQL');
        const { data } = await a.client.from('jobs').select('transcript');
        assert.deepEqual(data, [{ transcript: job.transcript }]);
    });
});

describe('claim_next', () => {
    test('claims the oldest waiting job, moves it, and returns nothing once none wait', async () => {
        const a = await newUser();
        const first = await insertJob(a.client);
        await sleep(5);
        const second = await insertJob(a.client);
        const claims = [];
        for (let i = 0; i < 3; ++i) {
            const { data, error, status } = await a.client.rpc('claim_next', { want: 'queued', becomes: 'working' });
            assert.ifError(error);
            assert.equal(status, 200);
            claims.push(data);
        }
        assert.deepEqual(
            claims.map((rows) => rows.map((r) => [r.id, r.status])),
            [[[first.id, 'working']], [[second.id, 'working']], []],
        );
    });

    test('concurrent claims never hand out a job twice', async () => {
        const a = await newUser();
        const other = await client().auth.signInWithPassword({ email: a.email, password: 'correct horse battery staple' });
        assert.ifError(other.error);
        const jobs = [];
        for (let i = 0; i < 12; ++i) jobs.push((await insertJob(a.client)).id);
        const macs = [a.client, client()];
        await macs[1].auth.setSession(other.data.session);
        const claimAll = async (c) => {
            const got = [];
            for (;;) {
                const { data, error } = await c.rpc('claim_next', { want: 'queued', becomes: 'working' });
                assert.ifError(error);
                if (data.length === 0) return got;
                got.push(...data.map((r) => r.id));
            }
        };
        const results = await Promise.all([claimAll(macs[0]), claimAll(macs[0]), claimAll(macs[1]), claimAll(macs[1])]);
        const all = results.flat();
        assert.equal(all.length, jobs.length);
        assert.deepEqual([...all].sort(), [...jobs].sort());
    });

    test('records the claiming Mac when named, and no owner when called with two arguments', async () => {
        const a = await newUser();
        const named = await insertJob(a.client, { transcript: 'named' });
        await sleep(5);
        const plain = await insertJob(a.client, { transcript: 'plain' });
        const first = await a.client.rpc('claim_next', { want: 'queued', becomes: 'working', mac: 'Jo’s Mac' });
        assert.ifError(first.error);
        assert.deepEqual(first.data.map((r) => [r.id, r.claimed_by]), [[named.id, 'Jo’s Mac']]);
        const second = await a.client.rpc('claim_next', { want: 'queued', becomes: 'working' });
        assert.ifError(second.error);
        assert.deepEqual(second.data.map((r) => [r.id, r.claimed_by]), [[plain.id, null]]);
    });
});

describe('row-level security between users', () => {
    test("a user neither sees nor changes another user's rows", async () => {
        const a = await newUser();
        const b = await newUser();
        const job = await insertJob(a.client);
        const { error: senderError } = await a.client.from('senders').insert({ address: 'a@example.test', name: 'A' });
        assert.ifError(senderError);
        const { error: checkInError } = await a.client.rpc('mac_check_in', {
            install: 'install-a', name: 'A', last_seen: '2026-12-16T06:00:00Z', claude_ok: true, mail_ok: true });
        assert.ifError(checkInError);

        for (const table of ['jobs', 'senders', 'macs', 'mac_installs']) {
            const { data, error } = await b.client.from(table).select();
            assert.ifError(error);
            assert.deepEqual(data, [], `${table} of another user`);
        }
        const update = await b.client.from('jobs').update({ status: 'discarded' }).eq('id', job.id);
        assert.ifError(update.error);
        const del = await b.client.from('jobs').delete().eq('id', job.id);
        assert.ifError(del.error);
        const claim = await b.client.rpc('claim_next', { want: 'queued', becomes: 'working' });
        assert.deepEqual(claim.data, []);
        const { data: still } = await a.client.from('jobs').select('status').eq('id', job.id);
        assert.deepEqual(still, [{ status: 'queued' }]);

        const forged = await b.client.from('jobs').insert({ transcript: 'Not mine', user_id: a.id });
        assert.equal(forged.status, 403);
        assert.equal(forged.error.code, '42501');
        const forgedMac = await b.client.from('macs').upsert({ user_id: a.id, name: 'Theirs' });
        assert.ok(forgedMac.error);
    });

    test('the anonymous key reads and writes nothing', async () => {
        const a = await newUser();
        await insertJob(a.client);
        const anon = client();
        const read = await anon.from('jobs').select();
        assert.ok(read.error || read.data.length === 0, JSON.stringify(read));
        const write = await anon.from('jobs').insert({ transcript: 'anon' });
        assert.ok(write.error);
        assert.equal(write.status, 401);
        const claim = await anon.rpc('claim_next', { want: 'queued', becomes: 'working' });
        assert.ok(claim.error || claim.data.length === 0);
    });
});
