// Realtime: postgres_changes on `jobs` and `senders` as the phone and the Mac follow them.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, describe, test } from 'node:test';
import {
    admin,
    closeAll,
    eventually,
    insertJob,
    newUser,
    psql,
    rawSocket,
    signIn,
    signToken,
    serviceKey,
    sleep,
    subscribed,
    watch,
} from './support.mjs';

after(closeAll);

const ofType = (events, type) => events.filter((e) => e.eventType === type);

describe('postgres_changes', () => {
    test('insert, update and delete of a job reach its owner, as the service sends them', async () => {
        const a = await newUser();
        const { events } = await watch(a.client, [{ table: 'jobs' }]);
        const job = await insertJob(a.client);
        await a.client.from('jobs').update({ status: 'working', progress: 'Reading mail' }).eq('id', job.id);
        await a.client.from('jobs').delete().eq('id', job.id);
        await eventually(() => events.length >= 3, 5000, 'three changes');

        const [insert, update, del] = events;
        assert.equal(insert.eventType, 'INSERT');
        assert.equal(insert.schema, 'public');
        assert.equal(insert.table, 'jobs');
        assert.match(insert.commit_timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
        assert.deepEqual(insert.new, job, 'the inserted row, every column as the REST API gives it');
        assert.deepEqual(insert.old, {});
        assert.equal(insert.errors, null);

        assert.equal(update.eventType, 'UPDATE');
        assert.equal(update.new.status, 'working');
        assert.equal(update.new.progress, 'Reading mail');
        assert.equal(update.new.transcript, job.transcript, 'the whole new row');
        assert.deepEqual(update.old, { id: job.id }, 'the old row carries its primary key only');

        assert.equal(del.eventType, 'DELETE');
        assert.deepEqual(del.new, {});
        assert.deepEqual(del.old, { id: job.id }, 'a deleted row is sent as its primary key only');
    });

    test('a row too large for one database notification arrives whole', async () => {
        const a = await newUser();
        const { events } = await watch(a.client, [{ table: 'jobs', event: 'INSERT' }]);
        const transcript = 'Dictated at length. '.repeat(2000);
        const job = await insertJob(a.client, { transcript, ask: { options: Array.from({ length: 500 }, (_, i) => `option ${i}`) } });
        await eventually(() => events.length >= 1, 5000, 'the large insert');
        assert.deepEqual(events[0].new, job);
    });

    test('each binding hears only its event, and senders are followed like jobs', async () => {
        const a = await newUser();
        const { events } = await watch(a.client, [
            { table: 'senders', event: 'INSERT' },
            { table: 'senders', event: 'DELETE' },
        ]);
        const { data: sender, error } = await a.client
            .from('senders')
            .insert({ address: 'me@example.test', name: 'Me', position: 0 })
            .select()
            .single();
        assert.ifError(error);
        await a.client.from('senders').update({ position: 3 }).eq('id', sender.id);
        await a.client.from('senders').delete().eq('id', sender.id);
        await eventually(() => events.length >= 2, 5000, 'insert and delete');
        await sleep(300);
        assert.deepEqual(
            events.map((e) => [e.binding.event, e.eventType]),
            [
                ['INSERT', 'INSERT'],
                ['DELETE', 'DELETE'],
            ],
        );
        assert.equal(events[0].new.address, 'me@example.test');
        assert.deepEqual(events[1].old, { id: sender.id });
    });

    test("another user's changes are never delivered", async () => {
        const a = await newUser();
        const b = await newUser();
        const seenByB = await watch(b.client, [{ table: 'jobs' }, { table: 'senders' }]);
        const seenByA = await watch(a.client, [{ table: 'jobs' }]);
        const job = await insertJob(a.client);
        await a.client.from('jobs').update({ status: 'answered' }).eq('id', job.id);
        await a.client.from('jobs').delete().eq('id', job.id);
        const { error } = await a.client.from('senders').insert({ address: 'a@example.test', name: 'A' });
        assert.ifError(error);
        const own = await insertJob(b.client);
        await eventually(() => seenByA.events.length >= 3, 5000, "A's own changes");
        await eventually(() => seenByB.events.length >= 1, 5000, "B's own change");
        await sleep(300);
        assert.deepEqual(
            seenByB.events.map((e) => [e.eventType, e.new.id]),
            [['INSERT', own.id]],
            "B hears of its own row only, not of A's insert, update, delete or sender",
        );
    });

    test('the service role hears every user\'s changes', async () => {
        const a = await newUser();
        // No filter: like the service, a filter on a column other than the key never matches a delete.
        const { events } = await watch(admin(), [{ table: 'jobs' }]);
        const job = await insertJob(a.client);
        await a.client.from('jobs').delete().eq('id', job.id);
        const about = () => events.filter((e) => (e.new.id ?? e.old.id) === job.id);
        await eventually(() => about().length >= 2, 5000, 'insert and delete');
        assert.deepEqual(
            about().map((e) => e.eventType),
            ['INSERT', 'DELETE'],
        );
    });

    test('a filter is checked on the new row: an update leaving it is not delivered', async () => {
        const a = await newUser();
        const job = await insertJob(a.client);
        const other = await insertJob(a.client);
        const { events } = await watch(a.client, [
            { table: 'jobs', event: 'UPDATE', filter: 'status=eq.send_requested' },
            { table: 'jobs', event: '*', filter: `id=eq.${other.id}` },
        ]);
        await a.client.from('jobs').update({ status: 'send_requested' }).eq('id', job.id);
        await a.client.from('jobs').update({ status: 'sending' }).eq('id', job.id);
        await a.client.from('jobs').update({ status: 'failed' }).eq('id', other.id);
        await a.client.from('jobs').delete().eq('id', other.id);
        await eventually(() => events.length >= 3, 5000, 'filtered changes');
        await sleep(300);
        assert.deepEqual(
            events.map((e) => [e.binding.filter, e.eventType, e.new.status ?? null]),
            [
                ['status=eq.send_requested', 'UPDATE', 'send_requested'],
                [`id=eq.${other.id}`, 'UPDATE', 'failed'],
                [`id=eq.${other.id}`, 'DELETE', null],
            ],
        );
    });

    test('an `in` filter matches any listed value', async () => {
        const a = await newUser();
        const { events } = await watch(a.client, [{ table: 'jobs', event: 'INSERT', filter: 'status=in.(queued,drafted)' }]);
        await insertJob(a.client, { status: 'answered' });
        const wanted = await insertJob(a.client, { status: 'drafted' });
        await eventually(() => events.length >= 1, 5000, 'the drafted job');
        await sleep(300);
        assert.deepEqual(
            events.map((e) => e.new.id),
            [wanted.id],
        );
    });

    test('a binding with a malformed filter is reported by a system error', async () => {
        const a = await newUser();
        const systems = [];
        const channel = a.client
            .channel('bad-filter')
            .on('system', {}, (payload) => systems.push(payload))
            .on('postgres_changes', { event: '*', schema: 'public', table: 'jobs', filter: 'status=like.x' }, () => {});
        await subscribed(channel);
        await eventually(() => systems.length > 0, 5000, 'a system message');
        assert.equal(systems[0].status, 'error');
        assert.match(systems[0].message, /Error parsing `filter` params/);
    });

    test('bindings naming no real table are refused, and never stop another client hearing its rows', async () => {
        // A table whose name is as long as the database keeps one: a longer name is not it.
        const longest = 'j'.repeat(63);
        psql(`create table if not exists public.${longest} (id integer primary key)`);
        const a = await newUser();
        const b = await newUser();
        const bad = [
            ['a NUL', 'public', '\u0000'],
            ['an over-long name', 'public', 'x'.repeat(3000)],
            ['a name the database would cut to a real one', 'public', `${longest}s`],
            ['an unknown table', 'public', 'no_such_table'],
            ['every table of a NUL schema', '\u0000', '*'],
            ['every table of an over-long schema', 'y'.repeat(3000), '*'],
        ];
        for (const [what, schema, table] of bad) {
            const systems = [];
            const channel = b.client
                .channel(`bad-${randomUUID()}`)
                .on('system', {}, (payload) => systems.push(payload))
                .on('postgres_changes', { event: '*', schema, table }, () => {});
            await subscribed(channel);
            await eventually(() => systems.length > 0, 5000, `the answer to ${what}`);
            assert.equal(systems[0].status, 'error', what);
        }
        const later = await watch(a.client, [{ table: 'jobs', event: 'INSERT' }]);
        const job = await insertJob(a.client);
        await eventually(() => later.events.some((e) => e.new.id === job.id), 5000, 'the job after the bad joins');
        const recorded = psql(`select count(*) from realtime.listened l
                                where not exists (select from pg_namespace n where n.nspname = l.schema_name)
                                   or (l.table_name <> '*'
                                       and not exists (select from pg_class c
                                                         join pg_namespace n on n.oid = c.relnamespace
                                                        where n.nspname = l.schema_name and c.relname = l.table_name))`);
        assert.deepEqual(recorded, ['0'], 'nothing but real schemas and tables is recorded');
    });

    test('a subscriber whose session has ended hears nothing, and stops nobody else hearing', async () => {
        const a = await newUser();
        const b = await newUser();
        const gone = await signIn(b.email);
        const ended = await watch(gone.client, [{ table: 'jobs' }]);
        const owner = await watch(a.client, [{ table: 'jobs' }]);
        const { error } = await b.client.auth.signOut({ scope: 'global' });
        assert.ifError(error);
        await insertJob(admin(), { user_id: b.id });
        const job = await insertJob(a.client);
        await eventually(() => owner.events.some((e) => e.new.id === job.id), 5000, "the owner's job");
        await sleep(300);
        assert.equal(ended.events.length, 0, 'the ended session hears none of its own jobs');
    });

    test('a table is captured only while some channel follows it, however channels come and go', async () => {
        // A table of its own, so that no other test's channel follows it.
        psql(`create table public.followed_probe (id serial primary key, note text);
              alter publication supabase_realtime add table public.followed_probe;
              grant select on public.followed_probe to service_role;`);
        const lastChange = () => psql('select last_value from realtime.change_seq')[0];
        const insert = (note) => psql("insert into public.followed_probe (note) values (:'note')", { note });
        const notes = (events) => events.map((e) => e.new.note);
        const uncaptured = () => {
            const before = lastChange();
            insert('nobody');
            return lastChange() === before;
        };
        try {
            assert.ok(uncaptured(), 'a change nobody follows is not captured');

            const all = await watch(admin(), [{ table: 'followed_probe' }]);
            const inserts = await watch(admin(), [{ table: 'followed_probe', event: 'INSERT' }]);
            insert('both');
            await eventually(() => all.events.length >= 1 && inserts.events.length >= 1, 5000, 'both channels');

            assert.equal(await all.channel.unsubscribe(), 'ok');
            insert('one left');
            await eventually(() => inserts.events.length >= 2, 5000, 'the channel still joined');
            assert.deepEqual(notes(inserts.events), ['both', 'one left']);
            assert.deepEqual(notes(all.events), ['both'], 'nothing reaches the channel that left');

            assert.equal(await inserts.channel.unsubscribe(), 'ok');
            assert.ok(uncaptured(), 'the last channel leaving ends the capture');

            // A binding to every table of the schema follows this one too, until its client vanishes.
            const { socket, frames, opened } = rawSocket();
            await opened;
            socket.send(JSON.stringify(['1', '1', 'realtime:wide', 'phx_join', {
                config: { postgres_changes: [{ event: '*', schema: 'public', table: '*' }] },
                access_token: serviceKey,
            }]));
            await eventually(() => frames.some((f) => f[3] === 'phx_reply'), 5000, 'the join reply');
            insert('wide');
            await eventually(
                () => frames.some((f) => f[3] === 'postgres_changes' && f[4].data?.record?.note === 'wide'),
                5000,
                'the change through the schema-wide binding',
            );
            socket.terminate();
            await eventually(uncaptured, 5000, 'no capture once the client has gone');
        } finally {
            psql('drop table public.followed_probe');
        }
    });

    test('a refreshed access token keeps the channel delivering', async () => {
        const a = await newUser();
        const { events } = await watch(a.client, [{ table: 'jobs', event: 'INSERT' }]);
        const { error } = await a.client.auth.refreshSession();
        assert.ifError(error);
        await sleep(200);
        await insertJob(a.client);
        await eventually(() => events.length >= 1, 5000, 'an insert after the refresh');
    });

    test('the channel closes when its access token expires', async () => {
        const a = await newUser();
        const now = Math.floor(Date.now() / 1000);
        const claims = JSON.parse(Buffer.from(a.session.access_token.split('.')[1], 'base64url'));
        const shortLived = signToken({ ...claims, iat: now, exp: now + 2 });
        await a.client.realtime.setAuth(shortLived);
        const systems = [];
        let closed = false;
        const channel = a.client
            .channel('short')
            .on('system', {}, (payload) => systems.push(payload))
            .on('postgres_changes', { event: '*', schema: 'public', table: 'jobs' }, () => {});
        await new Promise((resolve, reject) => {
            channel.subscribe((status, err) => {
                if (status === 'SUBSCRIBED') resolve();
                else if (status === 'CLOSED') closed = true;
                else if (status === 'CHANNEL_ERROR') reject(err);
            });
        });
        await eventually(() => closed, 6000, 'the channel to close');
        assert.ok(
            systems.some((s) => s.status === 'error' && /^Token has expired/.test(s.message)),
            JSON.stringify(systems),
        );
    });

    test('a join with an expired token is refused', async () => {
        const a = await newUser();
        const now = Math.floor(Date.now() / 1000);
        await a.client.realtime.setAuth(signToken({ sub: a.id, role: 'authenticated', exp: now - 5 }));
        const channel = a.client.channel('late').on('postgres_changes', { event: '*', schema: 'public', table: 'jobs' }, () => {});
        await assert.rejects(subscribed(channel), /InvalidJWTToken: Token has expired/);
    });
});

describe('realtime protocol', () => {
    test('version 1.0.0 frames: heartbeat and join as objects', async () => {
        const a = await newUser();
        const { socket, frames, opened } = rawSocket('1.0.0');
        await opened;
        socket.send(JSON.stringify({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '1' }));
        const binding = { event: '*', schema: 'public', table: 'jobs' };
        socket.send(
            JSON.stringify({
                topic: 'realtime:v1',
                event: 'phx_join',
                payload: { config: { postgres_changes: [binding] }, access_token: a.session.access_token },
                ref: '2',
                join_ref: '2',
            }),
        );
        await eventually(() => frames.length >= 2, 5000, 'two replies');
        assert.deepEqual(frames[0], { topic: 'phoenix', event: 'phx_reply', payload: { status: 'ok', response: {} }, ref: '1' });
        assert.equal(frames[1].event, 'phx_reply');
        assert.equal(frames[1].ref, '2');
        assert.equal(frames[1].payload.status, 'ok');
        const [echoed] = frames[1].payload.response.postgres_changes;
        assert.deepEqual({ ...echoed, id: undefined }, { ...binding, id: undefined });
        assert.ok(Number.isInteger(echoed.id));

        const job = await insertJob(a.client);
        const change = await eventually(() => frames.find((f) => f.event === 'postgres_changes'), 5000, 'the change');
        assert.deepEqual(change.payload.ids, [echoed.id]);
        assert.equal(change.payload.data.record.id, job.id);
        assert.ok(change.payload.data.columns.some((c) => c.name === 'ask' && c.type === 'jsonb'));
        socket.close();
    });

    test('garbage and a client vanishing mid-join do no harm', async () => {
        const a = await newUser();
        const half = rawSocket();
        await half.opened;
        half.socket.send(
            JSON.stringify(['1', '1', 'realtime:gone', 'phx_join', { config: { postgres_changes: [{ event: '*', schema: 'public', table: 'jobs' }] }, access_token: a.session.access_token }]),
        );
        half.socket.terminate();

        const { socket, frames, opened } = rawSocket();
        await opened;
        for (const junk of ['', 'garbage', '[1,2]', '{"topic":1}', '[null,"1","phoenix","heartbeat"]', '\u0000\u00ff'])
            socket.send(junk);
        socket.send(JSON.stringify([null, '9', 'realtime:never', 'access_token', { access_token: 'x' }]));
        socket.send(JSON.stringify([null, '10', 'phoenix', 'heartbeat', {}]));
        await eventually(() => frames.length >= 2, 5000, 'replies after the garbage');
        assert.deepEqual(frames[0], [null, '9', 'realtime:never', 'phx_reply', { status: 'error', response: { reason: 'unmatched topic' } }]);
        assert.deepEqual(frames[1], [null, '10', 'phoenix', 'phx_reply', { status: 'ok', response: {} }]);
        socket.close();

        // The server still serves everyone else.
        const { events } = await watch(a.client, [{ table: 'jobs' }]);
        await insertJob(a.client);
        await eventually(() => events.length >= 1, 5000, 'a change after the garbage');
    });

    test('a connection without a valid key or with an unknown serializer is closed', async () => {
        for (const [vsn, key] of [
            ['2.0.0', 'garbage'],
            ['2.0.0', signToken({ role: 'anon', exp: Math.floor(Date.now() / 1000) - 10 })],
            ['3.0.0', undefined],
        ]) {
            const { socket, opened } = rawSocket(vsn, key);
            const closed = new Promise((resolve) => socket.once('close', (code) => resolve(code)));
            await opened.catch(() => {});
            assert.equal(await closed, 1008, `${vsn} ${key}`);
        }
    });

    test('an oversized frame closes that connection only', async () => {
        const { socket, opened } = rawSocket();
        await opened;
        const closed = new Promise((resolve) => socket.once('close', (code) => resolve(code)));
        socket.send(JSON.stringify([null, '1', 'phoenix', 'heartbeat', { padding: 'x'.repeat(2 * 1024 * 1024) }]));
        // The server closes with 1009; when it does so while the client is still sending the rest of the
        // frame, the client sees the reset first and reports 1006. Either way that connection is gone.
        assert.ok([1009, 1006].includes(await closed));
        const other = rawSocket();
        await other.opened;
        other.socket.send(JSON.stringify([null, '2', 'phoenix', 'heartbeat', {}]));
        await eventually(() => other.frames.length >= 1, 5000, 'a heartbeat reply');
        other.socket.close();
    });

    test('phx_leave is answered and the channel closed', async () => {
        const a = await newUser();
        const { socket, frames, opened } = rawSocket();
        await opened;
        socket.send(JSON.stringify(['3', '3', 'realtime:x', 'phx_join', { config: { postgres_changes: [] }, access_token: a.session.access_token }]));
        socket.send(JSON.stringify(['3', '4', 'realtime:x', 'phx_leave', {}]));
        await eventually(() => frames.length >= 3, 5000, 'join reply, leave reply and close');
        assert.deepEqual(frames[1], ['3', '4', 'realtime:x', 'phx_reply', { status: 'ok', response: {} }]);
        assert.deepEqual(frames[2], ['3', '3', 'realtime:x', 'phx_close', {}]);
        socket.close();
    });
});
