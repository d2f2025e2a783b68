// A job's history: the events the database records as the phone and a paired Mac move a job along,
// who may read them, and that nobody can write them.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { admin, closeAll, eventually, insertJob, newUser, pairMac, psql, sleep, watch } from './support.mjs';

after(closeAll);

const byMac = { by: 'mac', mac: { install: 'install-studio', name: 'Studio' } };
const byPhone = { by: 'phone' };

async function history(c, jobId) {
    const { data, error } = await c.from('job_events').select().eq('job_id', jobId).order('id');
    assert.ifError(error);
    return data;
}

// Each event as its kind and detail, in order; their times must keep that order too.
async function timeline(c, jobId) {
    const events = await history(c, jobId);
    for (let i = 1; i < events.length; ++i)
        assert.ok(Date.parse(events[i].at) >= Date.parse(events[i - 1].at), 'in order of time too');
    return events.map((e) => ({ kind: e.kind, ...e.detail }));
}

// The Mac's atomic claim, naming its install as Parlevo does.
async function claim(c, want, becomes, mac = 'install-studio') {
    const { data, error } = await c.rpc('claim_next', { want, becomes, mac });
    assert.ifError(error);
    assert.equal(data.length, 1, `a job to claim from ${want}`);
    return data[0];
}

async function update(c, id, fields) {
    const { error } = await c.from('jobs').update(fields).eq('id', id);
    assert.ifError(error);
}

async function checkIn(c, install, name) {
    const { error } = await c.rpc('mac_check_in', { install, name, last_seen: new Date().toISOString(), claude_ok: true, mail_ok: true });
    assert.ifError(error);
}

// A signed-in phone, a Mac paired with it that checked in, and one dictated job.
async function phoneAndMac(fields) {
    const user = await newUser();
    const paired = await pairMac(user.client, 'install-studio');
    await checkIn(paired.client, 'install-studio', 'Studio');
    const job = await insertJob(user.client, fields);
    return { user, phone: user.client, mac: paired.client, job };
}

describe('job history', () => {
    test('an approved-and-sent text: each step, who took it, the draft and whom it went to', async () => {
        const transcript = `Text Sam that ${'I am running very late. '.repeat(12)}`;
        const { user, phone, mac, job } = await phoneAndMac({ transcript });
        const followed = await insertJob(phone, { transcript: 'Text Sam again', follows: job.id });

        await claim(mac, 'queued', 'working');
        await update(mac, job.id, {
            status: 'drafted',
            kind: 'text',
            draft_to: ['+447700900123'],
            draft_body: 'Running late',
            progress: null,
            finished_at: new Date().toISOString(),
        });
        const sendIt = await phone.from('jobs').update({ status: 'send_requested' }).eq('id', job.id).eq('status', 'drafted');
        assert.ifError(sendIt.error);
        await claim(mac, 'send_requested', 'sending');
        await update(mac, job.id, { status: 'sent', sent_at: '2026-12-17T14:02:40.123Z', error: null, draft_to: ['+447700900123'] });

        assert.deepEqual(await timeline(phone, job.id), [
            { kind: 'dictated', transcript: `${transcript.slice(0, 199)}…`, ...byPhone },
            { kind: 'status', from: 'queued', to: 'working', ...byMac },
            { kind: 'status', from: 'working', to: 'drafted', draft: { kind: 'text', to: ['+447700900123'] }, ...byMac },
            { kind: 'status', from: 'drafted', to: 'send_requested', ...byPhone },
            { kind: 'status', from: 'send_requested', to: 'sending', ...byMac },
            {
                kind: 'status',
                from: 'sending',
                to: 'sent',
                recipients: { to: ['+447700900123'] },
                sent_at: '2026-12-17T14:02:40.123+00:00',
                ...byMac,
            },
        ]);
        assert.deepEqual(await timeline(phone, followed.id), [
            { kind: 'dictated', transcript: 'Text Sam again', follows: job.id, ...byPhone },
        ]);
        assert.ok((await history(phone, job.id)).every((e) => e.user_id === user.id && e.job_id === job.id));
    });

    test('an email drafted, not sent, then failed: its draft, the reason, and the sentence', async () => {
        const { phone, mac, job } = await phoneAndMac({ transcript: 'Email Sam' });
        await claim(mac, 'queued', 'working');
        const draft = { draft_from: 'me@example.test', draft_to: ['sam@example.test'], draft_cc: [], draft_subject: 'Late' };
        await update(mac, job.id, { status: 'send_requested', kind: 'email', ...draft, draft_body: 'Sorry.', answer: null });
        await claim(mac, 'send_requested', 'sending');
        await update(mac, job.id, { status: 'drafted', error: 'Not sent: Mail is not set up.' });
        await update(mac, job.id, { status: 'failed', error: 'The Mac stopped.' });
        assert.deepEqual((await timeline(phone, job.id)).slice(2), [
            {
                kind: 'status',
                from: 'working',
                to: 'send_requested',
                draft: { kind: 'email', from: 'me@example.test', to: ['sam@example.test'], cc: [], subject: 'Late' },
                ...byMac,
            },
            { kind: 'status', from: 'send_requested', to: 'sending', ...byMac },
            { kind: 'status', from: 'sending', to: 'drafted', error: 'Not sent: Mail is not set up.', ...byMac },
            { kind: 'status', from: 'drafted', to: 'failed', error: 'The Mac stopped.', ...byMac },
        ]);
    });

    test("a permission question and the phone's answer are kept once each, and a multiple-choice one with its choices", async () => {
        const { phone, mac, job } = await phoneAndMac({ transcript: 'Clean up the build' });
        await claim(mac, 'queued', 'working');
        const ask = { id: 'toolu_1', tool: 'Bash', what: 'Remove the build folder', detail: 'rm -rf ./build', why: '', can_always: true };
        const opening = { ask, ask_reply: null, progress: 'Waiting for your OK: Bash' };
        await update(mac, job.id, opening);
        await update(mac, job.id, opening); // written again after a lost reply: the same question
        await update(phone, job.id, { ask_reply: { id: 'toolu_0', allow: true, always: false } }); // not this question
        await update(phone, job.id, { ask_reply: { id: 'toolu_1', allow: true, always: false } });
        await update(phone, job.id, { ask_reply: { id: 'toolu_1', allow: true, always: false } });
        await update(phone, job.id, { ask_reply: null });
        await update(phone, job.id, { ask_reply: { id: 'toolu_1', allow: false, always: false } }); // a second answer
        await update(mac, job.id, { ask: null, ask_reply: null, progress: 'Allowed: Bash' });
        await update(phone, job.id, { ask_reply: { id: 'toolu_1', allow: true, always: true } }); // too late

        const questions = [
            { question: 'Which day?', header: 'Day', multi_select: false, options: [{ label: 'Monday', description: '' }, { label: 'Friday', description: '' }] },
        ];
        await update(mac, job.id, { ask: { id: 7, tool: 'AskUserQuestion', what: 'Which day?', detail: 'Monday / Friday', questions } });
        await update(phone, job.id, { ask_reply: { id: 7, allow: true, answers: { 'Which day?': 'Friday' } } });

        assert.deepEqual((await timeline(phone, job.id)).slice(2), [
            { kind: 'asked', question: 'toolu_1', tool: 'Bash', what: 'Remove the build folder', detail: 'rm -rf ./build', ...byMac },
            { kind: 'answered', question: 'toolu_1', allow: true, always: false, ...byPhone },
            { kind: 'asked', question: 7, tool: 'AskUserQuestion', what: 'Which day?', detail: 'Monday / Friday', questions, ...byMac },
            { kind: 'answered', question: 7, allow: true, answers: { 'Which day?': 'Friday' }, ...byPhone },
        ]);
    });

    test('who acted: the Mac by the install its key was proved by, as it checked in; else the phone or the backend', async () => {
        const user = await newUser();
        const studio = await pairMac(user.client, 'install-studio');
        const silent = await pairMac(user.client, 'install-silent'); // never checked in
        const unproved = await pairMac(user.client);
        // A key from before keys knew their install, still signed in.
        psql("update parlevo.mac_keys set install = null where key_hash = parlevo.key_hash(:'key')", { key: unproved.key });
        await checkIn(studio.client, 'install-studio', 'Studio');
        await checkIn(unproved.client, 'install-kitchen', 'Kitchen');
        const cases = [
            [studio.client, 'install-studio', byMac],
            [studio.client, 'install-kitchen', byMac],
            [silent.client, 'install-silent', { by: 'mac', mac: { install: 'install-silent' } }],
            [unproved.client, 'install-kitchen', { by: 'mac', mac: { install: 'install-kitchen', name: 'Kitchen' } }],
            [unproved.client, 'Jo’s Mac', { by: 'mac', mac: { name: 'Jo’s Mac' } }], // an older Parlevo, by name
            [user.client, 'install-studio', byPhone],
        ];
        for (const [c, owner, expected] of cases) {
            const job = await insertJob(user.client);
            await claim(c, 'queued', 'working', owner);
            const events = await history(user.client, job.id);
            const { kind, from, to, ...actor } = events.at(-1).detail;
            assert.deepEqual(actor, expected, owner);
        }
    });

    test('a write that changes none of it adds nothing; a write by the service is the backend', async () => {
        const { phone, mac, job } = await phoneAndMac();
        await claim(mac, 'queued', 'working');
        const before = (await history(phone, job.id)).length;
        await update(mac, job.id, { progress: 'Reading mail', session_id: 'a-session' });
        await update(mac, job.id, { status: 'working' });
        await update(mac, job.id, { ask: null, ask_reply: null });
        await update(phone, job.id, { draft_subject: 'Edited on the phone' });
        assert.equal((await history(phone, job.id)).length, before);

        const { error } = await admin().from('jobs').update({ status: 'failed', error: 'Stopped by hand.' }).eq('id', job.id);
        assert.ifError(error);
        assert.deepEqual((await timeline(phone, job.id)).slice(before), [
            { kind: 'status', from: 'working', to: 'failed', error: 'Stopped by hand.', by: 'backend' },
        ]);
    });

    test('only the owner reads the events; nobody adds, changes or removes one; they go with their job', async () => {
        const { user, phone, job } = await phoneAndMac();
        const other = await newUser();
        const [event] = await history(phone, job.id);
        assert.deepEqual(await history(other.client, job.id), []);
        assert.deepEqual((await other.client.from('job_events').select('id')).data, []);

        const forged = { job_id: job.id, user_id: user.id, kind: 'status', detail: { to: 'sent' } };
        for (const c of [phone, other.client, admin()]) {
            const attempts = [
                c.from('job_events').insert(forged),
                c.from('job_events').update({ kind: 'forged' }).eq('id', event.id),
                c.from('job_events').delete().eq('id', event.id),
            ];
            for (const { error } of await Promise.all(attempts)) {
                assert.ok(error, 'refused');
                assert.equal(error.code, '42501');
            }
        }
        assert.deepEqual(await history(phone, job.id), [event]);

        const removed = await phone.from('jobs').delete().eq('id', job.id);
        assert.ifError(removed.error);
        assert.deepEqual(psql('select count(*) from public.job_events where job_id = :\'job\'', { job: job.id }), ['0']);
    });

    test('new events reach their owner live, and nobody else', async () => {
        const a = await newUser();
        const b = await newUser();
        const seenByA = await watch(a.client, [{ table: 'job_events', event: 'INSERT' }]);
        const seenByB = await watch(b.client, [{ table: 'job_events' }]);
        const job = await insertJob(a.client, { transcript: 'What time is it?' });
        await update(a.client, job.id, { status: 'answered' });
        await eventually(() => seenByA.events.length >= 2, 5000, 'two events');
        await sleep(300);
        assert.deepEqual(
            seenByA.events.map((e) => [e.new.job_id, e.new.kind, e.new.detail.to ?? e.new.detail.transcript]),
            [
                [job.id, 'dictated', 'What time is it?'],
                [job.id, 'status', 'answered'],
            ],
        );
        assert.deepEqual(seenByB.events, []);
    });
});
